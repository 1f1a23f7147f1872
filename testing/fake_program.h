#pragma once
// What the stand-ins of outside tools (testing/fake-claude, testing/fake-pi)
// share: their arguments, environment and files, read and written plainly.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace fake_program {

// Writes all of s; a reader that is gone ends the writing, not the program.
inline void WriteAll(int fd, const std::string& s) { (void)base::WriteAll(fd, s, "output"); }

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

[[noreturn]] inline void Hang() {
  for (;;) ::pause();
}

// The value after a flag, or nothing.
inline const std::string* Flag(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return &args[i + 1];
  return nullptr;
}

// The text with every `from` replaced by `to`.
inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace fake_program
