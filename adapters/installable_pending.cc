// Stand-in for the installer's installability check until the installer
// lands: the pinned llama.cpp builds need macOS 14 (x86_64) or 15 (arm64).
#include <cctype>
#include <cstdlib>
#include <string>

#include "adapters/runtime_internal.h"
#include "base/process.h"

#ifndef OLVENRAY_SW_VERS_PATH
// Build flags may name another program here; it is run with -productVersion and its output must
// start with a decimal major version.
#define OLVENRAY_SW_VERS_PATH "/usr/bin/sw_vers"
#endif

namespace adapters::internal {

bool LlamaRuntimeInstallableCheck() {
  // A two-second deadline bounds the child, and cancel releases the context as soon as the run
  // returns.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  base::ProcessSpec spec;
  spec.path = OLVENRAY_SW_VERS_PATH;
  spec.args = {"-productVersion"};
  auto run = base::RunProcess(ctx, spec);
  cancel();
  if (!run.ok() || run->exit_code != 0) return false;
  std::string text = run->out;
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  // Keeps the text up to the first dot, or all of it when there is none: "14.6.1\n" gives "14",
  // while "15\n" gives "15\n" until the loop below trims it.
  std::string major = text.substr(b, text.find('.', b) - b);
  while (!major.empty() && std::isspace(static_cast<unsigned char>(major.back()))) major.pop_back();
  // Nine digits at most keeps atoi within int range; a sign, a letter or an empty major refuses.
  if (major.empty() || major.find_first_not_of("0123456789") != std::string::npos || major.size() > 9) return false;
  int v = std::atoi(major.c_str());
#if defined(__aarch64__) || defined(__arm64__)
  return v >= 15;
#else
  return v >= 14;
#endif
}

}  // namespace adapters::internal
