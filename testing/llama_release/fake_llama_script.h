#pragma once
// The one place where a test tells the fake llama-server how to behave.
//
// The managed runtime passes its program only HOME and PATH, so the script
// is a file in HOME: "$HOME/fake-llama-server.json". Every key is optional:
//
//   "record"          path of a JSON file written once the fake listens:
//                     {"pid","pgid","args","env","child_pid"} (child_pid: the
//                     forked child of the two forking faults, else 0)
//   "start_delay_ms"  /health answers 503 "Loading model" until this much
//                     time has passed since start (default 0)
//   "health_status"   the status of /health once loaded (default 200)
//   "lifetime_ms"     the fake exits after this long, so one a test left
//                     behind never lingers (default 120000)
//   "hold_health": {  a health check that hangs: after "after" answered
//                     /health requests, every further one is held without
//                     an answer until the lifetime ends; the file "marker"
//                     is created when the first is held
//     "after", "marker"
//   }
//   "faults": {       process faults, each false by default:
//     "crash_at_start"         exit 1 before listening
//     "never_ready"            /health answers 503 for ever
//     "ignore_sigterm"         SIGTERM is ignored
//     "fork_child_keeps_port"  a child in our process group holds the
//                              listening socket too and lives on
//     "wrong_listener"         a forked child listens and serves; the
//                              program itself never listens
//   }
//
// Endpoints other than /health read their own top-level keys from `raw`.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace fake_llama {

struct Faults {
  bool crash_at_start = false;
  bool never_ready = false;
  bool ignore_sigterm = false;
  bool fork_child_keeps_port = false;
  bool wrong_listener = false;
};

struct HoldHealth {
  int after = -1;  // below 0: never held
  std::string marker;
};

struct Script {
  std::string record;
  std::chrono::milliseconds start_delay{0};
  int health_status = 200;
  HoldHealth hold_health;
  std::chrono::milliseconds lifetime{120000};
  Faults faults;
  nlohmann::json raw = nlohmann::json::object();  // the whole script
};

// The script's file name in HOME.
inline constexpr const char* kScriptName = "fake-llama-server.json";

// Reads $HOME/fake-llama-server.json; no file means the defaults. A script
// that cannot be read or decoded is an error (a message in `error`).
bool LoadScript(Script& script, std::string& error);

}  // namespace fake_llama
