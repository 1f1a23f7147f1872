/*
 * Holds canned probe outputs and hands out a probe function that answers from them. Each call is
 * keyed by the tool path's base name plus its space-separated arguments; the key is logged in
 * calls and looked up in answers. HealthyMac fills a FakeProbe with one consistent set of answers.
 */
#pragma once
// Recorded probe outputs, keyed by tool name and arguments ("sysctl -n hw.memsize").
#include <map>
#include <string>
#include <vector>

#include "agent/probe.h"
#include "base/files.h"

namespace agent::testing {

struct FakeProbe {
  std::map<std::string, base::Result<std::string>> answers;
  std::vector<std::string> calls;

  void Set(const std::string& key, const std::string& out) { answers.insert_or_assign(key, out); }
  void Fail(const std::string& key) { answers.insert_or_assign(key, ErrProbeUnavailable); }

  // The lambda captures this, so call fn() on the FakeProbe's final copy, for example after
  // HealthyMac has returned it, and keep that object alive while the function is used. A key that
  // was never set answers ErrProbeUnavailable, just as Fail does.
  ProbeFunc fn() {
    return [this](const std::string& path, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string key = base::Basename(path);
      for (const auto& a : args) key += " " + a;
      calls.push_back(key);
      auto it = answers.find(key);
      if (it == answers.end()) return ErrProbeUnavailable;
      return it->second;
    };
  }
};

constexpr int64_t GiB = int64_t(1) << 30;

inline std::string VmStat(int64_t page, int64_t free_pages, int64_t file_pages) {
  return "Mach Virtual Memory Statistics: (page size of " + std::to_string(page) +
         " bytes)\nPages free:                               " + std::to_string(free_pages) +
         ".\nPages active:                             1000.\nFile-backed pages:                        " +
         std::to_string(file_pages) + ".\nAnonymous pages:                          2000.\n";
}

// A Mac with `installed` bytes, 16 KiB pages, normal pressure, Intel evidence.
inline FakeProbe HealthyMac(int64_t installed = 16 * GiB) {
  FakeProbe p;
  p.Set("sysctl -n hw.memsize", std::to_string(installed) + "\n");
  p.Set("vm_stat", VmStat(16384, 1000, 500));
  p.Set("sysctl -n kern.memorystatus_vm_pressure_level", "1\n");
  p.Set("sw_vers -productVersion", "14.6.1\n");
  p.Set("sysctl -n machdep.cpu.features", "FPU FMA SSE4.1 SSE4.2 AVX1.0 F16C\n");
  p.Set("sysctl -n machdep.cpu.leaf7_features", "AVX2 BMI1\n");
  return p;
}

}  // namespace agent::testing
