/*
 * Defines the shared insufficient-memory error, builds budget refusals and finds them in an error
 * chain, and decides whether a runtime URL points at this machine.
 */
#include "adapters/runtime.h"

#include "base/http.h"

namespace adapters {

const base::Error ErrInsufficientMemory =
    base::NewError("current memory cannot fit approved llama.cpp context; refresh capacity before retry");

base::Error NewBudgetError(std::string code, std::optional<std::map<std::string, int64_t>> limits) {
  return std::make_shared<const BudgetError>(std::move(code), std::move(limits));
}

const BudgetError* AsBudgetError(const base::Error& err) {
  // Walks from err through each Cause until a BudgetError is found, so a wrapped refusal is still
  // recognised.
  for (const base::ErrorValue* e = err.get(); e != nullptr; e = e->Cause().get()) {
    if (auto* b = dynamic_cast<const BudgetError*>(e)) return b;
  }
  return nullptr;
}

bool IsLoopback(const std::string& url) {
  struct Form {
    const char* prefix;
    const char* host;
  };
  static const Form kForms[] = {
      {"http://127.0.0.1:", "127.0.0.1"},
      {"http://localhost:", "localhost"},
      {"http://[::1]:", "::1"},
  };
  for (const Form& f : kForms) {
    // Only the first prefix that matches decides the answer; a URL matching no prefix is not
    // loopback.
    if (url.rfind(f.prefix, 0) != 0) continue;
    // The prefix alone would let "http://127.0.0.1:x@remote.example/" through:
    // what the HTTP client will really connect to is the parsed host.
    auto parsed = base::ParseUrl(url);
    if (!parsed.ok()) return false;
    if (!parsed->user.empty() || !parsed->password.empty()) return false;
    std::string host = parsed->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return host == f.host;
  }
  return false;
}

}  // namespace adapters
