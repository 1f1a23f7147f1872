// Test double of "olvenray-device-agent --device-service": it keeps the
// status record beside the default state path the way the service does
// ("waiting_for_approved_plan" when it starts, "stopped" when SIGTERM ends
// it) and appends what happened to $HOME/fake-device-service.jsonl:
// {"event": "started"|"stopped", "pid", "args"}.
//   --ignore-term     SIGTERM is ignored (only SIGKILL ends it)
//   --lifetime-ms N   exits after N ms (default 120000), so a service a test
//                     forgot never lingers
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "product/product.h"
#include "product/service_status.h"

namespace {

volatile sig_atomic_t g_term = 0;
void OnTerm(int) { g_term = 1; }

std::string Home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

std::string StatePath() {
  auto p = product::DefaultStatePath();
  return p.ok() ? *p : "";
}

void Note(const std::string& event, const std::vector<std::string>& args) {
  base::json::Value line = {{"event", event}, {"pid", static_cast<int>(::getpid())}, {"args", args}};
  std::string text = base::json::Write(line).value() + "\n";
  int fd = ::open((Home() + "/fake-device-service.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)base::WriteAll(fd, text, "journal");
  ::close(fd);
}

void Status(const std::string& word) {
  const std::string state = StatePath();
  if (state.empty() || base::MkdirAll(base::Dirname(state), 0700)) return;
  auto record = product::EncodeServiceStatus(word, std::chrono::system_clock::now());
  if (record.ok()) (void)base::WriteFileAtomic(product::StatusPath(state), *record, 0600);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != product::kDeviceServiceMode) return 2;
  bool ignore_term = false;
  long lifetime_ms = 120000;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--ignore-term") ignore_term = true;
    if (args[i] == "--lifetime-ms" && i + 1 < args.size()) lifetime_ms = std::atol(args[++i].c_str());
  }
  struct sigaction sa {};
  sa.sa_handler = ignore_term ? SIG_IGN : OnTerm;
  sigaction(SIGTERM, &sa, nullptr);
  Status(product::kStatusWaitingForPlan);
  Note("started", args);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (!g_term && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (g_term) {
    Status(product::kStatusStopped);
    Note("stopped", args);
  }
  return 0;
}
