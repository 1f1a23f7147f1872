// Test double for llama.cpp's llama-server, packed into the test builds'
// runtime release archive in place of the real program. "--version" answers
// like the real one; otherwise it takes llama-server's command line (an
// option the real program lacks stops it), loads the "model" named by -m
// and serves llama-server's HTTP API on --host and --port (the model API of
// fake_llama_chat.h), behaving as the script in HOME says
// (fake_llama_script.h). Without -m it serves /health alone, for tests of
// the process around it.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/llama_release/fake_llama_args.h"
#include "testing/llama_release/fake_llama_chat.h"
#include "testing/llama_release/fake_llama_script.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Written next to its final name and renamed, so a reader sees all or nothing.
void WriteRecord(const std::string& path, const fake_llama::Args& o, pid_t child) {
  if (path.empty()) return;
  json rec = json::object();
  rec["pid"] = static_cast<long long>(getpid());
  rec["pgid"] = static_cast<long long>(getpgrp());
  rec["args"] = std::vector<std::string>(o.argv.begin() + 1, o.argv.end());
  rec["env"] = json::array();
  for (char** e = environ; e && *e; ++e) rec["env"].push_back(*e);
  rec["child_pid"] = static_cast<long long>(child);
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  std::ofstream(tmp) << rec.dump();
  std::filesystem::rename(tmp, path);
}

// Loaded once the start-up delay has passed, unless it never becomes ready.
bool Loaded(const fake_llama::Script& script, Clock::time_point started) {
  return !script.faults.never_ready && Clock::now() - started >= script.start_delay;
}

void Health(const fake_llama::Script& script, Clock::time_point started, httplib::Response& res) {
  static std::atomic<int> answered{0};
  if (script.hold_health.after >= 0 && answered.load() >= script.hold_health.after) {
    if (!script.hold_health.marker.empty()) std::ofstream(script.hold_health.marker, std::ios::app);
    std::this_thread::sleep_until(started + script.lifetime);
    res.status = 503;
    return;
  }
  ++answered;
  if (!Loaded(script, started)) {
    res.status = 503;
    res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                    "application/json");
    return;
  }
  res.status = script.health_status;
  res.set_content(R"({"status":"ok"})", "application/json");
}

// Binds, then serves until the lifetime ends. keep_port_child: fork a child
// that holds the bound socket and lives on, before any thread exists.
int Serve(const fake_llama::Args& o, const std::optional<fake_llama::Model>& model, const fake_llama::Script& script,
          Clock::time_point started, bool keep_port_child, pid_t listener_child) {
  httplib::Server server;
  // Address reuse only: a port another process listens on cannot be shared.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) { Health(script, started, res); });
  if (model) fake_llama::AddChatEndpoints(server, *model, [&] { return Loaded(script, started); });
  if (!server.bind_to_port(o.host, o.port)) {
    std::fprintf(stderr, "couldn't bind HTTP server socket, hostname: %s, port: %d\n", o.host.c_str(), o.port);
    return 1;
  }
  pid_t child = listener_child;
  if (keep_port_child) {
    child = fork();
    if (child == 0) {
      for (;;) pause();
    }
  }
  WriteRecord(script.record, o, child);
  std::thread stopper([&] {
    std::this_thread::sleep_for(script.lifetime);
    server.stop();
  });
  stopper.detach();
  server.listen_after_bind();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fprintf(stderr, "version: 11457 (test release)\nbuilt with a test toolchain\n");
      return 0;
    }
  }
  const auto started = Clock::now();
  fake_llama::Script script;
  std::string error;
  if (!fake_llama::LoadScript(script, error)) {
    std::fprintf(stderr, "llama-server test double: %s\n", error.c_str());
    return 1;
  }
  auto o = fake_llama::ParseArgs(argc, argv, error);
  if (!o) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (o->port <= 0) {
    std::fprintf(stderr, "llama-server test double: --port is required\n");
    return 1;
  }
  std::optional<fake_llama::Model> model;
  if (!o->model.empty()) {
    model.emplace();
    if (!fake_llama::LoadModel(*o, *model, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  if (script.faults.ignore_sigterm) signal(SIGTERM, SIG_IGN);
  if (script.faults.crash_at_start) return 1;
  if (script.faults.wrong_listener) {
    pid_t child = fork();
    if (child == 0) {
      fake_llama::Script quiet = script;
      quiet.record.clear();
      return Serve(*o, model, quiet, started, false, 0);
    }
    WriteRecord(script.record, *o, child);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  return Serve(*o, model, script, started, script.faults.fork_child_keeps_port, 0);
}
