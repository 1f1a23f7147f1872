// Builds the test runtime release: for each distribution named in the
// release data file, a gzip tar archive under the release's top directory
// holding every listed file (the fake llama-server as llama-server, small
// stand-ins for the rest, versioned library names as symbolic links), and a
// release data file in the same form with the real sizes and digests.
//
// usage: make_llama_release <release.json> <llama-server> <out-dir>
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// libX.0.dylib -> libX.0.<a>.<b>.dylib; libX.dylib -> libX.0.dylib.
std::string LinkTarget(const std::string& name, const std::set<std::string>& names) {
  // Returns "" for any name not ending in ".dylib", so it is stored as a regular file. The 6
  // removed below is the length of ".dylib". With {libggml.dylib, libggml.0.dylib,
  // libggml.0.9.dylib}: libggml.dylib links to libggml.0.dylib, libggml.0.dylib links to the first
  // name in sorted order starting "libggml.0." (libggml.0.9.dylib), and libggml.0.9.dylib gets ""
  // because libggml.0.9.0.dylib is absent.
  if (!EndsWith(name, ".dylib")) return "";
  std::string stem = name.substr(0, name.size() - 6);
  if (EndsWith(stem, ".0")) {
    for (const auto& n : names) {
      if (n != name && n.rfind(stem + ".", 0) == 0 && EndsWith(n, ".dylib")) return n;
    }
    return "";
  }
  if (names.count(stem + ".0.dylib")) return stem + ".0.dylib";
  return "";
}

// Any return other than ARCHIVE_OK, ARCHIVE_WARN included, becomes an exception carrying
// libarchive's message, which main reports before exiting with 1.
void Check(int rc, archive* a) {
  if (rc != ARCHIVE_OK) throw std::runtime_error(std::string("archive: ") + archive_error_string(a));
}

}  // namespace

// Exits 2 on a wrong argument count, 1 on any exception (unreadable file, bad JSON, archive
// failure) and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_llama_release <release.json> <llama-server> <out-dir>\n";
    return 2;
  }
  try {
    auto data = nlohmann::ordered_json::parse(ReadFile(argv[1]));
    const std::string server = ReadFile(argv[2]);
    const std::string out_dir = argv[3];
    // For build "b1234" every entry lies under "llama-b1234/". The get throws if "build" is
    // missing or not a string.
    const std::string top = "llama-" + data["build"].get<std::string>() + "/";
    nlohmann::ordered_json out;
    out["build"] = data["build"];
    out["distributions"] = nlohmann::ordered_json::array();
    for (auto& dist : data["distributions"]) {
      std::set<std::string> names;
      // A set keeps the paths sorted and merges duplicates, so each path is written and listed
      // once, in the same order in the archive and in the output.
      for (auto& f : dist["manifest"]["files"]) names.insert(f["path"].get<std::string>());
      std::map<std::string, std::string> content, links;
      // Links are decided first, so a library name that has a versioned target never gets content
      // of its own.
      for (const auto& n : names) {
        std::string t = LinkTarget(n, names);
        if (!t.empty()) {
          links[n] = t;
        } else if (n == "llama-server") {
          content[n] = server;
        } else if (n == "LICENSE") {
          content[n] = "MIT License\n\nTest release of the llama.cpp runtime layout.\n";
        } else if (EndsWith(n, ".dylib")) {
          std::string body;
          // 256 lines that name the file make each library's bytes, and so its digest, differ from
          // every other's.
          for (int i = 0; i < 256; ++i) body += "test library " + n + " block " + std::to_string(i) + "\n";
          content[n] = body;
        } else {
          content[n] = "#!/bin/sh\necho '" + n + " (test release)'\n";
        }
      }
      // Follows links to the regular file at the end, e.g. libggml.dylib to libggml.0.dylib to
      // libggml.0.9.dylib.
      auto resolve = [&](std::string n) {
        while (links.count(n)) n = links[n];
        return n;
      };

      const std::string archive_path = dist["archive_path"].get<std::string>();
      // The archive is named by the last component of archive_path. If there is no '/', rfind
      // gives npos and npos + 1 wraps to 0, so the whole string is used.
      const std::string file = out_dir + "/" + archive_path.substr(archive_path.rfind('/') + 1);
      archive* a = archive_write_new();
      Check(archive_write_add_filter_gzip(a), a);
      Check(archive_write_set_format_pax_restricted(a), a);
      Check(archive_write_open_filename(a, file.c_str()), a);
      // The top directory's entry goes first, ahead of every file under it.
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, top.c_str());
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      archive_entry_set_mtime(e, 1700000000, 0);
      Check(archive_write_header(a, e), a);
      for (const auto& n : names) {
        // The single entry is reused, so clearing it keeps a previous file's size or symlink from
        // carrying over.
        archive_entry_clear(e);
        archive_entry_set_pathname(e, (top + n).c_str());
        // A fixed time instead of the current one, so entry times are the same on every run.
        archive_entry_set_mtime(e, 1700000000, 0);
        if (links.count(n)) {
          archive_entry_set_filetype(e, AE_IFLNK);
          archive_entry_set_perm(e, 0755);
          // The target is a bare name, so the link resolves inside the same top directory.
          archive_entry_set_symlink(e, links[n].c_str());
          Check(archive_write_header(a, e), a);
          continue;
        }
        const std::string& body = content[n];
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, EndsWith(n, ".dylib") || n == "LICENSE" ? 0644 : 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
        Check(archive_write_header(a, e), a);
        // A short write throws rather than leaving an entry shorter than its announced size.
        if (archive_write_data(a, body.data(), body.size()) != static_cast<la_ssize_t>(body.size())) {
          throw std::runtime_error(archive_error_string(a));
        }
      }
      archive_entry_free(e);
      // Closing must happen before the file is read back at the digest step, because close flushes
      // the compressed stream to disk.
      Check(archive_write_close(a), a);
      archive_write_free(a);

      nlohmann::ordered_json files = nlohmann::ordered_json::array();
      for (const auto& n : names) {
        // A link is listed with its target's size and digest, which is what reading the link's
        // path yields.
        const std::string& body = content[resolve(n)];
        files.push_back({{"path", n}, {"sha256", Sha256Hex(body)}, {"size", body.size()}});
      }
      nlohmann::ordered_json d;
      d["system"] = dist["system"];
      d["architecture"] = dist["architecture"];
      d["archive_path"] = dist["archive_path"];
      // The digest covers the archive bytes exactly as written to out_dir.
      d["archive_sha256"] = Sha256Hex(ReadFile(file));
      d["archive_file"] = file;
      d["manifest"] = {{"files", files}};
      out["distributions"].push_back(d);
    }
    // dump(1) indents by one space; the distributions keep the input's order.
    std::ofstream(out_dir + "/llama_release_test.json") << out.dump(1) << "\n";
  } catch (const std::exception& ex) {
    std::cerr << "make_llama_release: " << ex.what() << "\n";
    return 1;
  }
  return 0;
}
