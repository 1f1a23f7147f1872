/*
 * Checks for, downloads, verifies and hands to macOS Installer a device agent update package.
 * fetchMacRelease reads release metadata from the service, and parseMacRelease turns it into a
 * MacRelease only when every field and the exact download URL pass. updateAvailable compares that
 * version with the installed one. runMacUpdate makes a private workspace, and DownloadAndOpen
 * streams the package into it while hashing. verifyPackage then checks the checksum, signature,
 * assessment, notarization ticket and embedded version, and only then are the marker written and
 * the package opened. Failures are thrown, and runMacUpdate turns each outcome into a single
 * alert.
 */
#include "setup-app/update/app_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/service.h"
#include "base/utf8.h"
#include "platform/bundle/bundle.h"
#include "platform/installer/package_tools.h"
#include "platform/window/window.h"
#include "product/product.h"
#include "setup-app/clients/digest.h"
#include "setup-app/clients/executables.h"
#include "setup-app/core/uuid.h"
#include "setup-app/core/blocking.h"
#include "setup-app/core/child_process.h"
#include "setup-app/core/device_state.h"
#include "setup-app/core/failures.h"

namespace setupapp {

namespace {

// parseMacRelease refuses a body of this size or more, so the largest accepted body is 16383
// bytes.
constexpr size_t kMetadataLimit = 16384;  // the body must be shorter
// runUpdateCheck keeps at most this many output bytes, and DecodeToolOutput cuts at the same
// bound.
constexpr size_t kToolOutputLimit = 16384;
// check_redirect refuses once requestsMade exceeds this, so a sixth redirect ends the exchange.
constexpr int kMaxRedirects = 5;
// A PackageInfo is a few lines; one far larger is not read.
constexpr size_t kPackageInfoLimit = 1 << 20;

// Texts carried by ClaudeSetupFailure and shown as the alert's informative text in runMacUpdate.
const char* const kRetrievalFailed = "Olvenray could not retrieve the reviewed update. Try again from Connections.";
const char* const kInvalidMetadata = "Olvenray returned invalid update metadata. No installer was opened.";
const char* const kRedirected = "The update download was redirected outside Olvenray release storage.";
const char* const kChecksum = "The update checksum did not match Olvenray. The installer was not opened.";
const char* const kVerificationFailed =
    "Update verification failed. Download the installer again from Olvenray Connections.";
const char* const kNotSigned = "The update is not signed by Brasquell Limited. The installer was not opened.";
const char* const kVersionMismatch =
    "The installer version does not match the reviewed release. The installer was not opened.";
const char* const kInstallerNotOpened = "macOS Installer could not open the verified package.";
const char* const kNoInstallerOpened =
    "No installer was opened. Download the update from Olvenray Connections and try again.";

// Never returns, so each failed check below reads as a one-line guard.
[[noreturn]] void Invalid() { throw ClaudeSetupFailure(kInvalidMetadata); }
// Keeps the underlying error as it is instead of replacing it with one of the fixed texts.
[[noreturn]] void Platform(base::Error err) { throw PlatformFailure(std::move(err)); }

// An explicit option wins, then a non-empty TMPDIR, then /tmp.
std::string UserTempDir(const MacUpdateOptions& options) {
  if (!options.tempDir.empty()) return options.tempDir;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The client of both downloads: a request's silence and the whole exchange
// bounded, redirects followed only to https and at most kMaxRedirects.
base::HttpClient DownloadClient(const MacUpdateOptions& options) {
  base::HttpClientOptions o;
  // idle_timeout bounds a silent connection and timeout bounds the whole exchange, redirects
  // included.
  o.idle_timeout = options.requestTimeout;
  o.timeout = options.deadline;
  o.redirects = base::RedirectPolicy::kStandard;
  // Only the scheme is checked here; DownloadAndOpen compares the final host with the release host
  // afterwards.
  o.check_redirect = [](const std::string& next, int requestsMade) -> base::Error {
    if (requestsMade > kMaxRedirects) return base::NewError("too many redirects");
    auto u = base::ParseUrl(next);
    if (!u.ok() || u->scheme != "https") return base::NewError("redirect off https");
    return nullptr;
  };
  return base::HttpClient(std::move(o));
}

// One GET, waited for while the window keeps turning: the answer when it is
// an HTTP 200 that arrived within the deadline, else the retrieval failure.
base::HttpResponse synchronousData(
    const base::ContextPtr& ctx, const std::string& url, const MacUpdateOptions& options,
    const std::function<base::Result<base::HttpResponse>(const base::ContextPtr&, const base::HttpRequest&)>&
        perform) {
  base::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // The client's own deadline ends the exchange; this wait only guards
  // against one that would not come back.
  const auto wait = options.deadline + std::chrono::seconds(5);
  auto got =
      runBlocking(ctx, wait, [&](const base::ContextPtr& fetching) { return perform(fetching, request); });
  // No result (the wait ran out), a failed perform and any status other than 200 all become the
  // same retrieval failure; only a failed perform attaches its error as the cause.
  if (!got || !got->ok() || (*got)->status != 200) {
    ClaudeSetupFailure failure(kRetrievalFailed);
    if (got && !got->ok()) failure.cause = got->error();
    throw failure;
  }
  return std::move(**got);
}

// The expansion's PackageInfo files: does one carry version="V"?
bool PackageInfoCarries(const std::string& root, const std::string& version) {
  namespace fs = std::filesystem;
  // For version 1.2.3 the needle is version="1.2.3", matched anywhere in the text.
  const std::string needle = "version=\"" + version + "\"";
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return false;
  // An error while walking stops the search with false instead of skipping the entry.
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename() != "PackageInfo") continue;
    // Reading one byte past the limit without following links lets an oversize file show as size >
    // limit and be skipped.
    auto text = base::ReadRegularFile(it->path().string(), kPackageInfoLimit + 1, /*follow_links=*/false);
    if (!text.ok() || text->size() > kPackageInfoLimit) continue;
    bool utf8 = true;
    // The whole file must decode as UTF-8; a failed decode returns 0, which ends the loop with
    // utf8 false.
    for (size_t i = 0; i < text->size() && utf8;) {
      uint32_t cp;
      const size_t n = base::DecodeRune(*text, i, cp);
      utf8 = n > 0;
      i += n;
    }
    if (utf8 && text->find(needle) != std::string::npos) return true;
  }
  return false;
}

// A fresh folder only we can enter, made here and now or not at all.
base::Error MakePrivateFolder(const std::string& path) {
  // mkdir fails when the path already exists, so an existing folder is never reused.
  if (::mkdir(path.c_str(), 0700) != 0) return base::ErrnoError("mkdir", path, errno);
  // The umask may have taken more; never less than owner-only either way.
  if (::chmod(path.c_str(), 0700) != 0) return base::ErrnoError("chmod", path, errno);
  return nullptr;
}

// Tool output cut at the bound without breaking a character at the cut.
std::string DecodeToolOutput(std::string bytes) {
  // Output shorter than the limit is only checked, never cut.
  if (bytes.size() >= kToolOutputLimit) {
    bytes.resize(kToolOutputLimit);
    // Back to the start of the last sequence; drop it when it is incomplete.
    size_t start = bytes.size();
    // Walks back over continuation bytes (10xxxxxx), at most four, to the lead byte of the last
    // sequence.
    for (int k = 0; k < 4 && start > 0; ++k) {
      --start;
      if ((static_cast<unsigned char>(bytes[start]) & 0xC0) != 0x80) break;
    }
    uint32_t cp;
    if (start < bytes.size() && base::DecodeRune(bytes, start, cp) == 0) {
      const unsigned char lead = static_cast<unsigned char>(bytes[start]);
      // Example: the cut leaves lead byte 0xE2 and one continuation byte at the end; want is 3,
      // start + 3 passes the size by one, so both bytes are dropped.
      const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (start + want > bytes.size()) bytes.resize(start);
    }
  }
  // Any invalid sequence left anywhere empties the whole output, so a search in it, such as the
  // signer check, finds nothing.
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp;
    const size_t n = base::DecodeRune(bytes, i, cp);
    if (n == 0) return "";
    i += n;
  }
  return bytes;
}

// The package's SHA-256, read from the file a piece at a time.
std::string FileDigest(const std::string& path) {
  // O_NOFOLLOW refuses a symlink in the last path component.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) Platform(base::ErrnoError("open", path, errno));
  base::Sha256 hash;
  // Reads 1 MiB at a time, so a package of any size is hashed in bounded memory.
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Platform(base::ErrnoError("read", path, errno));
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
  }
  return hash.Digest();
}

// The download step inside the workspace.
void DownloadAndOpen(const base::ContextPtr& ctx, window::Backend& backend, const std::string& workspace,
                     const MacRelease& release, const MacUpdateOptions& options) {
  // Uses the same file name that parseMacRelease requires at the end of the URL.
  const std::string packagePath = base::JoinPath(workspace, "Olvenray-Device-Agent-" + release.version + ".pkg");
  // Written under a name of its own and renamed whole once it is all there.
  const std::string partPath = packagePath + ".download";
  // O_EXCL fails on any existing file with this name instead of writing into it.
  base::UniqueFd fd(::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) Platform(base::ErrnoError("open", partPath, errno));
  base::Sha256 hash;
  const base::HttpClient client = DownloadClient(options);
  const base::HttpResponse answer = synchronousData(
      ctx, release.url, options, [&](const base::ContextPtr& fetching, const base::HttpRequest& request) {
        // Writes at most packageBound bytes and expects status 200. Each piece also feeds the
        // hash, so verifyPackage gets the digest without reading the file again.
        return client.StreamToFile(fetching, request, fd.get(), options.packageBound, 200,
                                   [&](std::string_view piece) { hash.Update(piece); });
      });
  auto finalURL = base::ParseUrl(answer.url);
  auto releaseURL = base::ParseUrl(release.url);
  // Redirects may pass through https hosts, but the last URL must be on the same host as the
  // release URL.
  if (!finalURL.ok() || !releaseURL.ok() || finalURL->host != releaseURL->host) throw ClaudeSetupFailure(kRedirected);
  // Flushed and closed before the rename, so the final name only ever names a complete download.
  if (::fsync(fd.get()) != 0) Platform(base::ErrnoError("fsync", partPath, errno));
  fd.reset();
  if (::rename(partPath.c_str(), packagePath.c_str()) != 0) Platform(base::ErrnoError("rename", partPath, errno));

  // Any failure here throws before the marker is written or the installer opened, and
  // installerWorkspace then removes the workspace.
  verifyPackage(packagePath, release, options, hash.Digest());

  // An empty default path makes writeUpdateMarker return an error, which is thrown here.
  const std::string marker = options.markerPath.empty() ? updateMarkerPath() : options.markerPath;
  if (base::Error err = writeUpdateMarker(marker, release.version)) Platform(err);
  // A false result from OpenFile becomes the user-visible failure rather than a platform error.
  if (!backend.OpenFile(packagePath)) throw ClaudeSetupFailure(kInstallerNotOpened);
}

}  // namespace

// The only hosts parseMacRelease accepts in a package URL.
const std::vector<std::string>& macReleaseHosts() {
  static const std::vector<std::string> hosts = {OLVENRAY_RELEASE_DOWNLOAD_HOST, OLVENRAY_RELEASE_STORAGE_HOST};
  return hosts;
}

const std::string& installerSigningIdentity() {
  static const std::string identity = OLVENRAY_INSTALLER_SIGNING_IDENTITY;
  return identity;
}

MacRelease fetchMacRelease(const base::ContextPtr& ctx, const MacUpdateOptions& options) {
  const base::HttpClient client = DownloadClient(options);
  // The metadata reply is read with the same bound that parseMacRelease enforces.
  const base::HttpResponse answer =
      synchronousData(ctx, base::ServiceBaseURL() + "/downloads/device-agent/mac/release.json", options,
                      [&](const base::ContextPtr& fetching, const base::HttpRequest& request) {
                        // One byte past the bound is enough to refuse it.
                        return client.Do(fetching, request, kMetadataLimit);
                      });
  // An empty response URL becomes nullopt, which parseMacRelease always refuses.
  return parseMacRelease(answer.body, answer.url.empty() ? std::nullopt : std::optional<std::string>(answer.url));
}

MacRelease parseMacRelease(const std::string& body, const std::optional<std::string>& responseURL) {
  // The reply must come from the service host itself, after any redirects.
  if (!responseURL) Invalid();
  auto from = base::ParseUrl(*responseURL);
  if (!from.ok() || from->host != base::ServiceHost()) Invalid();
  if (body.size() >= kMetadataLimit) Invalid();
  // The JSON reader's own error is thrown as a platform failure, not as the invalid-metadata text.
  auto parsed = base::json::ParseExact(body, base::json::BadUTF8::kRefuse);
  if (!parsed.ok()) Platform(parsed.error());  // the reader's own error
  const base::json::Value& v = *parsed;
  if (!v.is_object()) Invalid();
  // Yields a value only for a member that is a string; a missing or non-string member gives
  // nullopt.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const std::string* s = base::json::StringMember(v, key);
    if (s == nullptr) return std::nullopt;
    return *s;
  };
  MacRelease r;
  auto version = text("version");
  if (!version || !isThreeNumberVersion(*version)) Invalid();
  auto checksum = text("sha256");
  // Exactly 64 lowercase hex characters.
  if (!checksum || !base::IsLowerHex(*checksum, 64)) Invalid();
  auto url = text("url");
  if (!url) Invalid();
  auto u = base::ParseUrl(*url);
  if (!u.ok() || u->scheme != "https") Invalid();
  const auto& hosts = macReleaseHosts();
  // An empty host or one outside the release list is refused.
  if (u->host.empty() || std::find(hosts.begin(), hosts.end(), u->host) == hosts.end()) Invalid();
  // The parser drops an empty "?" or "#"; the text still has it.
  if (!u->user.empty() || !u->password.empty() || !u->port.empty() || !u->query.empty() || !u->fragment.empty() ||
      url->find_first_of("?#") != std::string::npos || url->find('@') != std::string::npos) {
    Invalid();
  }
  // Nothing but scheme, host and path, each exactly as written: the parser
  // lowers case and removes dot segments, so the text itself is compared.
  if (*url != "https://" + u->host + "/releases/mac/" + *version + "/" + *checksum + "/Olvenray-Device-Agent-" +
                  *version + ".pkg") {
    Invalid();
  }
  auto policy = text("update_policy");
  // Only these two policy words are accepted.
  if (!policy || (*policy != "optional" && *policy != "required")) Invalid();
  auto reason = text("update_reason");
  if (!reason || reason->empty()) Invalid();
  // Fields are set only after every check, so no partly filled release is returned.
  r.version = *version;
  r.checksum = *checksum;
  r.url = *url;
  r.policy = *policy;
  r.reason = *reason;
  return r;
}

// Returns -1, 0 or 1. Runs of digits compare by value and other bytes compare as unsigned bytes.
// Example: "1.10.0" against "1.9.0" meets runs 10 and 9; the longer run wins, so the result is 1.
int compareVersionText(const std::string& a, const std::string& b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros do not count; then the longer run is the larger value.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      const size_t il = ie - is, jl = je - js;
      if (il != jl) return il < jl ? -1 : 1;
      if (int c = a.compare(is, il, b, js, jl); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    // A digit against a non-digit is also settled here, byte by byte.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // When one text is a prefix of the other, the longer is greater: "1.2" against "1.2.0" gives -1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool updateAvailable(const std::optional<std::string>& installed, const MacRelease& release) {
  // With no installed version, any release above 0.0.0 counts as available.
  return compareVersionText(installed.value_or("0.0.0"), release.version) < 0;
}

bool updateAvailable(const MacRelease& release) {
  // The installed version is the main bundle's short version string.
  return updateAvailable(bundle::Bundle::Main().ShortVersion(), release);
}

void installerWorkspace(const std::string& tempDir, const std::function<void(const std::string& workspace)>& step) {
  // The parent folder is created with 0700 when it is missing; a new UUID-named private folder
  // sits inside it.
  if (base::Error err = base::MkdirAll(tempDir, 0700)) Platform(err);
  auto uuid = base::NewUUID(/*upper=*/true);
  if (!uuid.ok()) Platform(uuid.error());
  const std::string workspace = base::JoinPath(tempDir, "olvenray-update-" + *uuid);
  if (base::Error err = MakePrivateFolder(workspace)) Platform(err);
  // The workspace is removed only on failure; on success it still holds the package handed to the
  // installer.
  try {
    step(workspace);
  } catch (...) {
    removeTemporaryItem(workspace);
    throw;
  }
}

void verifyPackage(const std::string& packagePath, const MacRelease& release, const MacUpdateOptions& options,
                   const std::optional<std::string>& digest) {
  // The digest gathered during download is used when given; otherwise the file is read again.
  const std::string sum = digest ? *digest : FileDigest(packagePath);
  // The raw digest is turned into hex and compared with the lowercase checksum from the metadata.
  if (sha256HexString(sum) != release.checksum) throw ClaudeSetupFailure(kChecksum);

  // The signer is confirmed only by finding the identity in pkgutil's output; output that
  // DecodeToolOutput emptied fails here.
  const std::string signature =
      runUpdateCheck(platform::installer::PkgutilPath(), {"--check-signature", packagePath}, options.toolLimit);
  if (signature.find(installerSigningIdentity()) == std::string::npos) throw ClaudeSetupFailure(kNotSigned);
  // For spctl and the stapler check, a zero exit status is all that is required.
  runUpdateCheck(platform::installer::SpctlPath(), {"-a", "-vv", "-t", "install", packagePath}, options.toolLimit);
  runUpdateCheck(platform::installer::XcrunPath(), {"stapler", "validate", packagePath}, options.toolLimit);

  // The expansion folder is ours alone and made fresh; pkgutil makes its
  // destination inside it, as it will not expand into a folder that exists.
  auto uuid = base::NewUUID(/*upper=*/true);
  if (!uuid.ok()) Platform(uuid.error());
  // Placed next to the package, inside the private workspace.
  const std::string expansion = base::JoinPath(base::Dirname(packagePath), *uuid);
  if (base::Error err = MakePrivateFolder(expansion)) Platform(err);
  bool carries = false;
  try {
    // pkgutil creates the "package" subfolder itself, which is why it must not exist beforehand.
    runUpdateCheck(platform::installer::PkgutilPath(),
                   {"--expand-full", packagePath, base::JoinPath(expansion, "package")}, options.toolLimit);
    carries = PackageInfoCarries(expansion, release.version);
  } catch (...) {
    removeTemporaryItem(expansion);
    throw;
  }
  // The expansion is removed on both paths before the version result is acted on.
  removeTemporaryItem(expansion);
  if (!carries) throw ClaudeSetupFailure(kVersionMismatch);
}

std::string runUpdateCheck(const std::string& tool, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  // Stderr is merged into stdout, capture is capped at kToolOutputLimit, and the run is bounded by
  // limit.
  ChildRun run;
  run.program.path = tool;
  run.program.args = args;
  run.mergeError = true;
  run.outputLimit = kToolOutputLimit;
  run.limit = limit;
  auto ran = runChild(run);
  if (!ran.ok()) Platform(ran.error());
  // A process that cannot be started is a platform failure; one that is killed or exits nonzero is
  // a verification failure.
  if (ran->killed || ran->exitCode != 0) throw ClaudeSetupFailure(kVerificationFailed);
  return DecodeToolOutput(std::move(ran->out));
}

std::string updateMarkerPath() {
  auto state = agentStatePath();
  // An empty path when the agent state location is unavailable.
  return state.ok() ? product::PendingUpdateVersionPath(*state) : std::string();
}

base::Error writeUpdateMarker(const std::string& markerPath, const std::string& version) {
  if (markerPath.empty()) return base::NewError("no home folder for the update marker");
  if (base::Error err = base::MkdirAll(base::Dirname(markerPath), 0700)) return err;
  // The marker holds only the version text, replaced atomically with mode 0644.
  return base::WriteFileAtomic(markerPath, version, 0644);
}

// Exactly one alert is shown. A ClaudeSetupFailure shows its own message, and any other exception
// shows the generic text.
void runMacUpdate(window::Backend& backend, const MacRelease& release, const MacUpdateOptions& options) {
  window::AlertSpec alert;
  alert.buttons = {"OK"};
  try {
    installerWorkspace(UserTempDir(options), [&](const std::string& workspace) {
      // A modal flow: nothing ends it but its own limits.
      DownloadAndOpen(base::Context::Background(), backend, workspace, release, options);
    });
    alert.message = "Verified update ready";
    alert.informative =
        "Complete the macOS Installer authorization. Reopen Olvenray Device Agent afterward; it will retain this "
        "Mac\u2019s registration and approved plan, restart the background service, and report the new version "
        "to Connections.";
    alert.style = window::AlertStyle::kInformational;
  } catch (const ClaudeSetupFailure& failure) {
    alert.message = "Update could not continue";
    alert.informative = failure.message;
  } catch (...) {
    alert.message = "Update could not continue";
    alert.informative = kNoInstallerOpened;
  }
  backend.RunAlert(alert);
}

void runMacUpdate(const MacRelease& release) {
  window::Backend* backend = window::Current();
  // Without a window backend nothing runs and no alert appears.
  if (backend == nullptr) return;
  runMacUpdate(*backend, release, MacUpdateOptions{});
}

}  // namespace setupapp
