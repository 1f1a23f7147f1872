/*
 * Downloads approved model files from the model hub into a directory. FetchModel checks that the
 * manifest matches the approved digest and that the source is the hub over https, then fetches
 * each file and verifies the whole manifest. fetchModelFile works in a locked partial file beside
 * the directory and resumes it with a Range request. It hashes the kept prefix and the new bytes
 * in one pass and caps the body one byte past the approved size. Only when size and SHA-256 both
 * match is the file made read-only and renamed into place. Each call resets this thread's
 * diagnostics.
 */
#include "adapters/model_fetch.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/files.h"
#include "adapters/hashing_writer.h"

namespace adapters {
namespace {

// Compared by identity below: reaching the limit is not itself a copy failure, and the size check
// decides.
const base::Error ErrBodyLimit = base::NewError("artifact body limit reached");
// Returned from on_head to abort the transfer; the real reason is kept in head_err, which is
// returned first.
const base::Error ErrHeadRefused = base::NewError("artifact answer refused");

// Per thread and reset by every fetchModelFile, so it describes the last file fetched on the
// calling thread.
thread_local FetchDiagnostics last_diagnostics;

base::Error Msg(const char* text) { return base::NewError(text); }

// Open partial file; the lock (flock) goes with the descriptor, so closing
// releases it.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  }
};

// Authority of an absolute URL as written (user info and port included).
std::string RawAuthority(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos) return "";
  auto start = p + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool ValidSource(const std::string& source) {
  auto u = base::ParseUrl(source);
  if (!u.ok()) return false;
  // The authority as written must equal the host alone, which rules out user info and an explicit
  // port; '?' and '#' are refused anywhere in the string.
  return strcasecmp(u->scheme.c_str(), "https") == 0 && RawAuthority(source) == ModelHubHost() &&
         u->host == ModelHubHost() && u->port.empty() && u->user.empty() && u->password.empty() &&
         u->query.empty() && u->fragment.empty() && source.find_first_of("?#") == std::string::npos;
}

}  // namespace

const char* ModelHubHost() { return OLVENRAY_MODEL_HUB_HOST; }
const char* ModelHubDownloadDomain() { return OLVENRAY_MODEL_HUB_DOWNLOAD_DOMAIN; }

const FetchDiagnostics& lastFetchDiagnostics() { return last_diagnostics; }

DownloadPolicy artifactDownloadPolicy() {
  DownloadPolicy p;
  p.timeout = std::chrono::minutes(20);
  p.max_requests = 6;
  p.allow_host = [](const std::string& host) {
    const std::string domain = std::string(".") + ModelHubDownloadDomain();
    // Accepts the hub host exactly, or a name ending in "." plus the download domain with at least
    // one character before it; the bare domain is refused.
    return host == ModelHubHost() ||
           (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0);
  };
  p.refusal = Msg("unapproved artifact redirect");
  return p;
}

base::Error fetchModelFile(const base::ContextPtr& ctx, const DownloadPolicy& policy, const std::string& dir,
                           const std::string& source, const ModelFile& file) {
  last_diagnostics = {};
  const int64_t N = file.Size;
  // Only a bare file name is accepted: "dir/model.gguf" is refused.
  if (base::Basename(file.Path) != file.Path) return Msg("nested model downloads are not qualified");

  const std::string final_path = dir + "/" + file.Path;
  struct stat st;
  if (::lstat(final_path.c_str(), &st) == 0) {
    // An existing file is judged by the closing verification only.
    if (S_ISREG(st.st_mode)) return nullptr;
    // A non-regular entry at the path, such as a directory or symlink, is refused.
    return Msg("invalid model artifact");
  } else if (errno != ENOENT) {
    return base::ErrnoError("lstat", final_path, errno);
  }

  // The partial sits beside dir and is named by the expected SHA-256: dir "/m" gives "/m.partial-"
  // followed by the hash.
  const std::string partial = dir + ".partial-" + file.SHA256;
  OpenFile f;
  // O_NOFOLLOW refuses a symlink in place of the partial.
  f.fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (f.fd < 0) return Msg("artifact preparation unavailable");
  // The lock does not block, so a second preparation of the same file fails at once instead of
  // waiting.
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Msg("artifact preparation already running");
    return base::ErrnoError("flock", partial, errno);
  }
  // A partial larger than the approved size cannot be a prefix, so it is refused.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > N) return Msg("invalid partial artifact");
  int64_t O = st.st_size;

  // The content is hashed once: a resumed prefix from disk, the rest as it
  // is written. With nothing to transfer the whole partial is read instead.
  bool hashed_while_writing = false;
  std::string digest;
  int64_t total = O;
  if (O < N) {
    hashed_while_writing = true;
    base::Headers headers;
    // Example: 100 bytes kept asks for "bytes=100-".
    if (O > 0) headers.emplace_back("Range", "bytes=" + std::to_string(O) + "-");
    const std::string url = source + "/" + escapePathSegment(file.Path);

    base::Sha256 hasher;
    bool prefix_ok = true;
    base::Error head_err;
    int64_t received = 0;  // body bytes taken, at most N - O + 1
    // Created once the head has fixed where the body goes.
    std::unique_ptr<HashingWriter> writer;

    base::BodySink sink;
    sink.on_head = [&](const base::HttpResponse& head) -> base::Error {
      // A 200 means the whole file comes again: the partial is emptied and O reset to 0.
      if (head.status == 200) {
        if (::ftruncate(f.fd, 0) != 0) {
          head_err = base::ErrnoError("truncate", partial, errno);
          return ErrHeadRefused;
        }
        O = 0;
      } else if (head.status == 206) {
        // Example: O 100 and N 1000 require exactly "bytes 100-999/1000".
        const std::string want =
            "bytes " + std::to_string(O) + "-" + std::to_string(N - 1) + "/" + std::to_string(N);
        if (head.Header("Content-Range").value_or("") != want) {
          head_err = Msg("invalid artifact resume range");
          return ErrHeadRefused;
        }
        if (O > 0) {
          // The kept prefix is read once, into the running hash.
          if (::lseek(f.fd, 0, SEEK_SET) == 0) {
            auto got = hashInto(f.fd, partial, O, false, hasher);
            // A short or failed read leaves prefix_ok false; the digest is then cleared, so
            // verification fails.
            prefix_ok = got.ok() && *got == O;
          } else {
            prefix_ok = false;
          }
        }
      } else {
        head_err = Msg("model download unavailable");
        return ErrHeadRefused;
      }
      // The writer starts at offset O and feeds the same hasher.
      writer = std::make_unique<HashingWriter>(f.fd, partial, O, &hasher, HashingWriter::Cache::kBypass);
      return nullptr;
    };
    sink.on_data = [&](const char* data, size_t len) -> base::Error {
      // At most N - O + 1 bytes are taken; written without the + 1 so that
      // the largest size cannot overflow.
      bool at_limit = false;
      // Example: N 1000, O 0, 990 received and a 50-byte chunk: left is 10, 11 bytes are written,
      // and ErrBodyLimit ends the transfer; total 1001 is then refused as oversize.
      const int64_t left = N - O - received;
      // A negative left means the extra byte was already taken.
      if (left < 0) return ErrBodyLimit;
      if (static_cast<uint64_t>(len) > static_cast<uint64_t>(left)) {
        len = static_cast<size_t>(left) + 1;
        at_limit = true;
      }
      received += static_cast<int64_t>(len);
      if (auto e = writer->Write(data, len)) return e;
      return at_limit ? ErrBodyLimit : nullptr;
    };

    DownloadResult res = Download(ctx, policy, url, headers, sink);
    last_diagnostics.request_err = res.err;
    last_diagnostics.requests = res.requests;
    // A refused head outranks the transfer's own error.
    if (head_err) return head_err;
    if (!res.head || !writer) return Msg("model download unavailable");

    base::Error write_err = writer->Finish();
    bool copy_failed = (res.err && res.err != ErrBodyLimit) || write_err;
    bool flush_failed = ::fsync(f.fd) != 0;
    total = O + writer->written();
    if (total > N) {
      (void)::ftruncate(f.fd, 0);
      return Msg("artifact exceeds approved size");
    }
    // A short or failed transfer keeps the partial, so the next call resumes from its length.
    if (copy_failed || flush_failed || total < N) return Msg("artifact preparation interrupted; resume is available");
    if (!prefix_ok) {
      digest.clear();
    } else {
      digest = hasher.HexDigest();
    }
  }

  // Reached only when the partial already held N bytes; it is hashed whole, reading at most N + 1
  // bytes.
  if (!hashed_while_writing) {
    if (::lseek(f.fd, 0, SEEK_SET) != 0) return base::ErrnoError("seek", partial, errno);
    auto h = hashFile(f.fd, partial, N + 1, false);
    if (h.ok()) {
      total = h->count;
      digest = h->hex;
    } else {
      digest.clear();
    }
  }
  // A size or hash mismatch empties the partial, so the next attempt starts from zero.
  if (total != N || digest != file.SHA256) {
    (void)::ftruncate(f.fd, 0);
    return Msg("downloaded artifact failed verification");
  }
  // Made read-only before the rename, so the final file never appears writable.
  if (::fchmod(f.fd, 0400) != 0) return base::ErrnoError("chmod", partial, errno);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return base::ErrnoError("rename", final_path, errno);
  return nullptr;
}

base::Error FetchModel(const base::ContextPtr& ctx, const std::string& dir, const std::string& source,
                       const ModelManifest& manifest, const std::string& approved) {
  auto digest = manifest.Digest();
  // The manifest's own digest must equal the approved one before anything is fetched.
  if (!digest.ok() || *digest != approved) return Msg("unapproved artifact manifest");
  if (!ValidSource(source)) return Msg("invalid artifact publisher");
  if (auto e = base::MkdirAll(dir, 0700)) return e;
  struct stat st;
  // lstat, so a symlink in place of the directory is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Msg("invalid artifact directory");
  const DownloadPolicy policy = artifactDownloadPolicy();
  for (const auto& f : manifest.Files) {
    // Files are fetched in manifest order, and the first error stops the rest.
    if (auto e = fetchModelFile(ctx, policy, dir, source, f)) return e;
  }
  // The closing verification also covers files that were already present and skipped by
  // fetchModelFile.
  return manifest.Verify(dir, approved);
}

}  // namespace adapters
