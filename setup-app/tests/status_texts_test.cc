// Status words to the owner's texts, and when the agent's record counts.
#include "setup-app/status_texts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test below uses this as the fallback for an unrecognised word or code, or a record that is
// stale, future-dated or unreadable.
const char* const kUnavailable = "Wake the model host and check its Agent. Your client authorization is unchanged.";
const char* const kReconciling =
    "Completion is unconfirmed. Olvenray is reconciling the host. Do not automatically repeat this request.";

// Matching is exact and case-sensitive: "READY", an empty code and any unlisted code all get the
// generic settings-unchanged text.
TEST(StatusTexts, EveryHostStatusCode) {
  struct Case {
    const char* code;
    const char* text;
  } cases[] = {
      {"ready", "The approved model host is ready for new requests."},
      {"queue_expired",
       "The request expired while waiting and was not started. Review available capacity before submitting new "
       "work."},
      {"cancelled", "The request was cancelled. Other users retain their individual access."},
      {"runtime_unavailable", kUnavailable},
      {"capacity_full", "Active capacity and the waiting queue are full. Wait before submitting new work."},
      {"completion_unknown", kReconciling},
      {"authorization_denied", "Ask the account owner to review this client\u2019s access."},
      {"configuration_stale", "Ask an owner to review the changed host configuration."},
      {"unknown", "Your existing client settings are unchanged. Review the selected host\u2019s status in Olvenray."},
      {"", "Your existing client settings are unchanged. Review the selected host\u2019s status in Olvenray."},
      {"READY", "Your existing client settings are unchanged. Review the selected host\u2019s status in Olvenray."},
  };
  // Streaming the code makes a failing row name its own input.
  for (const Case& c : cases) EXPECT_EQ(hostStatusMessage(c.code), c.text) << c.code;
}

// A fixed "now" on a whole second, and records written relative to it.
const base::SysTime kNow{std::chrono::seconds(base::ParseRFC3339("2026-03-01T12:00:00Z")->seconds)};

// updated_at is placed age seconds before kNow, so a negative age dates the record in the future.
std::string Record(const std::string& status, std::chrono::seconds age) {
  return R"({"status":")" + status + R"(","updated_at":")" + base::FormatRFC3339(kNow - age) + R"("})";
}

// Each word is tested with a record 5 s old, well inside the freshness window. Words the agent
// does not write, including the host code "ready" and the empty word, get kUnavailable.
TEST(StatusTexts, EveryAgentStatusWordWhileFresh) {
  struct Case {
    const char* word;
    const char* text;
  } cases[] = {
      {"serving", "The approved model host is ready for new requests."},
      {"waiting_for_memory",
       "The approved model is waiting for enough available memory. Save your work and close unused applications. "
       "The Agent will recheck automatically; your approved plan and connections are unchanged."},
      {"preparation_failed",
       "Model preparation did not finish. Review the Agent diagnostics before retrying. Your approved plan and "
       "connections are unchanged."},
      {"preparing_approved_runtime", "The approved model is preparing. Existing client authorization is retained."},
      {"waiting_for_approved_plan", "The Agent is waiting for the approved model configuration."},
      {"stopped", "The background Agent is stopped. Enable it to resume with the existing device registration."},
      {"completion_unknown", kReconciling},
      {"preparing_replacement_artifacts", kUnavailable},
      {"runtime_unavailable", kUnavailable},
      {"ready", kUnavailable},  // a host code, not a word the agent writes
      {"", kUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(localHostRecoveryMessage(Record(c.word, 5s), kNow), c.text) << c.word;
}

// The window is inclusive at 60 s: at 61 s even "stopped" loses its own text. completion_unknown
// still holds at a full day, but one second in the future is refused.
TEST(StatusTexts, AgeAndClockRules) {
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {Record("serving", 0s), "The approved model host is ready for new requests."},
      {Record("serving", 60s), "The approved model host is ready for new requests."},
      {Record("serving", 61s), kUnavailable},
      {Record("stopped", 61s), kUnavailable},
      {Record("completion_unknown", 86400s), kReconciling},
      {Record("completion_unknown", -1s), kUnavailable},  // dated in the future
      {Record("serving", -1s), kUnavailable},
      // Another zone, the same instant as 30 s ago.
      {R"({"status":"serving","updated_at":"2026-03-01T13:59:30+02:00"})",
       "The approved model host is ready for new requests."},
      {R"({"status":"serving","updated_at":"2026-03-01T11:59:30.5Z"})", kUnavailable},  // fraction
      {R"({"status":"serving","updated_at":"2026-03-01T11:59:30"})", kUnavailable},     // no zone
      {R"({"status":"serving","updated_at":"2026-03-01 11:59:30Z"})", kUnavailable},
      {R"({"status":"serving","updated_at":"yesterday"})", kUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(localHostRecoveryMessage(c.data, kNow), c.text) << c.data;
}

// The limit is 2048 bytes inclusive. Extra string members are allowed, but a numeric member, a
// missing or null member, trailing bytes, invalid UTF-8 or binary data are refused. nullopt stands
// for no file.
TEST(StatusTexts, MalformedAndOversizeRecords) {
  const std::string fresh = Record("serving", 1s);
  std::string padded = fresh;
  // Spaces go before the closing brace, so the JSON stays valid while reaching exactly 2048 bytes.
  padded.insert(padded.size() - 1, std::string(2048 - fresh.size(), ' '));
  ASSERT_EQ(padded.size(), 2048u);
  std::string over = fresh;
  // One byte past the limit, otherwise the same record.
  over.insert(over.size() - 1, std::string(2049 - fresh.size(), ' '));
  const std::string when = base::FormatRFC3339(kNow - 1s);
  struct Case {
    std::optional<std::string> data;
    const char* text;
  } cases[] = {
      {std::nullopt, kUnavailable},
      {padded, "The approved model host is ready for new requests."},
      {over, kUnavailable},
      {"", kUnavailable},
      {"[]", kUnavailable},
      {"\"serving\"", kUnavailable},
      {R"({"status":"serving","updated_at":")" + when + R"(","pid":7})", kUnavailable},  // numeric member
      {R"({"status":"serving","updated_at":")" + when + R"(","note":"x"})",
       "The approved model host is ready for new requests."},
      {R"({"status":"serving"})", kUnavailable},
      {R"({"updated_at":")" + when + R"("})", kUnavailable},
      {R"({"status":null,"updated_at":")" + when + R"("})", kUnavailable},
      {fresh + "garbage", kUnavailable},
      {std::string("{\"status\":\"serv\xff\xfe\",\"updated_at\":\"") + when + "\"}", kUnavailable},
      {std::string("\x00\x01\x02\x89PNG", 8), kUnavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localHostRecoveryMessage(c.data, kNow), c.text) << (c.data ? *c.data : "(none)");
  }
}

// Only a regular file reached without a symlink is read; a symlink to a plain file, a FIFO, a
// missing path and a directory all give nullopt.
TEST(StatusTexts, TheFileIsReadOnlyWhenItIsAPlainFile) {
  fs::path dir = fs::path(testing::TempDir()) / "status-file";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string record = Record("serving", 1s);
  const std::string plain = (dir / "plain").string(), huge = (dir / "huge").string(), link = (dir / "link").string(),
                    fifo = (dir / "fifo").string(), zero_link = (dir / "zero").string();
  ASSERT_EQ(base::WriteFileAtomic(plain, record, 0600), nullptr);
  {
    // Sparse: 1 GiB of nothing that must never be read whole.
    ASSERT_EQ(base::WriteFileAtomic(huge, record, 0600), nullptr);
    // Extends the file to 1 GiB sparsely, so a reader that took it whole would be caught by its
    // size.
    ASSERT_EQ(::truncate(huge.c_str(), 1LL << 30), 0);
  }
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readAgentStatusFile(plain), record);
  auto big = readAgentStatusFile(huge);
  ASSERT_TRUE(big.has_value());
  // The reader stops one byte past the 2048 limit, enough for localHostRecoveryMessage to refuse
  // the record as oversize.
  EXPECT_EQ(big->size(), 2049u);
  EXPECT_EQ(localHostRecoveryMessage(big, kNow), kUnavailable);
  for (const std::string& p : {link, zero_link, fifo, (dir / "missing").string(), dir.string()}) {
    EXPECT_EQ(readAgentStatusFile(p), std::nullopt) << p;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace setupapp
