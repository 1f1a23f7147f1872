// The service simulator as a program, for scripts and out-of-process tests.
//   olvenray-service-sim [--hosts a,b] [--script FILE] [--ready-file PATH]
// Answers as the script says (unscripted: 404), logs each request as one JSON
// line on standard output, and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/service_sim.h"

namespace {

using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

int Usage(const std::string& why) {
  std::cerr << "olvenray-service-sim: " << why << "\n"
            << "usage: olvenray-service-sim [--hosts a,b] [--script FILE] [--ready-file PATH]\n";
  // Exit status 2 marks bad usage or a bad script; runtime failures return 1.
  return 2;
}

// One scripted answer: {"method","path","status","body","headers"}.
base::Error AddRoute(ServiceSim& sim, const base::json::Value& entry) {
  if (!entry.is_object()) return base::NewError("script entry is not an object");
  // Without "method" the route answers any method.
  std::string method = entry.value("method", std::string("*"));
  if (!entry.contains("path") || !entry["path"].is_string()) return base::NewError("script entry without \"path\"");
  std::string path = entry["path"].get<std::string>();
  SimResponse r;
  r.status = entry.value("status", 200);
  if (entry.contains("body")) {
    const auto& body = entry["body"];
    // A string body is sent verbatim. Any other JSON value is serialized and tagged
    // application/json, and a "headers" member adds its entries after that tag.
    if (body.is_string()) {
      r.body = body.get<std::string>();
    } else {
      auto text = base::json::Write(body);
      if (!text) return base::WrapPrefix("script body", text.error());
      r.body = std::move(*text);
      r.headers.emplace_back("Content-Type", "application/json");
    }
  }
  if (entry.contains("headers")) {
    if (!entry["headers"].is_object()) return base::NewError("script \"headers\" is not an object");
    for (const auto& [k, v] : entry["headers"].items()) {
      if (!v.is_string()) return base::NewError("script header " + k + " is not a string");
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  try {
    // On takes the pattern as a regex; an exception from it, such as for a malformed pattern,
    // becomes an error that names the path.
    sim.On(method, path, [r](const RecordedRequest&) { return r; });
  } catch (const std::exception& e) {
    return base::NewError("bad path pattern " + path + ": " + e.what());
  }
  // nullptr means no error.
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::string hosts, script, ready_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // One leading dash is dropped, so "--script=a.json" and "-script=a.json" both give name
    // "-script" and value "a.json".
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    std::string name = a, value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name != "-hosts" && name != "-script" && name != "-ready-file") return Usage("unknown flag " + std::string(argv[i]));
    if (!has_value) {
      // Without "=", the next argument is the value, as in "--hosts a,b".
      if (i + 1 >= argc) return Usage("flag needs a value: " + std::string(argv[i]));
      value = argv[++i];
    }
    (name == "-hosts" ? hosts : name == "-script" ? script : ready_file) = value;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // Threads started later inherit this mask, so a SIGTERM stays pending for sigwait instead of
  // ending the process through its default action.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  try {
    ServiceSim sim(base::SplitList(hosts, ','));
    if (!script.empty()) {
      // The script is read up to 16 << 20 bytes, which is 16 MiB.
      auto text = base::ReadFile(script, 16 << 20);
      if (!text.ok()) return Usage(base::Text(text.error()));
      auto doc = base::json::ParseExact(*text);
      if (!doc.ok()) return Usage("script " + script + ": " + base::Text(doc.error()));
      if (!doc->is_array()) return Usage("script " + script + " is not a JSON array");
      for (const auto& entry : *doc) {
        if (base::Error e = AddRoute(sim, entry)) return Usage("script " + script + ": " + base::Text(e));
      }
    }
    std::mutex out_mu;
    // The observer runs on connection threads; the mutex keeps each request's line whole on
    // standard output.
    sim.SetRequestObserver([&out_mu](const RecordedRequest& r, int status) {
      base::json::Value line = base::json::Value::object();
      line["method"] = r.method;
      line["host"] = r.host;
      line["path"] = r.path;
      line["query"] = r.query;
      base::json::Value headers = base::json::Value::object();
      // Headers become an object, so of two headers with the same name only the last value is
      // logged.
      for (const auto& [k, v] : r.headers) headers[k] = v;
      line["headers"] = headers;
      line["body"] = r.body;
      line["status"] = status;
      // An indent of -1 keeps the record on one line. The replace handler substitutes invalid
      // UTF-8 in bodies instead of throwing.
      std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
      std::lock_guard<std::mutex> lock(out_mu);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    });
    // The ready file is written only after the routes and the observer are in place, so a reader
    // can send requests as soon as it sees the file; the atomic write means no partial file is
    // ever read.
    if (!ready_file.empty()) {
      base::json::Value ready = base::json::Value::object();
      ready["port"] = sim.port();
      ready["plain_port"] = sim.plain_port();
      ready["ca_file"] = sim.ca_file();
      ready["public_key"] = sim.PublicKeyBase64();
      ready["connect_to"] = sim.ConnectTo();
      if (base::Error e = base::WriteFileAtomic(ready_file, ready.dump() + "\n", 0644)) {
        std::cerr << "olvenray-service-sim: " << base::Text(e) << "\n";
        return 1;
      }
    }
    int sig = 0;
    // Blocks until SIGTERM or SIGINT arrives. Leaving the try block then destroys the sim before
    // main returns 0.
    sigwait(&sigs, &sig);
  } catch (const std::exception& e) {
    std::cerr << "olvenray-service-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
