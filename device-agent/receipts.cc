/*
 * Builds a digest-only receipt from one chat-completions answer and logs it when the process-wide
 * flag is on. observeRuntimeResponse reads the flag, asks makeRuntimeReceipt to check the answer's
 * shape and hash its identifiers, serializes the result with encodeRuntimeReceipt and prints one
 * line. Any answer that breaks a rule, or any encoding failure, drops the receipt without an
 * error, so serving never depends on it.
 */
#include "device-agent/receipts.h"

#include <atomic>
#include <set>

#include "base/crypto.h"
#include "base/log.h"

namespace deviceagent {
namespace {

// Atomic because it is set once and then read, without a lock, for every served answer.
std::atomic<bool> g_receipts{false};

// The member as a non-empty string, or nullptr.
const std::string* NonEmptyString(const base::json::Value& obj, const char* key) {
  auto it = obj.find(key);
  // A missing member, a member of another type and an empty string are refused alike.
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

void setRuntimeReceipts(bool enabled) { g_receipts.store(enabled); }

std::string identityHash(const std::string& text) { return base::Sha256Hex(text); }

std::optional<runtimeReceipt> makeRuntimeReceipt(const std::string& request_id, int status,
                                                 const base::json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  const std::string* completion = NonEmptyString(answer, "id");
  if (completion == nullptr || request_id.empty() || status < 100 || status > 599) return std::nullopt;
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return std::nullopt;

  // One line per tool call goes into a single running digest, in choice order and then call order;
  // two calls give two lines and a Count of 2.
  base::Sha256 tools;
  int64_t count = 0;
  std::set<std::string> seen;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return std::nullopt;
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) return std::nullopt;
    auto calls = message->find("tool_calls");
    // A choice with no tool_calls, or with a null one, adds nothing; any other non-array value
    // fails the whole receipt.
    if (calls == message->end() || calls->is_null()) continue;
    if (!calls->is_array()) return std::nullopt;
    for (const auto& call : *calls) {
      if (!call.is_object()) return std::nullopt;
      const std::string* id = NonEmptyString(call, "id");
      // The seen set spans all choices, so an id repeated in a later choice also fails the
      // receipt.
      if (id == nullptr || !seen.insert(*id).second) return std::nullopt;
      auto function = call.find("function");
      if (function == call.end() || !function->is_object()) return std::nullopt;
      const std::string* name = NonEmptyString(*function, "name");
      if (name == nullptr) return std::nullopt;
      // Each part is hashed before joining, so a ':' or newline inside an id or name cannot move
      // the line's boundaries.
      tools.Update(identityHash(*id) + ":" + identityHash(*name) + "\n");
      ++count;
    }
  }
  runtimeReceipt r;
  r.Request = identityHash(request_id);
  r.Completion = identityHash(*completion);
  r.Tools = tools.HexDigest();
  r.Count = count;
  r.Status = status;
  return r;
}

base::Result<std::string> encodeRuntimeReceipt(const runtimeReceipt& receipt) {
  base::json::Value v = base::json::Value::object();
  v["request_sha256"] = receipt.Request;
  v["completion_sha256"] = receipt.Completion;
  v["tool_calls_sha256"] = receipt.Tools;
  v["tool_count"] = receipt.Count;
  v["status"] = receipt.Status;
  return base::json::Write(v);
}

void observeRuntimeResponse(const std::string& request_id, int status, const base::json::Value& answer) {
  // Checked first, so with receipts off no answer is examined at all.
  if (!g_receipts.load()) return;
  auto receipt = makeRuntimeReceipt(request_id, status, answer);
  if (!receipt) return;
  auto line = encodeRuntimeReceipt(*receipt);
  if (!line) return;
  base::LogPrint("runtime_response_receipt " + *line);
}

}  // namespace deviceagent
