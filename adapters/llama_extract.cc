/*
 * Unpacks the pinned runtime's gzip tar archive into a new directory, admitting only flat members
 * that a model manifest declares. extractLlamaRuntime walks the archive through one ArchiveReader,
 * writes each regular member with ExtractRegular and records each symbolic link without creating
 * it. After the walk, each link is resolved through the other links and becomes a CopyFile of its
 * final regular target. Manifest.Verify on the finished directory gives the result, and on any
 * failure the partly written directory is not removed here.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "adapters/llama_install.h"
#include "base/fd.h"
#include "base/files.h"

namespace adapters {
namespace {

base::Error Msg(const char* text) { return base::NewError(text); }

std::string TopDirectory() { return std::string("llama-") + kLlamaBuild + "/"; }

using Fd = base::UniqueFd;

// Owns the one libarchive read handle used for a whole extraction; Err turns its last error text
// into a base::Error.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
  base::Error Err() const {
    const char* s = archive_error_string(a);
    return base::NewError(std::string("runtime archive: ") + (s ? s : "read failed"));
  }
};

// Copies exactly `size` bytes of the current member into a new file.
base::Error ExtractRegular(ArchiveReader& r, const std::string& path, int64_t size) {
  // O_EXCL with O_NOFOLLOW refuses an existing file or link at this path rather than overwriting
  // or following it.
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return base::ErrnoError("open", path, errno);
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t done = 0;
  base::Error err;
  while (done < size) {
    // Asks for at most 1 MiB and never more than remains, so reading stops exactly at size.
    size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, size - done));
    la_ssize_t n = archive_read_data(r.a, buf.get(), want);
    if (n < 0) {
      err = r.Err();
      break;
    }
    // A zero read before size bytes means the member holds fewer bytes than its header and the
    // manifest declare.
    if (n == 0) {
      err = base::NewError("runtime archive: unexpected end of member");
      break;
    }
    if ((err = base::WriteAll(out.get(), std::string_view(buf.get(), static_cast<size_t>(n)), path))) break;
    done += n;
  }
  // Closed explicitly so a close failure is reported, but never in place of an earlier error.
  int fd = out.release();
  if (::close(fd) != 0 && !err) err = base::ErrnoError("close", path, errno);
  return err;
}

// Copies a whole extracted file into a new one; link members become independent regular files this
// way.
base::Error CopyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return base::ErrnoError("open", from, errno);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return base::ErrnoError("open", to, errno);
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", from, errno);
    }
    if (n == 0) break;
    if (auto e = base::WriteAll(out.get(), std::string_view(buf.get(), static_cast<size_t>(n)), to)) return e;
  }
  int fd = out.release();
  if (::close(fd) != 0) return base::ErrnoError("close", to, errno);
  return nullptr;
}

}  // namespace

// dest must not exist, because mkdir below fails otherwise; the manifest digest is computed first
// so an unusable manifest fails before the archive is read.
base::Error extractLlamaRuntime(int archive_fd, const std::string& dest, const ModelManifest& manifest) {
  auto own_digest = manifest.Digest();
  if (!own_digest.ok()) return own_digest.error();

  ArchiveReader r;
  archive_read_support_filter_gzip(r.a);
  archive_read_support_format_tar(r.a);
  // Reading starts at the descriptor's current offset, so the caller has to rewind it first.
  if (archive_read_open_fd(r.a, archive_fd, 1 << 16) != ARCHIVE_OK) return r.Err();
  // Only a gzip stream is an archive of the release; the filter is chosen
  // on opening, so this is known before anything is created.
  if (archive_filter_code(r.a, 0) != ARCHIVE_FILTER_GZIP) return base::NewError("gzip: invalid header");
  if (::mkdir(dest.c_str(), 0700) != 0) return base::ErrnoError("mkdir", dest, errno);

  // declared maps manifest paths for lookup, seen rejects a second member of the same name, and
  // links holds each link name with its target until every regular file exists.
  std::map<std::string, const ModelFile*> declared;
  for (const auto& f : manifest.Files) declared[f.Path] = &f;
  std::set<std::string> seen;
  std::map<std::string, std::string> links;
  const std::string top = TopDirectory();

  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are tolerated; only errors and fatal results stop the walk.
    if (rc < ARCHIVE_WARN) return r.Err();
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const mode_t type = archive_entry_filetype(e);
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    // The top directory entry itself, "llama-b11457/" for the pinned build, is the only member
    // allowed outside the manifest.
    if (type == AE_IFDIR && !hardlink && name == top) continue;

    if (name.rfind(top, 0) != 0) return Msg("unexpected runtime archive member");
    const std::string n = name.substr(top.size());
    auto it = declared.find(n);
    // Names must be declared, unique and flat: "llama-<build>/bin/x" leaves "bin/x", which holds a
    // slash and is refused.
    if (it == declared.end() || seen.count(n) || n.find('/') != std::string::npos) {
      return Msg("unexpected runtime archive member");
    }
    seen.insert(n);
    const ModelFile& want = *it->second;

    // Hard links are refused even when their name is declared.
    if (hardlink) return Msg("invalid runtime archive member type");
    if (type == AE_IFREG) {
      // The header size must equal the manifest size before any byte is written.
      if (!archive_entry_size_is_set(e) || archive_entry_size(e) != want.Size) {
        return Msg("runtime member size differs");
      }
      if (auto err = ExtractRegular(r, dest + "/" + n, want.Size)) return err;
    } else if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      const std::string target = t ? t : "";
      auto ti = declared.find(target);
      // A link must point at a declared flat name whose manifest hash and size equal its own, so
      // the copy made later can match the link's own entry.
      if (target.find('/') != std::string::npos || ti == declared.end() || ti->second->SHA256 != want.SHA256 ||
          ti->second->Size != want.Size) {
        return Msg("invalid runtime library link");
      }
      links[n] = target;
    } else {
      return Msg("invalid runtime archive member type");
    }
  }
  // Since seen only holds declared names, equal counts mean every declared file appeared exactly
  // once.
  if (seen.size() < declared.size()) return Msg("runtime archive incomplete");

  // Follows chains through other links: with a -> b and b -> c, a becomes a copy of c, and a -> a
  // or a -> b -> a is refused; the final target is a regular member already written.
  for (const auto& [n, target] : links) {
    std::set<std::string> visited{n};
    std::string final_name = target;
    while (links.count(final_name)) {
      if (!visited.insert(final_name).second) return Msg("cyclic runtime library link");
      final_name = links.at(final_name);
    }
    if (visited.count(final_name)) return Msg("cyclic runtime library link");
    if (auto err = CopyFile(dest + "/" + final_name, dest + "/" + n)) return err;
  }
  // The extracted tree is checked against the manifest and the digest taken at the start.
  return manifest.Verify(dest, *own_digest);
}

}  // namespace adapters
