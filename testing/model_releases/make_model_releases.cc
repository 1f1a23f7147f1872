// Builds the test model releases from the approved release data: for each
// identity one small model file (GGUF magic, then bytes of its own) at
// <out-dir>/hub/<repository>/resolve/<revision>/<path>, where the simulator
// serves it under the model hub's address, and <out-dir>/model_releases_test.json
// with the release data's repositories, revisions and paths and the
// generated files' sizes, SHA-256 values and manifest digests.
//
// usage: make_model_releases <model_releases.json> <out-dir>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "adapters/model_manifest.h"
#include "base/crypto.h"
#include "base/files.h"

namespace {

std::string ReadFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) throw std::runtime_error(base::Text(data.error()));
  return *data;
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
  if (auto err = base::MkdirAll(path.parent_path().string(), 0755)) throw std::runtime_error(base::Text(err));
  if (auto err = base::WriteFileAtomic(path.string(), data, 0644)) throw std::runtime_error(base::Text(err));
}

// Distinct per identity, so one model's file never verifies as the other's;
// 3 MiB, so a download cut off half way leaves whole write buffers of the
// download on disk to resume from.
std::string ModelBytes(const std::string& identity) {
  std::string data = "GGUF";
  data += std::string("\x03\x00\x00\x00", 4);
  for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) {
    data += "test weights of " + identity + " block " + std::to_string(i) + "\n";
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_model_releases <model_releases.json> <out-dir>\n";
    return 2;
  }
  try {
    auto data = nlohmann::ordered_json::parse(ReadFile(argv[1]));
    const std::filesystem::path out_dir = argv[2];
    nlohmann::ordered_json out;
    out["releases"] = nlohmann::ordered_json::object();
    for (auto& [identity, release] : data["releases"].items()) {
      const std::string repository = release["repository"];
      const std::string revision = release["revision"];
      adapters::ModelManifest manifest;
      nlohmann::ordered_json files = nlohmann::ordered_json::array();
      for (auto& f : release["manifest"]["files"]) {
        const std::string path = f["path"];
        const std::string bytes = ModelBytes(identity);
        WriteFile(out_dir / "hub" / repository / "resolve" / revision / path, bytes);
        const std::string sha = base::Sha256Hex(bytes);
        manifest.Files.push_back({path, sha, static_cast<int64_t>(bytes.size())});
        files.push_back({{"path", path}, {"sha256", sha}, {"size", bytes.size()}});
      }
      auto digest = manifest.Digest();
      if (!digest.ok()) throw std::runtime_error("manifest of " + identity + ": " + base::Text(digest.error()));
      out["releases"][identity] = {{"digest", *digest},
                                   {"repository", repository},
                                   {"revision", revision},
                                   {"manifest", {{"files", files}}}};
    }
    WriteFile(out_dir / "model_releases_test.json", out.dump(1) + "\n");
  } catch (const std::exception& e) {
    std::cerr << "make_model_releases: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
