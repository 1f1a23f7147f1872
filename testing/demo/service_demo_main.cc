// The device agent's main job, shown against the service simulator:
//   olvenray-demo-service AGENT_BINARY
// A Mac is claimed with "--device-setup"; the simulator approves a plan for
// it; "--device-service" runs on the loopback qualification target, installs
// the generated llama.cpp runtime, downloads and verifies the generated
// model, starts the fake llama-server under its guardian and serves queued
// chat-completions requests; then the plan is withdrawn, the runtime is
// stopped with proof and its end reconciled, and SIGTERM stops the service.
// The status words are printed as the setup app reads them from the file.
// Test builds only (the simulator's CA and host mapping, the generated
// releases, the memory figure and the shortened service rhythm).
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ownership.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "device-agent/llama_plan.h"
#include "product/service_status.h"
#include "testing/scratch.h"
#include "testing/agent_bench.h"
#include "testing/fake_runtime.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing_support::AgentBench;
using testing_support::DevicePathRegex;
using testing_support::RecordedRequest;
using testing_support::SimResponse;

// Captured during static initialization, before main runs, so every Clock() reading is measured
// from program start rather than from any later step.
const auto kStart = std::chrono::steady_clock::now();

std::string Clock() {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6.2fs",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count());
  return buf;
}

void Step(const std::string& what) { std::printf("\n== %s\n", what.c_str()); }
void Say(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::fflush(stdout);
}

// Text that is not exact JSON, such as a plain error body, is returned unchanged so it can still
// be printed.
std::string Pretty(const std::string& json) {
  auto v = base::json::ParseExact(json);
  if (!v.ok()) return json;
  return v->dump(2);
}

// Puts pad before the first line and after each newline, so "a\nb" becomes "    a\n    b"; a
// trailing newline leaves one pad at the very end.
std::string Indent(const std::string& text, const std::string& pad = "    ") {
  std::string out = pad;
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

// Checks cond every 20 ms. cond is evaluated before the deadline, so it gets one last check even
// when the limit has passed; false is returned only if it still fails then.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Reads the status file each time it is replaced, as the setup app would
// read it, and keeps the words in order.
class StatusReader {
 public:
  // The watch is added before the thread starts, so the first status write is not missed.
  // IN_MOVED_TO catches a file renamed into place, IN_CLOSE_WRITE one written in place, and
  // IN_NONBLOCK lets Run's drain loop end once the queue is empty.
  StatusReader(std::string dir, std::string file) : dir_(std::move(dir)), file_(std::move(file)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd_, dir_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    thread_ = std::thread([this] { Run(); });
  }
  // Run notices stop_ within one 50 ms poll, reads a last time, and returns; only then is it
  // joined and the descriptor closed.
  ~StatusReader() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy taken under the lock, so callers can inspect it while the reader thread keeps
  // appending.
  std::vector<std::string> words() {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }
  std::string last() {
    std::lock_guard<std::mutex> l(mu_);
    // Empty string until the first status has been decoded.
    return words_.empty() ? "" : words_.back();
  }

 private:
  void Read() {
    auto text = base::ReadFile(dir_ + "/" + file_, product::kServiceStatusLimit + 1);
    // A missing, unreadable or half-written file is skipped silently; the next event reads it
    // again.
    if (!text.ok()) return;
    auto record = product::DecodeServiceStatus(*text);
    if (!record.ok()) return;
    const std::string word = record->Status;
    std::lock_guard<std::mutex> l(mu_);
    // A rewrite that carries the same word adds nothing, so words() holds changes only. This is
    // why main compares the last two entries.
    if (!words_.empty() && words_.back() == word) return;
    words_.push_back(word);
    std::printf("  [%s] status: %s   (%s)\n", Clock().c_str(), word.c_str(), text->c_str());
    std::fflush(stdout);
  }
  void Run() {
    char buf[4096];
    while (!stop_) {
      struct pollfd p {fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long it takes to see stop_.
      if (::poll(&p, 1, 50) > 0) {
        // All queued events are drained and their contents ignored: the file is reread whole, so a
        // burst of events costs a single Read.
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
        Read();
      }
    }
    // A final read picks up a status written after the last event was handled, such as the
    // service's closing word.
    Read();
  }

  std::string dir_, file_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> words_;
};

// The command name in /proc/pid/stat is in parentheses and may itself contain spaces or ')'. The
// code therefore finds the last ')' and reads the state and ppid two characters past it: "12 (a b)
// S 7 ..." gives 7. Returns 0 when the process is gone or the format does not match.
pid_t ParentOf(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return 0;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  std::sscanf(stat->c_str() + close + 2, "%c %d", &state, &ppid);
  return ppid;
}

// The arguments in cmdline are NUL-separated; they become spaces and trailing ones are trimmed.
// Returns "?" when the file is unreadable.
std::string CommandLine(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!text.ok()) return "?";
  std::string out = *text;
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Signal 0 only probes whether the pid exists, and a zombie still exists until it is reaped. Its
// stat state is therefore checked as well, and state Z counts as not running.
bool Running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return stat.ok() && stat->find(") Z ") == std::string::npos;
}

// Prints the reason and then the whole agent log to stderr. It returns 1, so main can return its
// result directly.
int Fail(const std::string& why, const std::string& log_path) {
  std::fprintf(stderr, "demo failed: %s\n", why.c_str());
  auto log = base::ReadFile(log_path);
  if (log.ok()) std::fprintf(stderr, "agent log:\n%s\n", log->c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Usage problems exit with 2, kept apart from 1, which means the demo itself failed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s AGENT_BINARY\n", argv[0]);
    return 2;
  }
  char resolved[PATH_MAX];
  // Made absolute because the child processes run with the bench home as their folder, where a
  // relative path would not resolve.
  if (::realpath(argv[1], resolved) == nullptr) {
    std::fprintf(stderr, "no agent at %s\n", argv[1]);
    return 2;
  }
  const std::string agent = resolved;
  AgentBench b;
  const std::string log_path = b.home() + "/agent.log";
  const std::string record_path = b.home() + "/fake-record.json";
  testing_support::DeviceRequests requests(b.sim, AgentBench::kDevice);
  std::atomic<int> heartbeats{0};
  // Simulator replies: claiming returns the device id and agent token, and the capability
  // endpoints accept reports and ask for no refresh.
  b.sim.On("POST", "/device-agent/v1/claims/complete", [](const RecordedRequest&) {
    return SimResponse::Json(201, R"({"device_id":"dev-1","agent_token":"agent-token-1"})");
  });
  b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/capability-reports"),
           [](const RecordedRequest&) { return SimResponse::Json(202, "{}"); });
  b.sim.On("GET", DevicePathRegex(AgentBench::kDevice, "/capability-status"),
           [](const RecordedRequest&) { return SimResponse::Json(200, R"({"refresh_required":false})"); });
  // Each heartbeat is answered 202 and counted.
  b.sim.On("POST", DevicePathRegex(AgentBench::kDevice, "/heartbeats"), [&](const RecordedRequest&) {
    ++heartbeats;
    return SimResponse::Status(202);
  });
  // The fake llama-server says where it runs.
  (void)base::WriteFileAtomic(b.home() + "/fake-llama-server.json",
                              *base::json::Write(Value{{"record", record_path}}), 0600);

  // A minimal environment for the agent. The memory variable is 32 << 30 = 34359738368 bytes.
  std::vector<std::string> env = {"HOME=" + b.home(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "TMPDIR=" + testing_support::ScratchRoot(),
                                  std::string(deviceagent::kTestMemoryVariable) + "=" +
                                      std::to_string(int64_t{32} << 30),
                                  // The service's rhythm ten times faster (a 2 s heartbeat; the
                                  // qualification run's 900 s become 90 s).
                                  "OLVENRAY_TEST_SERVICE_TIME_SCALE=0.1"};
  // The simulator's own variables are appended after the fixed ones.
  for (const auto& [k, v] : b.sim.ChildEnv()) env.push_back(k + "=" + v);

  Step("Device setup claims this Mac (the setup app's \"--device-setup\", claim code on standard input)");
  {
    // The claim code goes in on standard input. On failure, the message uses the child's stderr
    // when the process ran and the run error when it did not start.
    base::ProcessSpec setup{.path = agent, .args = {"--device-setup"}, .env = env, .dir = b.home()};
    base::RunOptions opts;
    opts.stdin_data = R"({"claim_code":"OLV-DEMO-7Q2K","display_name":"Studio Mac"})";
    auto r = base::RunProcess(base::Context::Background(), setup, opts);
    if (!r.ok() || r->exit_code != 0) return Fail("device setup: " + (r.ok() ? r->err : base::Text(r.error())), log_path);
    Say("exit status 0; state file: " + *base::ReadFile(b.state_path));
  }

  Step("The simulator approves a plan for the claimed device");
  // The hash is taken from the same Value that is approved, so it matches what the simulator
  // serves.
  const Value plan = b.Plan(testing_support::NativePlan());
  b.SetApproved(plan);
  const std::string plan_hash = AgentBench::Hash(plan);
  const std::string model = plan["model_identity"]["runtime_model"];
  const std::string digest = plan["model_identity"]["digest"];
  Say(Indent(Pretty(*base::json::Write(plan))));
  Say("plan hash " + plan_hash);

  Step("The background service on the loopback qualification target");
  // Started before the service so that its very first status word is recorded.
  StatusReader status(b.data_dir, "state.json.status");
  std::vector<std::string> args = {"--device-service",    "--device-agent-url", b.sim.PlainDeviceAgentURL(),
                                   "--device-agent-state", b.state_path,         "--device-agent-config-public-key",
                                   b.key};
  // Prints the command as a shell line, wrapping arguments that contain spaces in single quotes.
  Say(agent + " " + [&] {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + (a.find(' ') != std::string::npos ? "'" + a + "'" : a);
    return s;
  }());
  // The service's stderr is appended to the log through extra_fds. The parent closes its own copy
  // right after Start.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  base::ProcessSpec service{.path = agent, .args = args, .env = env, .dir = b.home(), .extra_fds = {{2, log_fd}}};
  auto started = base::Process::Start(service);
  ::close(log_fd);
  if (!started.ok()) return Fail(base::Text(started.error()), log_path);
  std::unique_ptr<base::Process> proc = std::move(*started);

  // Allows 120 s for installing, downloading, verifying and starting the runtime before "serving"
  // appears.
  if (!WaitFor([&] { return status.last() == "serving"; }, 120s)) return Fail("the service never served", log_path);

  Step("Installed, downloaded and verified, running under the guardian");
  // The folder name joins the native architecture's runtime folder and the release name b11457.
  const std::string runtime_dir = b.data_dir + "/" + adapters::llamaRuntimeDirName(adapters::nativeArchitecture()) +
                                  "/b11457";
  // The check's result is printed inverted: a false return reads as "yes".
  Say("runtime: " + runtime_dir + " (verified: " +
      (adapters::VerifyLlamaRuntime(runtime_dir) ? "no" : "yes") + ")");
  auto release = deviceagent::approvedRelease(model);
  // Each manifest file is read and its SHA-256 compared with the manifest's. An unreadable file
  // prints 0 bytes and "?".
  for (const auto& f : release->Manifest.Files) {
    const std::string file = b.ModelDir(digest) + "/" + f.Path;
    auto bytes = base::ReadFile(file);
    Say("model file: " + file + "\n  " + std::to_string(bytes.ok() ? bytes->size() : 0) + " bytes, sha256 " +
        (bytes.ok() ? base::Sha256Hex(*bytes) : "?") + (bytes.ok() && base::Sha256Hex(*bytes) == f.SHA256
                                                              ? " = the manifest's"
                                                              : " DIFFERS from the manifest"));
  }
  // Of all recorded traffic, only requests to the release, model hub and asset hosts are listed as
  // downloads.
  for (const auto& r : b.sim.Requests()) {
    if (r.host == adapters::LlamaReleaseHost() || r.host == adapters::ModelHubHost() ||
        r.host == adapters::LlamaAssetHost()) {
      Say("downloaded: GET https://" + r.host + r.path);
    }
  }
  // The fake llama-server writes its pid to record_path. If the record does not parse, the pid is
  // 0, and ParentOf(0) also yields 0.
  auto fake = base::json::ParseExact(*base::ReadFile(record_path));
  const pid_t runtime = fake.ok() ? (*fake)["pid"].get<pid_t>() : 0;
  // Two ParentOf steps show the chain runtime → guardian → agent.
  const pid_t guardian = ParentOf(runtime);
  Say("llama-server  pid " + std::to_string(runtime) + ": " + CommandLine(runtime).substr(0, 160) + " ...");
  Say("its parent    pid " + std::to_string(guardian) + ": " + CommandLine(guardian));
  Say("whose parent  pid " + std::to_string(ParentOf(guardian)) + " is the agent (pid " + std::to_string(proc->pid()) +
      ")");
  Say("ownership record: " + *base::ReadFile(b.state_path + ".runtime-owner.json"));

  Step("The simulator queues chat-completions requests");
  const std::vector<std::string> questions = {"Write a haiku about verified downloads.",
                                              "What does a guardian process do?", "Say hello in three words."};
  // Ids run req-1 to req-3 from the 1-based index. Each payload is a chat body capped at 64
  // tokens.
  for (size_t i = 0; i < questions.size(); ++i) {
    requests.Queue({.id = "req-" + std::to_string(i + 1),
                    .payload = *base::json::Write(Value{{"model", model},
                                                        {"messages", {{{"role", "user"}, {"content", questions[i]}}}},
                                                        {"max_tokens", 64}})});
  }
  // Done once there is exactly one completion per question.
  if (!WaitFor([&] { return requests.Completions().size() == questions.size(); }, 60s)) {
    return Fail("the requests were not all answered", log_path);
  }
  Say(std::to_string(requests.Completions().size()) + " requests answered; the first one:");
  Say("  request envelope (GET .../requests/next):");
  // The envelope is rebuilt from req-1's id and payload for display; it is not taken from the
  // recorded traffic.
  Say(Indent(Pretty(testing_support::DeviceRequests::EnvelopeJSON(
      {.id = "req-1", .payload = *base::json::Write(Value{{"model", model},
                                                          {"messages", {{{"role", "user"}, {"content", questions[0]}}}},
                                                          {"max_tokens", 64}})}))));
  Say("  its completion (POST .../requests/req-1/response):");
  for (const auto& c : requests.Completions()) {
    if (c.path.find("/requests/req-1/") != std::string::npos) Say(Indent(Pretty(c.body)));
  }

  Step("The plan is withdrawn: the runtime is stopped with proof and its end reconciled");
  // Clearing the approved plan is what withdraws it.
  b.SetApproved(std::nullopt);
  // Because repeated words collapse, success means the last two distinct words are
  // completion_unknown followed by waiting_for_approved_plan.
  if (!WaitFor([&] {
        auto w = status.words();
        return w.size() >= 2 && w[w.size() - 2] == "completion_unknown" && w.back() == "waiting_for_approved_plan";
      },
               60s)) {
    return Fail("the runtime was not stopped and reconciled", log_path);
  }
  Say(std::string("llama-server pid ") + std::to_string(runtime) + (Running(runtime) ? " still runs" : " has ended") +
      "; guardian pid " + std::to_string(guardian) + (Running(guardian) ? " still runs" : " has ended"));
  // Only the POSTs to the reconciliation path are printed.
  for (const auto& r : b.sim.RequestsTo(DevicePathRegex(AgentBench::kDevice, "/reconciliation"))) {
    if (r.method == "POST") Say("POST .../reconciliation " + r.body);
  }
  Say(std::string("ownership record: ") +
      (std::filesystem::exists(b.state_path + ".runtime-owner.json") ? "still there" : "removed once confirmed"));
  auto exit_report = base::ReadFile(b.state_path + ".runtime-exit.json");
  // The exit report is printed only when the file exists.
  if (exit_report.ok()) Say("runtime exit report: " + *exit_report);

  Step("SIGTERM ends the service");
  proc->Signal(SIGTERM);
  auto code = proc->Wait(base::Context::Background());
  // Prints -1 when Wait gives no exit code.
  Say("exit status " + std::to_string(code ? *code : -1));
  // The pause gives the reader time to record the closing status before the list is printed.
  std::this_thread::sleep_for(200ms);

  Step("Status words in order, as the setup app read them");
  for (const auto& w : status.words()) Say("  " + w);

  Step("Requests the simulator received");
  // Counts requests by method, host and path. The request ids are replaced by {id}, so
  // "/requests/req-2/response" and its siblings share one row, and the loopback host is left out
  // of the key.
  std::map<std::string, int> counts;
  for (const auto& r : b.sim.Requests()) {
    std::string path = r.path;
    for (const char* id : {"req-1", "req-2", "req-3"}) {
      if (size_t at = path.find(id); at != std::string::npos) path.replace(at, std::strlen(id), "{id}");
    }
    counts[r.method + " " + (r.host == "127.0.0.1" ? "" : r.host) + path]++;
  }
  for (const auto& [what, n] : counts) std::printf("  %3d  %s\n", n, what.c_str());
  Say("\nagent log:");
  Say(Indent(*base::ReadFile(log_path)));
  // Succeeds only if the service exited with 0 and the last status word read was "stopped".
  return code && *code == 0 && status.last() == "stopped" ? 0 : 1;
}
