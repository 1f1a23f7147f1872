// Test builds only: the HTTP client's extra trusted CA and host mappings.
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/http_internal.h"
#include "base/text.h"

namespace base {

#ifdef OLVENRAY_TEST_HOOKS
namespace {

// One set of settings for the whole process, guarded by mu; loaded records that the environment
// was read, and a null ca_pem means no extra CA.
struct Hooks {
  std::mutex mu;
  bool loaded = false;
  std::shared_ptr<const std::string> ca_pem;  // extra CA, added to the system store
  std::vector<std::string> connect_to;
};

Hooks& TheHooks() {
  static Hooks h;
  return h;
}

// A missing or unreadable file adds no CA.
std::string ReadPem(const std::string& path) {
  auto pem = ReadFile(path);
  return pem.ok() ? std::move(*pem) : std::string();
}

// Caller holds h.mu.
void LoadFromEnvLocked(Hooks& h) {
  // Marked before reading, so the environment is read at most once until Reset, and never replaces
  // a value a setter gave later.
  if (h.loaded) return;
  h.loaded = true;
  if (const char* ca = std::getenv("OLVENRAY_TEST_CA_FILE"); ca && *ca) {
    h.ca_pem = std::make_shared<const std::string>(ReadPem(ca));
  }
  if (const char* ct = std::getenv("OLVENRAY_TEST_CONNECT_TO"); ct && *ct) h.connect_to = SplitList(ct, ',');
}

}  // namespace

// Copies the pointer and the list under the lock, so a call keeps the settings it started with
// while a setter changes them.
http_internal::HookSnapshot http_internal::SnapshotHooks() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  return {h.ca_pem, h.connect_to};
}

namespace testhooks {
void SetExtraCA(const std::string& pem_file) {
  Hooks& h = TheHooks();
  // The file is read before locking, so its disk access never holds up other calls; an empty path,
  // or a missing, unreadable or empty file, clears the extra CA.
  std::string pem = pem_file.empty() ? std::string() : ReadPem(pem_file);
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.ca_pem = pem.empty() ? nullptr : std::make_shared<const std::string>(std::move(pem));
}
void SetExtraCAPem(const std::string& pem) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.ca_pem = pem.empty() ? nullptr : std::make_shared<const std::string>(pem);
}
void SetConnectTo(const std::vector<std::string>& entries) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  LoadFromEnvLocked(h);
  h.connect_to = entries;
}
void Reset() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  // Clearing loaded makes the next snapshot or setter read the environment again.
  h.loaded = false;
  h.ca_pem = nullptr;
  h.connect_to.clear();
}
}  // namespace testhooks
#else
http_internal::HookSnapshot http_internal::SnapshotHooks() { return {}; }
#endif

}  // namespace base
