// Test double of the `docker` program. Its containers are files in the
// folder FAKE_DOCKER_STATE names; a started container is a small server of
// our own on the loopback port the container publishes, answering like
// vLLM's OpenAI-compatible server. Understood: create, run, inspect, cp,
// start, stop, rm and info.
//
// The state folder:
//   calls.jsonl          every argument vector, one JSON array a line
//   containers/<name>.json  {"name","image","labels","publish","cmd",
//                        "running","pid","files"} ("files": path -> content)
//   chat.jsonl           every chat-completions body a server received, as
//                        one JSON string a line
// Scripts a test may leave there:
//   fail-<command>       that command prints an error and exits with the
//                        status the file holds
//   hang-<command>       that command sleeps (60 s at most) until killed
//   inspect-output       printed by every inspect in place of the truth
//   info                 the output of "docker info"
//   health-unready       a started server answers its first this many
//                        /health calls 503
//   chat-reply           a started server answers chat completions with
//                        these bytes (status 200) instead of its own answer
// A server exits when stopped, when the state folder goes away, or after
// FAKE_DOCKER_LIFETIME_MS (120000 by default), so none outlives its test.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Set in main, from the environment or from the __serve arguments, before any StatePath call.
std::string g_state;

std::string StatePath(const std::string& leaf) { return g_state + "/" + leaf; }

// nullopt for a missing or unopenable file. Callers use this both to read data and to test whether
// a script file is present.
std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pid suffix keeps the temp files of concurrent docker calls apart. rename replaces the target
// in one step, so readers see either the old or the new whole file. On a failed write, false is
// returned and the temp file stays.
bool WriteAtomic(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The line and its newline go out in a single write, and errors are ignored.
void AppendLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string data = line + "\n";
  (void)!::write(fd, data.data(), data.size());
  ::close(fd);
}

// Serialises changes of the container files between docker runs.
class StateLock {
 public:
  // Blocks until other docker calls release the lock; closing the descriptor in the destructor
  // releases it. If open fails, the call proceeds without a lock.
  StateLock() {
    fd_ = ::open(StatePath("lock").c_str(), O_RDWR | O_CREAT, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::string ContainerPath(const std::string& name) { return StatePath("containers/" + name + ".json"); }

// Parsing does not throw: a malformed file yields a discarded json inside a present optional, so
// it still counts as an existing container.
std::optional<json> LoadContainer(const std::string& name) {
  auto text = ReadText(ContainerPath(name));
  if (!text) return std::nullopt;
  return json::parse(*text, nullptr, false);
}

// The file name is the container name, so an empty --name saves as containers/.json.
bool SaveContainer(const json& c) {
  fs::create_directories(StatePath("containers"));
  return WriteAtomic(ContainerPath(c["name"].get<std::string>()), c.dump());
}

int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

int NoSuchContainer(const std::string& name) {
  return Fail("Error response from daemon: No such container: " + name, 1);
}

// True when pid is a server of ours for this container.
bool IsServer(long long pid, const std::string& name) {
  // Compares the pid's argv with the execl in StartServer ("docker __serve STATE NAME ..."). A pid
  // that has since been reused by another process, or that belongs to another container, is not
  // ours.
  if (pid <= 0) return false;
  auto cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return false;
  std::vector<std::string> args;
  std::string cur;
  for (char c : *cmdline) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args.size() >= 4 && args[1] == "__serve" && args[3] == name;
}

// Sends SIGTERM, then waits up to 200 × 10 ms = 2 s for the server to go before sending SIGKILL.
// Returns at once if the recorded pid is not this container's server.
void KillServer(const json& c) {
  const long long pid = c.value("pid", 0LL);
  const std::string name = c["name"].get<std::string>();
  if (!IsServer(pid, name)) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  for (int i = 0; i < 200 && IsServer(pid, name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (IsServer(pid, name)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// "127.0.0.1:P:8000" -> P
int PublishedPort(const std::string& spec) {
  // Needs two colons: "8123:8000" has only one and gives 0, which StartServer rejects.
  size_t first = spec.find(':');
  size_t second = first == std::string::npos ? std::string::npos : spec.find(':', first + 1);
  if (second == std::string::npos) return 0;
  return std::atoi(spec.substr(first + 1, second - first - 1).c_str());
}

// Returns the value after the first occurrence, or "" when the flag is absent or has no following
// argument.
std::string Flag(const std::vector<std::string>& cmd, const std::string& name) {
  for (size_t i = 0; i + 1 < cmd.size(); ++i) {
    if (cmd[i] == name) return cmd[i + 1];
  }
  return "";
}

// Starts the container's server; returns an error text or "".
std::string StartServer(json& c, const std::string& self) {
  const int port = PublishedPort(c.value("publish", ""));
  if (port <= 0) return "Error response from daemon: container publishes no port";
  const std::string model = Flag(c["cmd"].get<std::vector<std::string>>(), "--served-model-name");
  int ready[2];
  if (::pipe(ready) != 0) return "Error: pipe";
  // Double fork: the middle child calls setsid, forks the server and exits at once. The server is
  // thus no child of this short-lived docker process, and waitpid reaps the middle child straight
  // away.
  pid_t mid = ::fork();
  if (mid < 0) return "Error: fork";
  if (mid == 0) {
    ::close(ready[0]);
    ::setsid();
    pid_t server = ::fork();
    if (server != 0) _exit(server < 0 ? 1 : 0);
    // The server gets /dev/null for stdio and closes every other descriptor below 1024 except the
    // pipe's write end, so it holds none of the caller's pipes open.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1]) ::close(fd);
    }
    const std::string port_text = std::to_string(port), fd_text = std::to_string(ready[1]);
    const std::string name = c["name"].get<std::string>();
    ::execl(self.c_str(), "docker", "__serve", g_state.c_str(), name.c_str(), port_text.c_str(), model.c_str(),
            fd_text.c_str(), static_cast<char*>(nullptr));
    // If exec fails, the pipe closes with nothing written, which the parent reads as an empty
    // answer.
    _exit(127);
  }
  ::close(ready[1]);
  int status = 0;
  ::waitpid(mid, &status, 0);
  std::string answer;
  pollfd p{ready[0], POLLIN, 0};
  // The server writes its word and closes the pipe, or dies and closes it: a
  // slow, loaded machine may take a while to start it, so the bound is wide.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until && answer.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  // Anything other than "R<pid>": an "F", an empty answer from a dead server, or a timeout. All of
  // these are reported as an allocated port.
  if (answer.empty() || answer[0] != 'R') {
    return "Error response from daemon: driver failed programming external connectivity: port " +
           std::to_string(port) + " is already allocated";
  }
  c["running"] = true;
  // The pid follows the 'R': "R4321\n" gives 4321.
  c["pid"] = std::atoll(answer.c_str() + 1);
  return "";
}

int Serve(const std::string& name, int port, const std::string& model, int ready_fd) {
  const auto start = std::chrono::steady_clock::now();
  // fetch_sub returns the old value, so with health-unready holding 2 the calls answer 503, 503,
  // then 200 from then on.
  std::atomic<long long> unready{std::atoll(ReadText(StatePath("health-unready")).value_or("0").c_str())};
  const char* lifetime_env = std::getenv("FAKE_DOCKER_LIFETIME_MS");
  const auto lifetime = std::chrono::milliseconds(lifetime_env ? std::atoll(lifetime_env) : 120000);

  httplib::Server svr;
  svr.set_keep_alive_timeout(1);
  // Like docker, a port something else listens on is not shared.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = unready.fetch_sub(1) > 0 ? 503 : 200;
  });
  svr.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    json list = {{"object", "list"}, {"data", json::array({{{"id", model}, {"object", "model"}}})}};
    res.set_content(list.dump(), "application/json");
  });
  // Each body is logged as one JSON string line before answering. A chat-reply file overrides the
  // built-in answer.
  svr.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    AppendLine(StatePath("chat.jsonl"), json(req.body).dump());
    if (auto reply = ReadText(StatePath("chat-reply"))) {
      res.set_content(*reply, "application/json");
      return;
    }
    // The container name in the answer lets tests tell the servers apart.
    json answer = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"model", model},
                   {"container", name},
                   {"choices", json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", "hello"}}},
                                             {"finish_reason", "stop"}}})}};
    res.set_content(answer.dump(), "application/json");
  });

  // Binding happens before the word is written, so "R" is sent only once the port is really held.
  const bool bound = svr.bind_to_port("127.0.0.1", port);
  const std::string word = bound ? "R" + std::to_string(getpid()) + "\n" : std::string("F\n");
  (void)!::write(ready_fd, word.data(), word.size());
  ::close(ready_fd);
  if (!bound) return 1;
  // A watchdog checks every 100 ms and stops the server when its lifetime has passed or the state
  // folder is gone.
  std::thread([&svr, lifetime, start] {
    while (std::chrono::steady_clock::now() - start < lifetime && fs::exists(g_state)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    svr.stop();
  }).detach();
  // Blocks until stop; _exit then ends the process without running static destructors.
  svr.listen_after_bind();
  _exit(0);
}

// create and run: options, the image, then the image's command.
int Create(const std::vector<std::string>& args, bool run, const std::string& self) {
  json c = {{"name", ""}, {"image", ""}, {"labels", json::object()}, {"publish", ""},
            {"cmd", json::array()}, {"running", false}, {"pid", 0}, {"files", json::object()}};
  // Options end at the first argument without a dash. -d and --rm take no value; every other
  // option consumes the next argument, and --restart, --gpus, -e and -v are accepted and dropped.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') break;
    if (a == "-d" || a == "--rm") continue;
    if (i + 1 >= args.size()) return Fail("flag needs an argument: " + a, 125);
    const std::string& v = args[++i];
    if (a == "--name") c["name"] = v;
    else if (a == "--label") {
      // "a=b=c" sets label a to "b=c"; a label without '=' gets an empty value.
      size_t eq = v.find('=');
      c["labels"][v.substr(0, eq)] = eq == std::string::npos ? "" : v.substr(eq + 1);
    } else if (a == "-p") c["publish"] = v;
    else if (a != "--restart" && a != "--gpus" && a != "-e" && a != "-v") return Fail("unknown flag: " + a, 125);
  }
  if (i >= args.size()) return Fail("\"docker create\" requires at least 1 argument.", 125);
  c["image"] = args[i];
  for (++i; i < args.size(); ++i) c["cmd"].push_back(args[i]);
  // The lock is held from the name check through the save, so two creates cannot both claim the
  // same name.
  StateLock lock;
  const std::string name = c["name"].get<std::string>();
  if (LoadContainer(name)) {
    return Fail("Error response from daemon: Conflict. The container name \"/" + name + "\" is already in use", 125);
  }
  if (run) {
    if (std::string err = StartServer(c, self); !err.empty()) {
      // A run whose start fails still saves the container as not running, so a later start or rm
      // finds it.
      SaveContainer(c);
      return Fail(err, 125);
    }
  }
  SaveContainer(c);
  std::printf("%s\n", name.c_str());
  return 0;
}

int Inspect(const std::vector<std::string>& args) {
  std::string format, name;
  // --format takes its value; the last other argument becomes the name.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--format" && i + 1 < args.size()) format = args[++i];
    else name = args[i];
  }
  // The scripted text replaces every answer, even for unknown names.
  if (auto lie = ReadText(StatePath("inspect-output"))) {
    std::fputs(lie->c_str(), stdout);
    return 0;
  }
  auto c = LoadContainer(name);
  if (!c) return Fail("Error: No such object: " + name, 1);
  // Only a label lookup is understood: a format like {{index .Config.Labels "owner"}} prints that
  // label or an empty line. Any other format prints the whole record.
  const std::string labels = "index .Config.Labels \"";
  size_t at = format.find(labels);
  if (at != std::string::npos) {
    size_t from = at + labels.size();
    std::string key = format.substr(from, format.find('"', from) - from);
    std::printf("%s\n", (*c)["labels"].value(key, "").c_str());
    return 0;
  }
  std::printf("%s\n", c->dump().c_str());
  return 0;
}

// Copies from the host into a container only. The content is stored in "files" under the path
// given after the colon.
int Copy(const std::vector<std::string>& args) {
  if (args.size() != 3) return Fail("\"docker cp\" requires exactly 2 arguments.", 1);
  size_t colon = args[2].find(':');
  if (colon == std::string::npos) return Fail("Error: copying between local paths is not supported", 1);
  const std::string name = args[2].substr(0, colon), path = args[2].substr(colon + 1);
  StateLock lock;
  auto c = LoadContainer(name);
  if (!c) return NoSuchContainer(name);
  auto content = ReadText(args[1]);
  if (!content) return Fail("Error: no such file: " + args[1], 1);
  (*c)["files"][path] = *content;
  SaveContainer(*c);
  return 0;
}

int Start(const std::vector<std::string>& args, const std::string& self) {
  if (args.size() != 2) return Fail("\"docker start\" requires exactly 1 argument.", 1);
  StateLock lock;
  auto c = LoadContainer(args[1]);
  if (!c) return NoSuchContainer(args[1]);
  // A new server is started when the container is not running or its recorded pid is no longer its
  // server; otherwise only the name is printed.
  if (!((*c)["running"].get<bool>() && IsServer(c->value("pid", 0LL), args[1]))) {
    if (std::string err = StartServer(*c, self); !err.empty()) return Fail(err, 1);
    SaveContainer(*c);
  }
  std::printf("%s\n", args[1].c_str());
  return 0;
}

int Stop(const std::vector<std::string>& args) {
  std::string name;
  for (size_t i = 1; i < args.size(); ++i) {
    // The --time value is skipped; KillServer's fixed 2 s wait applies instead.
    if ((args[i] == "--time" || args[i] == "-t") && i + 1 < args.size()) ++i;
    else name = args[i];
  }
  StateLock lock;
  auto c = LoadContainer(name);
  if (!c) return NoSuchContainer(name);
  // The record is marked stopped whether or not a live server was found.
  KillServer(*c);
  (*c)["running"] = false;
  (*c)["pid"] = 0;
  SaveContainer(*c);
  std::printf("%s\n", name.c_str());
  return 0;
}

int Remove(const std::vector<std::string>& args) {
  bool force = false;
  std::string name;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-f" || args[i] == "--force") force = true;
    else name = args[i];
  }
  StateLock lock;
  auto c = LoadContainer(name);
  if (!c) return NoSuchContainer(name);
  // The decision rests on the recorded running flag, not on a live check.
  if ((*c)["running"].get<bool>() && !force) {
    return Fail("Error response from daemon: cannot remove container \"/" + name + "\": container is running", 1);
  }
  KillServer(*c);
  fs::remove(ContainerPath(name));
  std::printf("%s\n", name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* state = std::getenv("FAKE_DOCKER_STATE");
  // The server form, with 7 argv entries, is handled first because it takes its state folder from
  // argv rather than from FAKE_DOCKER_STATE.
  if (argc >= 2 && std::string(argv[1]) == "__serve" && argc == 7) {
    g_state = argv[2];
    return Serve(argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
  }
  if (state == nullptr || *state == '\0') return Fail("fake docker: FAKE_DOCKER_STATE is not set", 1);
  g_state = state;
  fs::create_directories(g_state);

  std::vector<std::string> args(argv + 1, argv + argc);
  // Every call is logged before any scripted failure, so tests also see calls that failed.
  AppendLine(StatePath("calls.jsonl"), json(args).dump());
  if (args.empty()) return Fail("Usage:  docker [OPTIONS] COMMAND", 0);
  const std::string& command = args[0];
  // The file's content is the exit status: "3" gives 3, and text atoi cannot read gives 0.
  if (auto status = ReadText(StatePath("fail-" + command))) {
    return Fail("Error response from daemon: scripted failure of " + command, std::atoi(status->c_str()));
  }
  // Sleeps 60 s and then exits with 1 unless killed first.
  if (fs::exists(StatePath("hang-" + command))) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 1;
  }
  // The program's own path, used by StartServer to re-exec itself as the server.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (command == "create") return Create(args, false, self);
  if (command == "run") return Create(args, true, self);
  if (command == "inspect") return Inspect(args);
  if (command == "cp") return Copy(args);
  if (command == "start") return Start(args, self);
  if (command == "stop") return Stop(args);
  if (command == "rm") return Remove(args);
  if (command == "info") {
    // Without an info file, a fixed default is printed.
    std::fputs(ReadText(StatePath("info")).value_or("{\"runc\":{\"path\":\"runc\"}}\n").c_str(), stdout);
    return 0;
  }
  return Fail("docker: unknown command: docker " + command, 1);
}
