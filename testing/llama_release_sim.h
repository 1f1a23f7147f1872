#pragma once
// The llama.cpp release packed at build time (testing/llama_release), whose
// data test builds compile in, and the release host answering it through the
// service simulator as the installer fetches it.
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>

#include "adapters/llama_install.h"
#include "base/files.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace testing_support {

// A path as a service-simulator route that matches only itself.
inline std::string RegexEscape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct PackedLlamaRelease {
  adapters::llamaRuntimeDistribution dist;
  std::string path;     // the archive's URL path on the release host
  std::string archive;  // its bytes
};

// The packed release of a macOS architecture ("amd64", "arm64"). A test
// build always packs both, so a missing one ends the program.
inline PackedLlamaRelease packedLlamaRelease(const std::string& arch = adapters::nativeArchitecture()) {
  auto dist = adapters::llamaDistributionFor("darwin", arch);
  if (!dist.ok()) std::abort();
  PackedLlamaRelease r;
  r.dist = *dist;
  r.path = r.dist.ArchiveURL.substr(("https://" + std::string(adapters::LlamaReleaseHost())).size());
  auto bytes = base::ReadFile(BuildDir() + "/testing/llama_release/" + r.path.substr(r.path.rfind('/') + 1));
  if (!bytes.ok()) std::abort();
  r.archive = std::move(*bytes);
  return r;
}

// An archive as the release host answers it.
inline SimResponse LlamaArchiveAnswer(const std::string& bytes) {
  SimResponse r;
  r.body = bytes;
  r.headers = {{"Content-Type", "application/gzip"}};
  return r;
}

// The release host of `sim` (which must serve adapters::LlamaReleaseHost())
// answers the packed archive of `arch` at its release address.
inline void ServeLlamaRelease(ServiceSim& sim, const std::string& arch = adapters::nativeArchitecture()) {
  PackedLlamaRelease rel = packedLlamaRelease(arch);
  sim.On("GET", RegexEscape(rel.path),
         [archive = std::move(rel.archive)](const RecordedRequest&) { return LlamaArchiveAnswer(archive); });
}

}  // namespace testing_support
