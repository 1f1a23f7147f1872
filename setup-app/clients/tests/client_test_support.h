#pragma once
// Helpers of the client-connection tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "setup-app/core/failures.h"
#include "base/files.h"
#include "testing/client_credentials.h"
#include "testing/run_program.h"
#include "testing/service_sim.h"

namespace setupapp_test {

// An empty folder of the running test, made afresh.
inline std::filesystem::path FreshTestDir(const std::string& prefix) {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (prefix + "-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// What a client-connection call failed with.
struct Failure {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Failure& f) {
  return o << "{" << f.message << " | " << f.code.value_or("<none>") << "}";
}

// The ClaudeSetupFailure that f throws, or nothing when it returns.
template <class F>
std::optional<Failure> Fails(F&& f) {
  try {
    f();
  } catch (const setupapp::ClaudeSetupFailure& e) {
    return Failure{e.message, e.code};
  }
  return std::nullopt;
}

// The service saw a renewal with this id and then the same id once more,
// answered again rather than renewed twice.
inline void ExpectRepeatedOnce(const std::vector<testing_support::ClientCredentialService::Renewal>& renewals,
                               const std::string& id) {
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[0].renewalID, id);
  EXPECT_EQ(renewals[1].renewalID, id);
  EXPECT_TRUE(renewals[1].replayed);
}

// Token pairs the credential store could never read back: a valid pair with
// a control character (U+0001, U+001F or U+007F) in its access or its refresh
// token.
struct TokenPair {
  std::string name, access, refresh;
};
inline std::vector<TokenPair> UnstorableTokenPairs(const std::string& access, const std::string& refresh) {
  std::vector<TokenPair> pairs;
  const std::pair<const char*, const char*> controls[] = {{"\x01", "U+0001"}, {"\x1f", "U+001F"}, {"\x7f", "U+007F"}};
  for (const auto& [c, name] : controls) {
    pairs.push_back({std::string(name) + " in the access token", access + c + "x", refresh});
    pairs.push_back({std::string(name) + " in the refresh token", access, refresh + c + "x"});
  }
  return pairs;
}

// Model names that no settings file, launch argument or environment value
// could carry whole: a valid name with U+0000, U+000A or U+007F inside.
struct NamedText {
  std::string name, text;
};
inline std::vector<NamedText> UnwritableModels(const std::string& model) {
  return {{"U+0000 in the model", model + std::string(1, '\0') + "x"},
          {"U+000A in the model", model + "\nx"},
          {"U+007F in the model", model + "\x7f" + "x"}};
}

// The environment of the built app in a test: a private home, the
// simulated service, and the session's D-Bus, whose keyring the app uses.
inline std::map<std::string, std::string> AppEnvironment(const std::filesystem::path& home,
                                                         const testing_support::ServiceSim& sim) {
  std::map<std::string, std::string> env = ChildEnv(home.string());
  for (const auto& [k, v] : sim.ChildEnv()) env[k] = v;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr) ADD_FAILURE() << "the tests run in a D-Bus session with an unlocked keyring";
  env["DBUS_SESSION_BUS_ADDRESS"] = bus != nullptr ? bus : "";
  return env;
}

// The words of a file a stand-in tool wrote, each ended by a NUL byte
// (printf '%s\0', env -0).
inline std::vector<std::string> NulSeparated(const std::filesystem::path& file) {
  std::vector<std::string> out;
  auto bytes = base::ReadFile(file.string());
  if (!bytes.ok()) return out;
  std::string cur;
  for (char c : *bytes) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}
// The environment a stand-in tool wrote with env -0.
inline std::map<std::string, std::string> RecordedEnvironment(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  for (const std::string& e : NulSeparated(file)) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return out;
}

// A file's bytes; empty when it cannot be read.
inline std::string Slurp(const std::filesystem::path& p) {
  auto text = base::ReadFile(p.string());
  return text.ok() ? *text : "";
}
inline void Put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Gone, or a zombie that only waits for its reaper.
inline bool ProcessGone(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}
// A killed process ends a little after its signal: waits for that, at most
// a minute.
inline bool Ends(pid_t pid) {
  for (int i = 0; i < 6000 && !ProcessGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ProcessGone(pid);
}

// Codes of a flow's prefix with a control character inside, as an owner may
// paste them (white space around, which the flow trims); every flow that
// takes a code refuses each before it asks the service.
struct PastedCode {
  std::string name, typed;
};
inline std::vector<PastedCode> CodesWithControlCharacters(const std::string& prefix) {
  return {
      {"U+0001", " " + prefix + "ab\x01" "cd\n"},
      {"U+001F", prefix + "ab\x1f" "cd"},
      {"U+007F", prefix + "ab\x7f" "cd"},
      {"U+009B", prefix + "ab\xc2\x9b" "cd"},
      {"an escape sequence", prefix + "ab\x1b[2Jcd"},
      {"a tab inside", "\t" + prefix + "ab\tcd\t"},
      {"a line break inside", prefix + "ab\r\ncd\r\n"},
      {"a control character at the end", prefix + "abcd\x01"},
  };
}

// Lines of the scripted window backend's transcript.
inline nlohmann::json AlertShown(const std::string& message, const std::string& informative,
                                 const std::vector<std::string>& buttons = {"OK"},
                                 nlohmann::json accessory = nullptr) {
  nlohmann::json shown = nlohmann::json::array();
  for (size_t i = 0; i < buttons.size(); ++i) {
    shown.push_back({{"title", buttons[i]},
                     {"tag", 1000 + static_cast<int>(i)},
                     {"key", i == 0 ? "\r" : buttons[i] == "Cancel" ? "\x1b" : ""}});
  }
  return {{"event", "alert"}, {"message", message}, {"informative", informative}, {"buttons", shown},
          {"accessory", accessory}};
}
inline nlohmann::json AlertAnswered(int code, nlohmann::json accessory = nullptr) {
  nlohmann::json a = {{"event", "answer"}, {"dialog", "alert"}, {"code", code}};
  if (!accessory.is_null()) a["accessory"] = accessory;
  return a;
}
// The setup code's secure field holding that many bytes.
inline nlohmann::json CodeField(size_t typed, const std::string& placeholder = "") {
  return {{"size", {360, 25}},
          {"controls",
           {{{"kind", "secure"}, {"frame", {0, 0, 360, 25}}, {"placeholder", placeholder}, {"text_length", typed}}}}};
}
inline nlohmann::json FolderAsked() {
  return {{"event", "folder"}, {"message", ""}, {"prompt", ""}, {"directory", ""}};
}

// What the owner saw in a connect flow, one line per dialog, window and
// answer of the scripted window backend's transcript.
inline std::vector<std::string> Shown(const std::vector<nlohmann::json>& transcript) {
  std::vector<std::string> shown;
  for (const nlohmann::json& l : transcript) {
    const std::string e = l["event"];
    if (e == "alert") {
      std::string buttons;
      for (const nlohmann::json& b : l["buttons"]) buttons += "[" + b["title"].get<std::string>() + "]";
      shown.push_back("alert: " + l["message"].get<std::string>() + "\n" + l["informative"].get<std::string>() + "\n" +
                      buttons);
    } else if (e == "answer") {
      shown.push_back("answer " + std::to_string(l["code"].get<int>()));
    } else if (e == "progress_open") {
      shown.push_back("progress: " + l["title"].get<std::string>() + ": " + l["text"].get<std::string>());
    } else if (e == "progress_text") {
      shown.push_back("progress text: " + l["text"].get<std::string>());
    } else if (e == "progress_close") {
      shown.push_back("progress closed");
    } else if (e == "open_url") {
      shown.push_back("browser: " + l["url"].get<std::string>());
    } else if (e == "folder") {
      shown.push_back("folder: " + l["message"].get<std::string>());
    } else {
      shown.push_back(l.dump());  // anything unexpected shows in the comparison
    }
  }
  return shown;
}

}  // namespace setupapp_test
