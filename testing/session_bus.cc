#include "testing/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace testing_support {

PrivateSessionBus::PrivateSessionBus(const std::string& folder) : folder_(folder) {
  namespace fs = std::filesystem;
  for (const char* sub : {"home", "data", "config", "cache"}) fs::create_directories(fs::path(folder) / sub);
  ::chmod(folder.c_str(), 0700);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> words = {"/usr/bin/dbus-daemon", "--session", "--nofork",
                                    "--address=unix:path=" + socket(), "--print-address=3"};
  std::vector<std::string> env = {"HOME=" + folder + "/home",        "PATH=/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=" + folder,       "XDG_DATA_HOME=" + folder + "/data",
                                  "XDG_CONFIG_HOME=" + folder + "/config", "XDG_CACHE_HOME=" + folder + "/cache"};
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own, which the keyring daemon it starts joins; ended
    // with the test's process, however that ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // dup2 onto itself would keep the close-on-exec flag.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    ::close_range(4, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  ::setpgid(pid_, pid_);
  // The address line comes once the bus listens; the end of the pipe
  // without it, when the daemon could not start.
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (const size_t end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The keyring daemon ends a little after the bus: wait until nothing of
  // the group is left to write into the folder.
  for (int i = 0; i < 6000 && ::kill(-pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace testing_support
