/*
 * Plays the app's release endpoints on a ServiceSim: one route for the release metadata, answered
 * from a queue of scripted answers, and one for installer packages, answered from a table keyed by
 * host and path. The two handlers hold the state only weakly, so once this object is gone they
 * answer 404. Static helpers build the metadata JSON, package paths, and redirect, endless and
 * truncated answers.
 */
#include "testing/mac_release_sim.h"

#include <nlohmann/json.hpp>

namespace testing_support {

namespace {
const char* const kMetadataPath = "/downloads/device-agent/mac/release.json";
}

MacReleaseSim::MacReleaseSim(ServiceSim& sim)
    : sim_(sim),
      metadata_(std::make_shared<ScriptedAnswers>(SimResponse::Status(404))),
      packages_(std::make_shared<Packages>()) {
  // The sim keeps the handler after this object may be destroyed. The weak pointer makes a later
  // request get 404 instead of touching freed state.
  std::weak_ptr<ScriptedAnswers> metadata = metadata_;
  sim_.On("GET", kMetadataPath, [metadata](const RecordedRequest& req) {
    auto m = metadata.lock();
    return m ? m->Next(req) : SimResponse::Status(404);
  });
  std::weak_ptr<Packages> packages = packages_;
  // The route regex admits any package path. The lookup then needs the exact host and path, and
  // takes mu because Serve writes the same map.
  sim_.On("GET", "/releases/mac/.*", [packages](const RecordedRequest& req) {
    auto p = packages.lock();
    if (!p) return SimResponse::Status(404);
    std::lock_guard<std::mutex> lock(p->mu);
    auto it = p->answers.find({req.host, req.path});
    return it == p->answers.end() ? SimResponse::Status(404) : it->second;
  });
}

void MacReleaseSim::Serve(const std::string& host, const std::string& path, SimResponse answer) {
  std::lock_guard<std::mutex> lock(packages_->mu);
  packages_->answers[{host, path}] = std::move(answer);
}

// RequestsTo is given the same strings the routes were registered with, so these list exactly the
// requests those routes matched.
std::vector<RecordedRequest> MacReleaseSim::MetadataFetches() const { return sim_.RequestsTo(kMetadataPath); }
std::vector<RecordedRequest> MacReleaseSim::PackageFetches() const { return sim_.RequestsTo("/releases/mac/.*"); }

std::string MacReleaseSim::MetadataJSON(const std::string& version, const std::string& sha256, const std::string& url,
                                        const std::string& policy, const std::string& reason) {
  return nlohmann::json{{"version", version},
                        {"sha256", sha256},
                        {"url", url},
                        {"update_policy", policy},
                        {"update_reason", reason}}
      .dump();
}

// For "1.2.0" and "abc" this gives "/releases/mac/1.2.0/abc/Olvenray-Device-Agent-1.2.0.pkg",
// which the package route matches.
std::string MacReleaseSim::PackagePath(const std::string& version, const std::string& sha256) {
  return "/releases/mac/" + version + "/" + sha256 + "/Olvenray-Device-Agent-" + version + ".pkg";
}

SimResponse MacReleaseSim::Redirect(const std::string& location, int status) {
  SimResponse r = SimResponse::Status(status);
  r.headers = {{"Location", location}};
  return r;
}

SimResponse MacReleaseSim::Endless() {
  SimResponse r = SimResponse::Status(200);
  r.stream = [](const StreamWrite& write) {
    const std::string chunk(64 * 1024, 'x');
    // Writes 64 KiB chunks until write returns false.
    while (write(chunk.data(), chunk.size())) {
    }
    return false;
  };
  return r;
}

// The announced length exceeds the bytes sent, e.g. 1000 announced with 10 sent, so the client
// sees a body that ends early. The write result is ignored because only one write happens.
SimResponse MacReleaseSim::CutShort(long long length, size_t sent) {
  SimResponse r = SimResponse::Status(200);
  r.content_length = length;
  r.stream = [sent](const StreamWrite& write) {
    const std::string part(sent, 'x');
    (void)write(part.data(), part.size());
    return false;
  };
  return r;
}

}  // namespace testing_support
