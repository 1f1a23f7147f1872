/*
 * Installs and verifies the pinned llama.cpp runtime on macOS. llamaDistributionFor reads the
 * compiled release data, or text a test put in its place, to find one architecture's archive
 * address, archive SHA-256 and manifest. ensureLlamaRuntimeWith only verifies a root that already
 * exists; otherwise it downloads the archive into a staging directory beside root while hashing
 * it, checks size and digest, extracts and verifies the tree, and renames it to root without
 * replacing anything. The staging directory is removed when the installer returns, whatever the
 * outcome.
 */
#include "adapters/llama_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "adapters/hashing_writer.h"
#include "base/fd.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/system/system.h"

namespace adapters {

const char* llamaReleaseData();  // generated from the release data file

namespace {

// Guards the test override, which may be set while another thread reads the release data.
std::mutex release_data_mu;
std::optional<std::string> release_data_override;

// The compiled release data, or the text a test put in its place.
std::string ReleaseDataText() {
  std::lock_guard<std::mutex> lock(release_data_mu);
  return release_data_override ? *release_data_override : std::string(llamaReleaseData());
}

base::Error Msg(const char* text) { return base::NewError(text); }

// Download's returned error is compared with these, so the installer can tell its own refusals
// from other failures.
const base::Error ErrArchiveLimit = base::NewError("runtime archive limit reached");
const base::Error ErrRejected = base::NewError("runtime download rejected");

using Fd = base::UniqueFd;

// Removes the staging directory whatever the installation's outcome.
struct StagingDir {
  std::string path;
  ~StagingDir() {
    if (path.empty()) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

std::string nativeArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "";
#endif
}

std::string llamaRuntimeDirName(const std::string& arch) {
  // Any value other than amd64, an empty one included, gets the arm64 directory name.
  return arch == "amd64" ? "runtime-llamacpp-intel" : "runtime-llamacpp";
}

const char* LlamaReleaseHost() { return OLVENRAY_LLAMA_RELEASE_HOST; }
const char* LlamaAssetHost() { return OLVENRAY_LLAMA_ASSET_HOST; }

base::Result<llamaRuntimeDistribution> llamaDistributionFor(const std::string& system, const std::string& arch) {
  if (system != "darwin") return Msg("unsupported llama.cpp distribution platform");
  if (arch != "amd64" && arch != "arm64") return Msg("unsupported llama.cpp distribution architecture");
  const auto invalid = [] { return Msg("invalid compiled runtime distribution"); };
  auto data = base::json::ParseExact(ReleaseDataText());
  if (!data.ok() || !data->is_object()) return invalid();
  auto dists = data->find("distributions");
  if (dists == data->end() || !dists->is_array()) return invalid();
  // Every entry must carry the four string fields, even entries for other platforms, so one
  // malformed entry invalidates the whole data.
  for (const auto& d : *dists) {
    std::string sys, a, path, sha;
    if (!d.is_object() || !base::json::GetString(d, "system", sys) || !base::json::GetString(d, "architecture", a) ||
        !base::json::GetString(d, "archive_path", path) || !base::json::GetString(d, "archive_sha256", sha)) {
      return invalid();
    }
    if (sys != system || a != arch) continue;
    auto m = d.find("manifest");
    if (m == d.end()) return invalid();
    auto manifest = DecodeModelManifest(*m);
    if (!manifest.ok()) return invalid();
    // A manifest whose digest cannot be computed fails with that error rather than the generic
    // one.
    if (auto digest = manifest->Digest(); !digest.ok()) return digest.error();
    if (!base::IsLowerHex(sha, 64) || path.empty() || path[0] != '/') return invalid();
    llamaRuntimeDistribution out;
    out.ArchiveURL = std::string("https://") + LlamaReleaseHost() + path;
    out.ArchiveSHA256 = sha;
    out.Manifest = std::move(*manifest);
    return out;
  }
  // Data without an entry for this system and architecture also counts as invalid.
  return invalid();
}

base::Result<llamaRuntimeDistribution> nativeLlamaDistribution() {
  return llamaDistributionFor("darwin", nativeArchitecture());
}

// The release data is parsed again on every call.
bool LlamaReleasePinned() { return nativeLlamaDistribution().ok(); }

#ifdef OLVENRAY_TEST_HOOKS
namespace testhooks {
void SetLlamaReleaseData(std::optional<std::string> text) {
  std::lock_guard<std::mutex> lock(release_data_mu);
  release_data_override = std::move(text);
}
}  // namespace testhooks
#endif

bool llamaRuntimeInstallableFor(const std::string& arch, const base::Result<std::string>& sw_vers_output) {
  if (!sw_vers_output.ok()) return false;
  std::string v = *sw_vers_output;
  const char* ws = " \t\n\r\v\f";
  v.erase(0, v.find_first_not_of(ws));
  auto end = v.find_last_not_of(ws);
  v.erase(end == std::string::npos ? 0 : end + 1);
  // Only the text before the first dot counts: "14.6.1" gives "14", and "15" stays "15".
  std::string major = v.substr(0, v.find('.'));
  // A decimal integer with an optional sign, nothing else.
  size_t i = (!major.empty() && (major[0] == '+' || major[0] == '-')) ? 1 : 0;
  if (i == major.size()) return false;
  long long n = 0;
  for (; i < major.size(); ++i) {
    if (major[i] < '0' || major[i] > '9') return false;
    n = n * 10 + (major[i] - '0');
    // Capping at 2^40 stops overflow on long digit runs; such a version is refused.
    if (n > (1LL << 40)) return false;
  }
  // A negative major stays negative so it fails both thresholds below.
  if (major[0] == '-') n = -n;
  // amd64 needs macOS 14 or later and arm64 macOS 15 or later; any other architecture is never
  // installable.
  if (arch == "amd64") return n >= 14;
  if (arch == "arm64") return n >= 15;
  return false;
}

bool LlamaRuntimeInstallable() {
  return llamaRuntimeInstallableFor(nativeArchitecture(), platform::ProductVersion(std::chrono::seconds(2)));
}

base::Error verifyLlamaRuntimeFor(const std::string& arch, const std::string& root) {
  auto dist = llamaDistributionFor("darwin", arch);
  if (!dist.ok()) return dist.error();
  auto digest = dist->Manifest.Digest();
  if (!digest.ok()) return digest.error();
  return dist->Manifest.Verify(root, *digest);
}

base::Error VerifyLlamaRuntime(const std::string& root) { return verifyLlamaRuntimeFor(nativeArchitecture(), root); }

DownloadPolicy runtimeDownloadPolicy(const std::string& release_host) {
  DownloadPolicy p;
  p.timeout = std::chrono::minutes(10);
  p.max_requests = 6;
  // Each request may only reach the release host or the asset host; six requests in all bound the
  // redirect chain.
  p.allow_host = [release_host](const std::string& host) { return host == release_host || host == LlamaAssetHost(); };
  p.refusal = Msg("unapproved runtime redirect");
  return p;
}

base::Error ensureLlamaRuntimeWith(const base::ContextPtr& ctx, const std::string& root,
                                   const llamaInstallOptions& o) {
  if (!o.installable) return Msg("llama.cpp distribution requires a supported Mac and macOS version");
  auto dist = llamaDistributionFor("darwin", o.arch);
  if (!dist.ok()) return dist.error();

  struct stat st;
  // Any lstat result other than ENOENT, a dangling link or a permission error included, leads to
  // verification, so installing never writes over an existing path.
  if (::lstat(root.c_str(), &st) == 0 || errno != ENOENT) {
    // An existing root, whole or damaged, is only ever verified.
    auto digest = dist->Manifest.Digest();
    if (!digest.ok()) return digest.error();
    return dist->Manifest.Verify(root, *digest);
  }

  const std::string parent = base::Dirname(root);
  if (auto e = base::MkdirAll(parent, 0700)) return e;
  // The parent must equal its own canonical path; a relative path, a symlink or a ".." component
  // makes the strings differ.
  char* resolved = ::realpath(parent.c_str(), nullptr);
  bool real = resolved != nullptr && parent == resolved;
  ::free(resolved);
  if (!real) return Msg("runtime parent must be a real directory");

  // Declared before the archive descriptor, so that descriptor closes before the directory is
  // removed.
  StagingDir staging;
  std::string tmpl = parent + "/.llama-install-XXXXXX";
  // The staging directory sits in root's parent, so the final rename stays within one directory.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::ErrnoError("mkdtemp", parent, errno);
  staging.path = tmpl;

  std::string archive_path = staging.path + "/archive-XXXXXX";
  Fd archive(::mkstemp(archive_path.data()));
  if (archive.get() < 0) return base::ErrnoError("mkstemp", staging.path, errno);

  auto url = base::ParseUrl(dist->ArchiveURL);
  if (!url.ok()) return url.error();
  // Redirects are judged against the host actually in the release address.
  const DownloadPolicy policy = runtimeDownloadPolicy(url->host);

  // The archive is hashed as it is written, in one pass.
  base::Sha256 hasher;
  int64_t received = 0;
  HashingWriter writer(archive.get(), archive_path, 0, &hasher);
  base::BodySink sink;
  // Any status other than 200 ends the download as rejected.
  sink.on_head = [&](const base::HttpResponse& head) -> base::Error {
    return head.status == 200 ? nullptr : ErrRejected;
  };
  // Data is cut at archive_limit: with a limit of 100 and 90 received, a 15-byte chunk writes 10
  // bytes and stops the download, and received reaching the limit then fails the install, so the
  // archive must be strictly smaller.
  sink.on_data = [&](const char* data, size_t len) -> base::Error {
    bool at_limit = false;
    if (static_cast<int64_t>(len) >= o.archive_limit - received) {
      len = static_cast<size_t>(o.archive_limit - received);
      at_limit = true;
    }
    received += static_cast<int64_t>(len);
    if (auto e = writer.Write(data, len)) return e;
    return at_limit ? ErrArchiveLimit : nullptr;
  };
  DownloadResult res = Download(ctx, policy, dist->ArchiveURL, {}, sink);
  // Finish is called before res is inspected, and its error joins the digest check below.
  base::Error write_err = writer.Finish();
  // No response head means no answer from the server reached the sink.
  if (!res.head) return Msg("runtime download unavailable");
  if (res.err == ErrRejected) return Msg("runtime download rejected");
  // Truncation, a write failure, an archive at the limit and a wrong hash all report the same
  // digest error.
  if ((res.err && res.err != ErrArchiveLimit) || write_err || received >= o.archive_limit ||
      hasher.HexDigest() != dist->ArchiveSHA256) {
    return Msg("runtime archive digest differs");
  }

  // Rewound because extraction reads this descriptor from its current offset.
  if (::lseek(archive.get(), 0, SEEK_SET) != 0) return base::ErrnoError("seek", archive_path, errno);
  const std::string content = staging.path + "/content";
  if (auto e = extractLlamaRuntime(archive.get(), content, dist->Manifest)) return e;
  auto digest = dist->Manifest.Digest();
  if (!digest.ok()) return digest.error();
  if (auto e = dist->Manifest.Verify(content, *digest)) return e;
  // A cancelled or expired context stops here, before the tree is published.
  if (auto e = ctx->Err()) return e;
  // If root appeared meanwhile the rename fails and root is left as it is; content is then removed
  // with the staging directory.
  return platform::RenameNoReplace(content, root);
}

base::Error EnsureLlamaRuntime(const base::ContextPtr& ctx, const std::string& root) {
  return ensureLlamaRuntimeWith(ctx, root, {nativeArchitecture(), LlamaRuntimeInstallable()});
}

}  // namespace adapters
