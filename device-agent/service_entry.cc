#include "device-agent/service_entry.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/signals.h"
#include "base/sys.h"
#include "device-agent/modes.h"
#include "device-agent/service_timing.h"
#include "device-agent/supervisor.h"
#include "product/product.h"

namespace deviceagent {
namespace {

constexpr char kQualificationPath[] = "/device-agent/v1";

base::Error QualificationRefused() {
  return base::NewError("service qualification requires loopback, temporary HOME/state and a pinned key");
}

// Every symbolic link resolved; nullopt when that fails.
std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Absolute, and the same text once its links are resolved as once cleaned.
bool Canonical(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  auto resolved = Resolved(path);
  return resolved && *resolved == base::CleanPath(path);
}

// 127.0.0.0/8, ::1, or an IPv4 loopback address written as IPv6.
bool LoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool ValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

bool LoopbackServiceURL(const std::string& url) {
  // Read as written: nothing the parser would add, drop or normalise.
  if (url.find_first_of("?#@\\") != std::string::npos) return false;
  auto parsed = base::ParseUrl(url);
  if (!parsed.ok()) return false;
  const base::Url& u = *parsed;
  if (u.scheme != "http" || !u.user.empty() || !u.password.empty() || !u.query.empty() || !u.fragment.empty()) {
    return false;
  }
  if (u.path != kQualificationPath) return false;
  if (!LoopbackLiteral(u.host) || !ValidPort(u.port)) return false;
  // The authority as written must be exactly host:port (the parser would
  // also take "127.1" and make it 127.0.0.1).
  const size_t start = url.find("://");
  if (start == std::string::npos || url.size() < start + 3 + std::strlen(kQualificationPath)) return false;
  const std::string authority = url.substr(start + 3, url.size() - start - 3 - std::strlen(kQualificationPath));
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return authority == host + ":" + u.port && url.substr(url.size() - std::strlen(kQualificationPath)) == kQualificationPath;
}

bool PinnedKey(const std::string& key) {
  auto raw = base::Base64Decode(key);
  return raw && raw->size() == 32;
}

bool ModeIs(const std::string& path, bool directory, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 07777) == mode;
}

bool QualificationHolds(const std::string& url, const std::string& state_path, const std::string& key) {
  if (!LoopbackServiceURL(url) || !PinnedKey(key)) return false;
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  if (!Canonical(home)) return false;
  const char* tmpdir = std::getenv("TMPDIR");
  bool temporary = false;
  for (const std::string& root : {std::string(tmpdir && *tmpdir ? tmpdir : "/tmp"), std::string("/tmp")}) {
    auto resolved = Resolved(root);
    if (resolved && pathBelow(*resolved, home)) temporary = true;
  }
  if (!temporary) return false;
  if (!Canonical(state_path) || !pathBelow(home, state_path)) return false;
  return ModeIs(home, true, 0700) && ModeIs(state_path, false, 0600);
}

}  // namespace

bool pathBelow(const std::string& dir, const std::string& path) {
  const std::string d = base::CleanPath(dir);
  const std::string p = base::CleanPath(path);
  const bool d_abs = !d.empty() && d[0] == '/';
  const bool p_abs = !p.empty() && p[0] == '/';
  if (d_abs != p_abs || d == p) return false;
  if (d == ".") return p != ".." && p.rfind("../", 0) != 0;
  const std::string prefix = d == "/" ? d : d + "/";
  return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

base::Result<serviceTargetChoice> serviceTarget(const std::string& url, const std::string& state_path,
                                                const std::string& key) {
  if (url.empty() && state_path.empty() && key.empty()) return serviceTargetChoice{};
  if (!QualificationHolds(url, state_path, key)) return QualificationRefused();
  auto resolved = Resolved(state_path);
  if (!resolved) return QualificationRefused();
  return serviceTargetChoice{url, *resolved};
}

base::Error runDeviceService(const std::string& api_url, const std::string& state_flag,
                             const std::string& verification_key) {
  auto target = serviceTarget(api_url, state_flag, verification_key);
  if (!target.ok()) return target.error();
  const bool qualification = target->Qualification();
  const std::string url = qualification ? target->APIURL : productionDeviceAgentURL();
  const std::string state_path = qualification ? target->StatePath : deviceAgentStatePath("");

  const serviceTimings timings = ServiceTimings();
  // The service idles for days with a few threads: one heap keeps its
  // private memory small.
  base::sys::ShareOneHeap();
  // Once the service has ended, a stop request asks for what is already
  // happening: it must not kill the process before it reports why it ended.
  // Set first, so that the handlers below hand back "ignore", not the default.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // While it runs, SIGINT and SIGTERM only end the service's context; the
  // supervisor then finishes its pass. Given back on every return.
  auto signals = base::SignalContext::Start(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals.ok()) return signals.error();
  base::ContextPtr ctx = (*signals)->context();
  base::CancelFunc release_deadline = [] {};
  if (qualification) {
    auto [limited, cancel] =
        base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Duration>(timings.QualificationLimit));
    ctx = limited;
    release_deadline = cancel;
    if (base::Error err = pinDeviceKey(product::PublicKeyPath(state_path), verification_key)) {
      release_deadline();
      return err;
    }
  }
  base::Error err = base::MkdirAll(base::Dirname(state_path), 0700);
  if (!err) err = deviceService(ctx, deviceServiceClient(), url, state_path, timings);
  release_deadline();
  return err;
}

}  // namespace deviceagent
