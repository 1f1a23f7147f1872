#pragma once
// Runs a program of the build with its own environment and captures its
// output, for tests that look at the app from outside.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/bundle/bundle.h"
#include "testing/testing.h"

namespace setupapp_test {

struct Ran {
  int status = -1;  // exit status; -1 when killed
  std::string out, err;
};

inline std::string BundleDir() { return testing_support::BuildDir() + "/Olvenray Device Agent.app"; }
inline std::string BundledSetup() { return BundleDir() + "/Contents/MacOS/OlvenraySetup"; }

// A copy of the built bundle under dir without one library of its
// Frameworks (its files hard linked where they can be). Returns its
// OlvenraySetup.
inline std::string SetupWithout(const std::string& dir, const std::string& library) {
  namespace fs = std::filesystem;
  const fs::path from = BundleDir();
  const fs::path to = fs::path(dir) / ("without-" + library) / "Olvenray Device Agent.app";
  fs::remove_all(to);
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), from);
    if (rel == fs::path("Contents/Frameworks") / library) continue;
    if (it->is_directory()) {
      fs::create_directories(to / rel);
    } else {
      std::error_code ec;
      fs::create_hard_link(it->path(), to / rel, ec);
      if (ec) fs::copy_file(it->path(), to / rel);
    }
  }
  return (to / "Contents/MacOS/OlvenraySetup").string();
}

// The same without the window library: the helper modes must run from it as
// from the whole bundle.
inline std::string WindowlessSetup(const std::string& dir) { return SetupWithout(dir, bundle::kSetupWindowLibrary); }

// Runs path with args and exactly the given environment; killed after
// timeout, or as soon as watch (asked while it runs, with its process id)
// says so.
inline Ran RunProgramWatched(const std::string& path, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env, const std::string& dir,
                             std::chrono::seconds timeout, const std::function<bool(pid_t)>& kill_when) {
  std::string out_path = dir + "/stdout.txt", err_path = dir + "/stderr.txt";
  std::vector<std::string> argv_s = {path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // As a shell starts it: the test program's servers ignore SIGPIPE,
    // which a started program must not find ignored already.
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Ran r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  for (;;) {
    pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline || (kill_when && kill_when(pid))) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  auto out = base::ReadFile(out_path);
  auto err = base::ReadFile(err_path);
  r.out = out.ok() ? *out : "";
  r.err = err.ok() ? *err : "";
  return r;
}

// Killed after timeout, or as soon as kill_when (when given) holds.
inline Ran RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& dir,
                      std::chrono::seconds timeout = std::chrono::seconds(60),
                      const std::function<bool()>& kill_when = nullptr) {
  return RunProgramWatched(path, args, env, dir, timeout,
                           [&kill_when](pid_t) { return kill_when && kill_when(); });
}

// Sent sig once when holds (asked with its process id), then `then` is
// called; the run goes on to its end (killed after timeout).
inline Ran RunProgramSignalled(const std::string& path, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env, const std::string& dir,
                               const std::function<bool(pid_t)>& when, int sig, const std::function<void()>& then,
                               std::chrono::seconds timeout = std::chrono::seconds(60)) {
  bool sent = false;
  return RunProgramWatched(path, args, env, dir, timeout, [&](pid_t pid) {
    if (!sent && when(pid)) {
      sent = true;
      kill(pid, sig);
      then();
    }
    return false;
  });
}

// The environment a test child gets: nothing inherited but the sanitizers'
// settings and the test build's stand-in of /run/user (so a child that looks
// for the user's bus never finds the running user's), a private home, and
// whatever the test adds.
inline std::map<std::string, std::string> ChildEnv(const std::string& home) {
  std::map<std::string, std::string> env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "OLVENRAY_TEST_RUN_USER_DIR"}) {
    if (const char* v = getenv(k)) env[k] = v;
  }
  return env;
}

}  // namespace setupapp_test
