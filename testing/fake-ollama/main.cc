// Test double of the `ollama` program. Only "ollama serve" is understood: it
// serves /api/version, /api/tags and /api/pull on OLLAMA_HOST (default
// 127.0.0.1:11434), scripted through the environment:
//   FAKE_OLLAMA_RECORD       file written once listening: {"pid","args","env",
//                            "fds"} ("fds": descriptors it started with, fd -> target)
//   FAKE_OLLAMA_MODELS       JSON [{"name","digest"}...] listed at first
//   FAKE_OLLAMA_PULL         JSON {"name","digest"} that a pull adds
//   FAKE_OLLAMA_PULL_RECORDS JSON [record, ...] streamed by a pull, one a line
//   FAKE_OLLAMA_HEALTHY_AFTER_MS  /api/version answers 503 until then
//   FAKE_OLLAMA_LIFETIME_MS  exits after this long (default 60000), so a
//                            server a test forgot never lingers
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

json EnvJSON(const char* name, json fallback) {
  std::string text = Env(name);
  if (text.empty()) return fallback;
  return json::parse(text);
}

// The descriptors this program was started with: fd number -> link target.
json OpenFds() {
  json fds = json::object();
  const std::string listing = "/proc/" + std::to_string(getpid()) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || target == listing) continue;  // the listing's own descriptor
    fds[e.path().filename().string()] = target;
  }
  return fds;
}

bool WriteRecord(const std::string& path, int argc, char** argv, const json& fds) {
  json rec = json::object();
  rec["pid"] = static_cast<long long>(getpid());
  rec["args"] = json::array();
  for (int i = 1; i < argc; ++i) rec["args"].push_back(argv[i]);
  rec["env"] = json::array();
  for (char** e = environ; *e != nullptr; ++e) rec["env"].push_back(*e);
  rec["fds"] = fds;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << rec.dump();
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const json fds = OpenFds();
  if (argc != 2 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: ollama serve\n");
    return 2;
  }
  std::string hostport = Env("OLLAMA_HOST", "127.0.0.1:11434");
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "fake ollama: bad OLLAMA_HOST %s\n", hostport.c_str());
    return 1;
  }
  std::string host = hostport.substr(0, colon);
  int port = std::atoi(hostport.c_str() + colon + 1);

  std::mutex mu;
  json models = EnvJSON("FAKE_OLLAMA_MODELS", json::array());
  json pulled = EnvJSON("FAKE_OLLAMA_PULL", json());
  json records = EnvJSON("FAKE_OLLAMA_PULL_RECORDS", json::array());
  auto start = std::chrono::steady_clock::now();
  auto healthy_after = std::chrono::milliseconds(std::atoll(Env("FAKE_OLLAMA_HEALTHY_AFTER_MS", "0").c_str()));
  auto lifetime = std::chrono::milliseconds(std::atoll(Env("FAKE_OLLAMA_LIFETIME_MS", "60000").c_str()));

  httplib::Server svr;
  svr.set_keep_alive_timeout(1);
  svr.Get("/api/version", [&](const httplib::Request&, httplib::Response& res) {
    if (std::chrono::steady_clock::now() - start < healthy_after) {
      res.status = 503;
      return;
    }
    res.set_content(R"({"version":"0.6.2"})", "application/json");
  });
  svr.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    json list = json::array();
    for (const auto& m : models) {
      json e = m;
      e["model"] = m.value("name", "");
      list.push_back(e);
    }
    res.set_content(json{{"models", list}}.dump(), "application/json");
  });
  svr.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    std::string body;
    for (const auto& r : records) body += r.dump() + "\n";
    if (pulled.is_object()) models.push_back(pulled);
    res.set_content(body, "application/x-ndjson");
  });

  if (!svr.bind_to_port(host, port)) {
    std::fprintf(stderr, "fake ollama: cannot listen on %s\n", hostport.c_str());
    return 1;
  }
  std::string record = Env("FAKE_OLLAMA_RECORD");
  if (!record.empty() && !WriteRecord(record, argc, argv, fds)) {
    std::fprintf(stderr, "fake ollama: cannot write %s\n", record.c_str());
    return 1;
  }
  std::thread([lifetime] {
    std::this_thread::sleep_for(lifetime);
    _exit(0);
  }).detach();
  svr.listen_after_bind();
  return 0;
}
