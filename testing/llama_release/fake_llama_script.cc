/*
 * Fills a Script from the optional JSON file in HOME; an unset or empty HOME, or no file there,
 * leaves every default and returns true.
 */
#include "testing/llama_release/fake_llama_script.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fake_llama {

bool LoadScript(Script& script, std::string& error) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return true;
  const std::string path = std::string(home) + "/" + kScriptName;
  std::error_code ec;
  // An error while checking counts as no file.
  if (!std::filesystem::exists(path, ec)) return true;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // value() throws on a wrong type (such as "start_delay_ms": "x") or on a script that is no
  // object, and an unreadable file gives empty text that fails to parse. Each of these ends here
  // with the path in error, and any fields set before the throw stay set.
  try {
    nlohmann::json v = nlohmann::json::parse(text.str());
    script.raw = v;
    script.record = v.value("record", std::string());
    script.start_delay = std::chrono::milliseconds(v.value("start_delay_ms", 0));
    script.health_status = v.value("health_status", 200);
    script.lifetime = std::chrono::milliseconds(v.value("lifetime_ms", 120000));
    const nlohmann::json hold = v.value("hold_health", nlohmann::json::object());
    script.hold_health.after = hold.value("after", -1);
    script.hold_health.marker = hold.value("marker", std::string());
    const nlohmann::json faults = v.value("faults", nlohmann::json::object());
    script.faults.crash_at_start = faults.value("crash_at_start", false);
    script.faults.never_ready = faults.value("never_ready", false);
    script.faults.ignore_sigterm = faults.value("ignore_sigterm", false);
    script.faults.fork_child_keeps_port = faults.value("fork_child_keeps_port", false);
    script.faults.wrong_listener = faults.value("wrong_listener", false);
  } catch (const std::exception& e) {
    error = path + ": " + e.what();
    return false;
  }
  return true;
}

}  // namespace fake_llama
