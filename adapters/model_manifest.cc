/*
 * Validates model manifests, computes their digest, decodes them from JSON and checks a directory
 * against them. Digest sorts a copy by unsigned byte order, checks each entry against the one
 * before it and hashes canonicalManifestText of the sorted list. Verify requires that digest to
 * equal the approved one before it touches the disk. It then walks the directory in byte order
 * through Walker, which refuses links and undeclared names and hashes each file with hashFile.
 * hashInto overlaps disk and hash work: a task fills a BufferRing while the calling thread hashes
 * what was published.
 */
#include "adapters/model_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "adapters/buffer_ring.h"
#include "base/fd.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/tasks.h"
#include "platform/system/system.h"

namespace adapters {
namespace {

const base::Error ErrInvalidManifest = base::NewError("invalid model manifest");
const base::Error ErrInvalidEntry = base::NewError("invalid model manifest entry");

// Digest rejects a manifest with more entries than this, which bounds the sort, the canonical text
// and the table that Verify builds.
constexpr size_t kMaxEntries = 10000;

// Compares as unsigned bytes, so the order does not depend on whether char is signed: the UTF-8
// lead byte 0xC3 of "é" sorts after "z" (0x7A) on every platform.
bool ByteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Accepts upper and lower case, and canonicalManifestText keeps the case as given, so the same
// hash spelled "AB…" and "ab…" yields two different manifest digests.
bool IsHex32(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Only called on entries sorted by ByteLess, with prev as the entry just before; equal paths are
// then adjacent, so comparing with prev alone catches every duplicate. Rejects paths that
// CleanPath would rewrite, absolute paths, backslashes, paths that climb out through "..", and
// negative sizes.
bool ValidEntry(const ModelFile& f, const ModelFile* prev) {
  const std::string& p = f.Path;
  if (p.empty()) return false;
  if (base::CleanPath(p) != p) return false;
  if (p[0] == '/') return false;
  if (p.find('\\') != std::string::npos) return false;
  if (p == ".." || p.rfind("../", 0) == 0) return false;
  if (prev != nullptr && prev->Path == p) return false;
  if (f.Size < 0) return false;
  return IsHex32(f.SHA256);
}

using Fd = base::UniqueFd;

// table maps each declared relative path to its entry; verified counts declared files found
// intact, each at most once because directory names are unique.
struct Walker {
  const std::map<std::string, const ModelFile*>& table;
  const std::string& root;
  size_t verified = 0;

  // Walks dir (relative path rel, "" for the root) in lexical order.
  base::Error WalkDir(const std::string& dir, const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::ErrnoError("open", dir, errno);
    std::vector<std::pair<std::string, unsigned char>> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call
    // and read afterwards to tell the two apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n, e->d_type);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::ErrnoError("readdirent", dir, err);
    // Sorting fixes the visiting order, so the same tree always reports the same first error.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return ByteLess(a.first, b.first); });
    for (const auto& [name, dtype] : names) {
      std::string path = dir + "/" + name;
      std::string relpath = rel.empty() ? name : rel + "/" + name;
      unsigned char type = dtype;
      // Some file systems leave d_type unknown; lstat, not stat, keeps a link visible as a link.
      // Anything else not a directory goes to File, whose fstat refuses non-regular files.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return base::ErrnoError("lstat", path, errno);
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      // Any link fails the whole check, even one under an undeclared name.
      if (type == DT_LNK) return base::NewError("model symlinks are forbidden");
      if (type == DT_DIR) {
        if (auto e = WalkDir(path, relpath)) return e;
        continue;
      }
      if (auto e = File(path, relpath)) return e;
    }
    return nullptr;
  }

  base::Error File(const std::string& path, const std::string& rel) {
    auto it = table.find(rel);
    if (it == table.end()) return base::NewError("undeclared model file");
    const ModelFile& want = *it->second;
    // Non-blocking so that a FIFO under a declared name cannot hang the
    // check; links were refused above and are not followed here either.
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.get() < 0) return base::ErrnoError("open", path, errno);
    if (auto e = configureVerificationRead(f.get())) return e;
    struct stat st;
    // The size is checked before hashing, so a file of the wrong length costs no read.
    if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != want.Size) {
      return base::NewError("model file size or type differs");
    }
    // The limit is one byte above the declared size: a file that grew after fstat, say from 10 to
    // 11 bytes, yields count 11 and fails instead of passing on its first 10 bytes.
    auto h = hashFile(f.get(), path, want.Size + 1, true);
    if (!h.ok() || h->count != want.Size || h->hex != want.SHA256) {
      return base::NewError("model artifact digest differs");
    }
    ++verified;
    return nullptr;
  }
};

}  // namespace

// Expects entries already sorted; emits fixed key order with no white space, e.g.
// {"files":[{"path":"a","sha256":"…","size":3}]}.
std::string canonicalManifestText(const std::vector<ModelFile>& sorted) {
  std::string out = "{\"files\":[";
  bool first = true;
  for (const auto& f : sorted) {
    if (!first) out += ',';
    first = false;
    // {"path","sha256","size"} in field order; strings and an integer only.
    out += "{\"path\":";
    base::json::AppendString(out, f.Path);
    out += ",\"sha256\":";
    base::json::AppendString(out, f.SHA256);
    out += ",\"size\":" + std::to_string(f.Size) + "}";
  }
  out += "]}";
  return out;
}

base::Result<std::string> ModelManifest::Digest() const {
  if (Files.empty() || Files.size() > kMaxEntries) return ErrInvalidManifest;
  // A sorted copy leaves Files in the plan's order; the digest is the same for any ordering of the
  // same entries.
  std::vector<ModelFile> sorted = Files;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ModelFile& a, const ModelFile& b) { return ByteLess(a.Path, b.Path); });
  const ModelFile* prev = nullptr;
  for (const auto& f : sorted) {
    if (!ValidEntry(f, prev)) return ErrInvalidEntry;
    prev = &f;
  }
  return "sha256:" + base::Sha256Hex(canonicalManifestText(sorted));
}

base::Error ModelManifest::Verify(const std::string& dir, const std::string& approved) const {
  auto digest = Digest();
  if (!digest.ok() || *digest != approved) return base::NewError("model manifest differs from approval");
  struct stat st;
  // lstat refuses a link as the root too, and the digest check above runs first so a wrong
  // manifest never reads the disk.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::NewError("invalid model directory");
  std::map<std::string, const ModelFile*> table;
  // Digest has already rejected duplicate paths, so the table holds exactly Files.size() entries.
  for (const auto& f : Files) table[f.Path] = &f;
  Walker w{table, dir};
  if (auto e = w.WalkDir(dir, "")) return e;
  // Every file found was declared and counted once, so a lower count means a declared file is
  // absent.
  if (w.verified != Files.size()) return base::NewError("model artifacts missing");
  return nullptr;
}

base::Result<ModelManifest> DecodeModelManifest(const base::json::Value& v) {
  const auto bad = [] { return base::NewError("model manifest does not decode"); };
  if (!v.is_object()) return bad();
  ModelManifest m;
  auto it = v.find("files");
  // A missing or null "files" decodes to an empty manifest, which Digest later rejects.
  if (it == v.end() || it->is_null()) return m;
  if (!it->is_array()) return bad();
  for (const auto& e : *it) {
    if (!e.is_object()) return bad();
    ModelFile f;
    if (!base::json::GetString(e, "path", f.Path) || !base::json::GetString(e, "sha256", f.SHA256) ||
        !base::json::GetInt(e, "size", f.Size)) {
      return bad();
    }
    m.Files.push_back(std::move(f));
  }
  return m;
}

base::Error configureVerificationRead(int fd) { return platform::DisableFileCache(fd); }

base::Result<int64_t> hashInto(int fd, const std::string& name, int64_t limit, bool drop_cache,
                               base::Sha256& hasher) {
  // A task reads ahead into a few buffers while this thread hashes, so the
  // disk and the hash work at once.
  constexpr size_t kChunk = 4 << 20;
  BufferRing ring(4, kChunk, 1);
  base::Error read_err;
  // Reading a local file ends on its own; no caller's context is needed.
  base::TaskGroup reader(base::Context::Background());
  // The reader task publishes filled buffers; the loop below consumes them in order on this
  // thread.
  reader.Go([&](const base::ContextPtr&) -> base::Error {
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    constexpr int64_t kBlock = platform::kUncachedAlignment;
    int64_t got = 0;
    bool cached = false;
    while (got < limit) {
      char* buf = ring.Acquire();  // the same buffer again until published
      if (buf == nullptr) break;
      // Whole blocks, as a read that bypasses the cache must be; bytes past
      // the limit (less than a block) are read but not counted.
      const int64_t left = limit - got;
      // Uncached reads must be whole blocks: with 11 bytes left it asks for one whole block, and
      // only the first 11 bytes are counted below.
      const int64_t want = left >= static_cast<int64_t>(kChunk) ? kChunk : (left + kBlock - 1) / kBlock * kBlock;
      const ssize_t n = ::read(fd, buf, static_cast<size_t>(want));
      const int read_errno = errno;
      // The buffer was not published, so Acquire hands back the same one for the retry.
      if (n < 0 && read_errno == EINTR) continue;
      // The fallback to cached reads is tried once; cached keeps a second EINVAL from looping.
      if (n < 0 && read_errno == EINVAL && !cached) {
        // Refused uncached (an unaligned start): read through the cache.
        cached = true;
        if (!platform::SetFileCacheBypass(fd, false)) continue;
      }
      if (n < 0) {
        read_err = base::ErrnoError("read", name, read_errno);
        break;
      }
      if (n == 0) break;
      // Dropping needs the absolute offset, so it is skipped when the start position could not be
      // read.
      if (drop_cache && start >= 0) platform::DropCachedRange(fd, start + got, n);
      const int64_t counted = std::min<int64_t>(n, left);
      got += counted;
      ring.Publish(static_cast<size_t>(counted));
    }
    // Closed on every exit path, so the hashing loop below ends even after a read error.
    ring.Close();
    return nullptr;
  });
  int64_t count = 0;
  for (std::string_view b; !(b = ring.Next(0)).empty(); ring.Release(0)) {
    hasher.Update(b.data(), b.size());
    count += static_cast<int64_t>(b.size());
  }
  (void)reader.Wait();  // a read error is kept in read_err
  if (read_err) return read_err;
  return count;
}

base::Result<HashedRead> hashFile(int fd, const std::string& name, int64_t limit, bool drop_cache) {
  base::Sha256 h;
  auto count = hashInto(fd, name, limit, drop_cache, h);
  if (!count.ok()) return count.error();
  HashedRead out;
  out.count = *count;
  out.hex = h.HexDigest();
  return out;
}

}  // namespace adapters
