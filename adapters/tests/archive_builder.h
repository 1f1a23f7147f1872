#pragma once
// Builds tar archives member by member with libarchive's writer, so tests
// can hand the installer hostile ones.
#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace adapters_test {

struct Member {
  enum Kind { kDir, kFile, kSymlink, kHardlink, kCharDevice, kFifo };
  Kind kind = kFile;
  std::string name;
  std::string content;      // kFile
  std::string target;       // kSymlink, kHardlink
  long long header_size = -1;  // kFile: size written in the header (-1: content's)
};

inline Member Dir(const std::string& name) { return {Member::kDir, name, "", "", -1}; }
inline Member File(const std::string& name, const std::string& content) { return {Member::kFile, name, content, "", -1}; }
inline Member Symlink(const std::string& name, const std::string& target) {
  return {Member::kSymlink, name, "", target, -1};
}
inline Member Hardlink(const std::string& name, const std::string& target) {
  return {Member::kHardlink, name, "", target, -1};
}
inline Member Device(const std::string& name) { return {Member::kCharDevice, name, "", "", -1}; }
inline Member Fifo(const std::string& name) { return {Member::kFifo, name, "", "", -1}; }

// Writes the members to path as a tar archive, gzip-compressed unless gzip
// is false. Returns false on a writer error.
inline bool WriteArchive(const std::string& path, const std::vector<Member>& members, bool gzip = true) {
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return false;
  archive_entry* e = archive_entry_new();
  bool ok = true;
  for (const auto& m : members) {
    archive_entry_clear(e);
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_perm(e, 0755);
    switch (m.kind) {
      case Member::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, m.header_size >= 0 ? m.header_size : static_cast<long long>(m.content.size()));
        break;
      case Member::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.target.c_str());
        break;
      case Member::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.target.c_str());
        archive_entry_set_size(e, 0);
        break;
      case Member::kCharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdevmajor(e, 1);
        archive_entry_set_rdevminor(e, 3);
        break;
      case Member::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) ok = false;
    if (m.kind == Member::kFile) {
      // Content beyond or short of the header size is the writer's to pad.
      size_t n = m.header_size >= 0 ? std::min<size_t>(m.content.size(), static_cast<size_t>(m.header_size))
                                    : m.content.size();
      if (n > 0 && archive_write_data(a, m.content.data(), n) < 0) ok = false;
    }
  }
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  archive_write_free(a);
  return ok;
}

}  // namespace adapters_test
