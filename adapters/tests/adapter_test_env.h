#pragma once
// Shared fixtures of the adapter tests: a private temporary folder, a PATH
// made of chosen folders, and the installability check pinned.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "adapters/unmanaged.h"
#include "testing/scratch.h"
#include "testing/testing.h"

namespace adapters_test {

// A fresh folder in the build tree for small programs, removed afterwards.
// (Its own name: artifact_test_util.h has a TempDir of another form, and
// one binary links both.)
struct ProgramDir {
  testing_support::ScratchDir dir{"olv-adapters"};
  std::string path = dir.path();
  // Writes an executable file `name` with this content.
  std::string Program(const std::string& name, const std::string& content = "#!/bin/sh\nexit 0\n") const {
    std::string file = path + "/" + name;
    std::ofstream(file) << content;
    ::chmod(file.c_str(), 0755);
    return file;
  }
};

using testing_support::ScopedEnv;

// Pins the llama.cpp installability answer for the scope.
class ScopedInstallable {
 public:
  explicit ScopedInstallable(bool installable) {
    adapters::testhooks::SetLlamaRuntimeInstallable([installable] { return installable; });
  }
  ~ScopedInstallable() { adapters::testhooks::SetLlamaRuntimeInstallable(nullptr); }
};

// The folder holding the fake `ollama` program.
inline std::string FakeOllamaDir() { return testing_support::BuildDir() + "/testing/fake-ollama/bin"; }

}  // namespace adapters_test
