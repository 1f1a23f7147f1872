#pragma once
// Model manifests: the approved files of a model (or of the llama.cpp
// runtime tree) with exact sizes and SHA-256 values, identified by one
// digest over their canonical JSON text.
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace adapters {

struct ModelFile {
  std::string Path;    // "path": relative, "/" separated
  std::string SHA256;  // "sha256": 64 hex digits
  int64_t Size = 0;    // "size": exact length in bytes
};

struct ModelManifest {
  std::vector<ModelFile> Files;  // "files", in the plan's order

  // Validates the manifest and returns "sha256:" + 64 lowercase hex digits
  // of its canonical text. Pure; the entry order does not matter.
  base::Result<std::string> Digest() const;
  // Succeeds when the digest equals `approved` and `dir` holds exactly the
  // manifest's files, byte for byte, with no links and nothing else.
  base::Error Verify(const std::string& dir, const std::string& approved) const;
};

// Decodes {"files":[{"path","sha256","size"},...]}; unknown keys are
// ignored, a member of the wrong type fails. Does not apply the manifest
// rules (Digest does).
base::Result<ModelManifest> DecodeModelManifest(const base::json::Value& v);

// The canonical text that Digest hashes (entries sorted by path).
std::string canonicalManifestText(const std::vector<ModelFile>& sorted);

// Keeps a verification read out of the file cache; the system's error.
base::Error configureVerificationRead(int fd);

// Feeds up to `limit` bytes of fd from its current position into `hasher`,
// reading ahead while it hashes; the count read. `drop_cache` drops pages
// behind the read (verification reads). A read error is returned as it
// stands.
base::Result<int64_t> hashInto(int fd, const std::string& name, int64_t limit, bool drop_cache,
                               base::Sha256& hasher);
// hashInto with a hash of its own: the count read and the lowercase hex
// digest.
struct HashedRead {
  int64_t count = 0;
  std::string hex;
};
base::Result<HashedRead> hashFile(int fd, const std::string& name, int64_t limit, bool drop_cache);

}  // namespace adapters
