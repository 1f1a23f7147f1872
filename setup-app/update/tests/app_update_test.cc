// App updates: the release metadata's checks, the version order, the
// download with its host rules into a private workspace, the package's
// verification through the package tools' stand-in, and the one alert that
// ends an update, with what each outcome leaves on disk.
#include "setup-app/update/app_update.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/service.h"
#include "platform/installer/standin/standin_package.h"
#include "platform/window/scripted_backend.h"
#include "setup-app/core/failures.h"
#include "testing/mac_release_sim.h"
#include "testing/scratch.h"
#include "testing/testing.h"

namespace setupapp {
namespace {

namespace fs = std::filesystem;

// Reads a whole file and gives "" when it cannot be read, so a missing marker or package compares
// as empty text and does not end the test.
std::string Text(const std::string& path) {
  auto t = base::ReadFile(path);
  return t.ok() ? *t : std::string();
}
using nlohmann::json;
using platform::installer::StandinPackage;
using testing_support::MacReleaseSim;
using testing_support::SimResponse;
using namespace std::chrono_literals;

// The release version every fixture uses; package file names, the URL path and PackageInfo's
// version attribute are all built from it.
const std::string kVersion = "2.0.24";
// The owner texts expected from the code, compared exactly with a ClaudeSetupFailure's message or
// with an alert's informative text. Each one marks a single outcome: retrieval, metadata,
// redirect, checksum, tool failure, signer, package version, Installer opening, or the marker
// fallback.
const char* const kRetrieval = "Olvenray could not retrieve the reviewed update. Try again from Connections.";
const char* const kInvalid = "Olvenray returned invalid update metadata. No installer was opened.";
const char* const kRedirected = "The update download was redirected outside Olvenray release storage.";
const char* const kChecksum = "The update checksum did not match Olvenray. The installer was not opened.";
const char* const kVerification = "Update verification failed. Download the installer again from Olvenray Connections.";
const char* const kNotSigned = "The update is not signed by Brasquell Limited. The installer was not opened.";
const char* const kVersionMismatch =
    "The installer version does not match the reviewed release. The installer was not opened.";
const char* const kNotOpened = "macOS Installer could not open the verified package.";
const char* const kFallback = "No installer was opened. Download the update from Olvenray Connections and try again.";

// Each byte is cast through unsigned char so that toupper receives a value it accepts even for
// bytes above 0x7F. Used to show that the host comparison is case-sensitive.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// These depend on macReleaseHosts listing the download host first and the storage host second, the
// order the header gives.
const std::string& DownloadHost() { return macReleaseHosts()[0]; }
const std::string& StorageHost() { return macReleaseHosts()[1]; }

// What a signed, notarised package of this version looks like to the tools.
StandinPackage GoodPackage(const std::string& version = kVersion) {
  // Every tool output here is one that passes verification. The signature check prints a chain
  // containing installerSigningIdentity(), spctl reports a notarized source, and stapler reports
  // success. Each test case changes one field to trigger exactly one failure.
  StandinPackage p;
  p.checkSignature.output = "Package \"Olvenray-Device-Agent-" + version +
                            ".pkg\":\n   Status: signed by a developer certificate issued by Apple for "
                            "distribution\n   Certificate Chain:\n    1. " +
                            installerSigningIdentity() + "\n";
  p.spctl.output = "accepted\nsource=Notarized Developer ID\n";
  p.stapler.output = "The validate action worked!\n";
  // The expanded payload. PackageInfo sits inside a nested component folder, so the version search
  // must look below the top level of the expansion.
  p.files = {{"Distribution", "<installer-gui-script/>"},
             {"OlvenrayDeviceAgent.pkg/PackageInfo",
              "<pkg-info format-version=\"2\" identifier=\"com.olvenray.device-agent\" version=\"" + version + "\"/>"}};
  return p;
}

// Builds release.json for the given bytes. The checksum is their SHA-256 hex, and it appears both
// in the sha256 field and in the package path. The host defaults to the download host when host is
// "".
std::string Metadata(const std::string& bytes, const std::string& host = "") {
  const std::string sum = base::Sha256Hex(bytes);
  return MacReleaseSim::MetadataJSON(kVersion, sum,
                                     "https://" + (host.empty() ? DownloadHost() : host) +
                                         MacReleaseSim::PackagePath(kVersion, sum));
}

// Goes through parseMacRelease with the service's own release.json URL as the response URL. The
// release is therefore one that the real checks accept, not a struct filled in by hand.
MacRelease ReleaseFor(const std::string& bytes, const std::string& host = "") {
  return parseMacRelease(Metadata(bytes, host), base::ServiceBaseURL() + "/downloads/device-agent/mac/release.json");
}

// Sorted so that comparisons with one-element vectors are stable. The error_code overload turns a
// missing folder into an empty list instead of a throw; failure cases rely on this when tempDir
// was removed or never made.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat so a symlink is reported as itself and not as its target. Returns 0 for a missing
// path, which never equals 0700, so a missing workspace fails the mode checks.
mode_t Mode(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The failure's owner text: the ClaudeSetupFailure's message, "platform" for
// a PlatformFailure, "" when nothing was thrown.
template <class F>
std::string Outcome(F&& f) {
  // Only the two failure types are caught. Any other exception escapes and fails the test, so a
  // case cannot pass by throwing something unexpected.
  try {
    f();
    return "";
  } catch (const ClaudeSetupFailure& failure) {
    return failure.message;
  } catch (const PlatformFailure&) {
    return "platform";
  }
}

// Each case starts from one valid document and changes or removes a single key. The expected
// outcome therefore belongs to that key alone.
TEST(MacReleaseMetadata, ChecksInOrder) {
  const std::string sum(64, 'a');
  const std::string path = MacReleaseSim::PackagePath(kVersion, sum);
  const std::string url = "https://" + DownloadHost() + path;
  const std::string from = base::ServiceBaseURL() + "/downloads/device-agent/mac/release.json";
  // A discarded value means the key is erased, so the "missing" cases test an absent key, not a
  // JSON null.
  auto with = [&](const std::string& key, const json& value) {
    json j = json::parse(MacReleaseSim::MetadataJSON(kVersion, sum, url, "required", "Fixes."));
    if (value.is_discarded()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return j.dump();
  };
  // A discarded json value serves only as the erase signal for `with`; it is never serialised.
  const json missing = json(json::value_t::discarded);
  const std::string valid = with("extra", {{"ignored", true}});
  std::string padded = valid;
  // Trailing spaces are valid JSON whitespace. At 16383 bytes the document is accepted; one more
  // space makes 16384 and it is refused with kInvalid. The metadata bound therefore lies between
  // those two sizes.
  padded.resize(16383, ' ');
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> responseURL;
    std::string outcome;
  } cases[] = {
      {"valid, further keys ignored", valid, from, ""},
      {"16383 bytes", padded, from, ""},
      {"16384 bytes", padded + " ", from, kInvalid},
      {"on the storage host", with("url", "https://" + StorageHost() + path), from, ""},
      {"no response URL", valid, std::nullopt, kInvalid},
      {"served from another host", valid, "https://elsewhere.example/downloads/device-agent/mac/release.json",
       kInvalid},
      {"not JSON", "{\"version\":", from, "platform"},
      {"invalid UTF-8", "{\"version\":\"\xff\"}", from, "platform"},
      {"an array", "[" + valid + "]", from, kInvalid},
      {"version of two numbers", with("version", "2.0"), from, kInvalid},
      {"letter before the version", with("version", "v2.0.24"), from, kInvalid},
      {"version with a line end", with("version", "2.0.24\n"), from, kInvalid},
      {"version as a number", with("version", 2.0), from, kInvalid},
      {"upper-case checksum", with("sha256", std::string(63, 'a') + "A"), from, kInvalid},
      {"short checksum", with("sha256", std::string(63, 'a')), from, kInvalid},
      {"url missing", with("url", missing), from, kInvalid},
      {"url not a URL", with("url", "not a url"), from, kInvalid},
      {"http", with("url", "http://" + DownloadHost() + path), from, kInvalid},
      {"port 443", with("url", "https://" + DownloadHost() + ":443" + path), from, kInvalid},
      {"empty query", with("url", url + "?"), from, kInvalid},
      {"query", with("url", url + "?a=b"), from, kInvalid},
      {"empty fragment", with("url", url + "#"), from, kInvalid},
      {"user name", with("url", "https://someone@" + DownloadHost() + path), from, kInvalid},
      {"user and password", with("url", "https://a:b@" + DownloadHost() + path), from, kInvalid},
      {"another host", with("url", "https://evil.example" + path), from, kInvalid},
      {"a host that only begins like ours", with("url", "https://" + DownloadHost() + ".evil.example" + path), from,
       kInvalid},
      {"host in upper case", with("url", "https://" + Upper(DownloadHost()) + path), from, kInvalid},
      {"no host", with("url", "https:///releases/mac/x"), from, kInvalid},
      {"other file name", with("url", "https://" + DownloadHost() + "/releases/mac/2.0.24/" + sum + "/Other.pkg"),
       from, kInvalid},
      {"other version in the path", with("url", "https://" + DownloadHost() + MacReleaseSim::PackagePath("2.0.23", sum)),
       from, kInvalid},
      {"escaped path", with("url", "https://" + DownloadHost() + "/releases/mac/2.0.24/" + sum + "/../" + sum +
                                       "/Olvenray-Device-Agent-2.0.24.pkg"),
       from, kInvalid},
      {"policy Required", with("update_policy", "Required"), from, kInvalid},
      {"policy missing", with("update_policy", missing), from, kInvalid},
      {"reason empty", with("update_reason", ""), from, kInvalid},
      {"reason missing", with("update_reason", missing), from, kInvalid},
      {"reason not text", with("update_reason", json::array()), from, kInvalid},
  };
  // "not JSON" and "invalid UTF-8" expect "platform": a body that does not parse fails as a
  // PlatformFailure, while a body that parses but breaks a rule fails with kInvalid.
  for (const Case& c : cases) {
    MacRelease got;
    EXPECT_EQ(Outcome([&] { got = parseMacRelease(c.body, c.responseURL); }), c.outcome) << c.name;
    // Fields are checked only for accepted cases. The checksum must come back exactly as the
    // lower-case hex that was given.
    if (c.outcome.empty()) {
      EXPECT_EQ(got.version, kVersion) << c.name;
      EXPECT_EQ(got.checksum, sum) << c.name;
      EXPECT_EQ(got.policy, "required") << c.name;
      EXPECT_EQ(got.reason, "Fixes.") << c.name;
    }
  }
}

// The version and checksum are the service's text, read without a pattern
// matcher whose stack grows with the text: a long version, within the
// metadata's bound, is read on a thread with a small stack.
TEST(MacReleaseMetadata, ALongVersionIsReadFlat) {
  // The version is "2.0." followed by 5000 ones. The assertion below keeps the body under the
  // 16384-byte bound, so the size check passes and only the reading of the version is under test.
  const std::string version = "2.0." + std::string(5000, '1'), sum(64, 'b');
  const std::string body = MacReleaseSim::MetadataJSON(
      version, sum, "https://" + DownloadHost() + MacReleaseSim::PackagePath(version, sum), "required", "Fixes.");
  ASSERT_LT(body.size(), 16384u);
  // 512 << 10 is 524288 bytes of stack, small enough that recursion growing with a 5000-digit run
  // would be at risk.
  testing_support::RunOnStack(512 << 10, [&] {
    MacRelease got;
    EXPECT_EQ(Outcome([&] { got = parseMacRelease(body, base::ServiceBaseURL() + "/downloads/device-agent/mac/release.json"); }),
              "");
    EXPECT_EQ(got.version, version);
  });
}

TEST(MacReleaseMetadata, FetchedFromTheServiceOnly) {
  // The simulator serves the release hosts as well as the service host, so the redirect cases can
  // reach them.
  testing_support::ServiceSim sim(macReleaseHosts());
  MacReleaseSim releases(sim);
  const std::string good = Metadata("package");
  // The standing answer serves any fetch that has no queued answer waiting.
  releases.Metadata().SetStanding(SimResponse::Json(200, good));
  MacRelease r = fetchMacRelease(base::Context::Background());
  EXPECT_EQ(r.version, kVersion);
  ASSERT_EQ(releases.MetadataFetches().size(), 1u);
  // The metadata request carries no Authorization header and goes to the service host, not to a
  // release host.
  EXPECT_EQ(releases.MetadataFetches()[0].Header("Authorization"), "");
  EXPECT_EQ(releases.MetadataFetches()[0].host, testing_support::ServiceHost());

  struct Case {
    const char* name;
    SimResponse answer;
    std::string outcome;
  } cases[] = {
      {"not found", SimResponse::Status(404), kRetrieval},
      {"redirected within the service", MacReleaseSim::Redirect("/downloads/device-agent/mac/release.json?v=2"),
       ""},
      {"redirected off the service host",
       MacReleaseSim::Redirect("https://" + DownloadHost() + "/downloads/device-agent/mac/release.json"), kInvalid},
      {"huge", SimResponse::Json(200, "{\"pad\":\"" + std::string(4 << 20, 'x') + "\"}"), kInvalid},
      {"endless", MacReleaseSim::Endless(), kInvalid},
  };
  // Each queued answer is used up by one fetch. "not found" gives kRetrieval, while bodies that
  // are huge (4 MiB of padding) or endless give kInvalid. A redirect that stays on the service
  // path succeeds, but a redirect off the service host is refused.
  for (Case& c : cases) {
    releases.Metadata().Queue(std::move(c.answer));
    EXPECT_EQ(Outcome([] { fetchMacRelease(base::Context::Background()); }), c.outcome) << c.name;
  }
  // The release host answers the same path only for the redirect's sake.
  sim.On("GET", "/downloads/device-agent/mac/release.json", [&](const testing_support::RecordedRequest& req) {
    return req.host == DownloadHost() ? SimResponse::Json(200, good) : releases.Metadata().Next(req);
  });
  releases.Metadata().Queue(
      MacReleaseSim::Redirect("https://" + DownloadHost() + "/downloads/device-agent/mac/release.json"));
  EXPECT_EQ(Outcome([] { fetchMacRelease(base::Context::Background()); }), kInvalid);
}

// An installed version of nullopt counts as "0.0.0", so 0.0.1 is newer and 0.0.0 is not. Digit
// runs compare by value: 2.0.9 against 2.0.10 compares 9 with 10, so an update is available even
// though '9' sorts after '1' as a character. "023" equals "23", and "1.9" orders before "1.9.0"
// because it is a prefix of it.
TEST(MacReleaseMetadata, VersionOrder) {
  struct Case {
    std::optional<std::string> installed;
    std::string release;
    bool available;
  } cases[] = {
      {std::nullopt, "0.0.1", true}, {std::nullopt, "0.0.0", false}, {"2.0.10", "2.0.9", false},
      {"2.0.9", "2.0.10", true},     {"2.0.23", "2.0.23", false},   {"3.0.0", "2.9.99", false},
      {"2.0.023", "2.0.23", false},  {"1.9", "1.9.0", true},
  };
  for (const Case& c : cases) {
    MacRelease r;
    r.version = c.release;
    EXPECT_EQ(updateAvailable(c.installed, r), c.available) << c.installed.value_or("none") << " vs " << c.release;
  }
}

class MacUpdateTest : public ::testing::Test {
 protected:
  // The ScriptedBackend starts with no scripted answers and is installed globally for the test.
  // tempDir and markerPath point into the scratch folder, so no real user folders are touched.
  void SetUp() override {
    backend_ = std::make_shared<window::ScriptedBackend>(std::vector<json>{}, "");
    window::Install(backend_);
    options_.tempDir = dir_ / "tmp";
    options_.markerPath = dir_ / "home/Library/Application Support/olvenray-device-agent/pending-update-version";
  }
  void TearDown() override { window::Install(nullptr); }

  // Runs the update and returns its alert's message and text.
  std::pair<std::string, std::string> Run(const MacRelease& release) {
    // Only transcript lines added by this run are searched, so an earlier run's alert is never
    // returned. The result is the first alert found, or an empty pair when there is none.
    const size_t before = backend_->Transcript().size();
    runMacUpdate(*backend_, release, options_);
    std::vector<json> lines = backend_->Transcript();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i]["event"] == "alert") return {lines[i]["message"], lines[i]["informative"]};
    }
    return {};
  }
  // Counts opens across the whole transcript, so callers compare against a count taken before
  // their run.
  std::vector<json> Opened() const {
    std::vector<json> out;
    for (const json& l : backend_->Transcript())
      if (l["event"] == "open_file") out.push_back(l);
    return out;
  }

  testing_support::ScratchDir dir_{"mac-update"};
  std::shared_ptr<window::ScriptedBackend> backend_;
  MacUpdateOptions options_;
};

TEST_F(MacUpdateTest, AVerifiedPackageIsHandedToInstaller) {
  testing_support::ServiceSim sim(macReleaseHosts());
  MacReleaseSim releases(sim);
  const std::string bytes = GoodPackage().Encode();
  const MacRelease release = ReleaseFor(bytes);
  SimResponse ok = SimResponse::Status(200);
  ok.body = bytes;
  // The package is served only at the path derived from the parsed release's checksum.
  releases.Serve(DownloadHost(), MacReleaseSim::PackagePath(kVersion, release.checksum), ok);

  auto [message, text] = Run(release);
  EXPECT_EQ(message, "Verified update ready");
  EXPECT_EQ(text,
            "Complete the macOS Installer authorization. Reopen Olvenray Device Agent afterward; it will retain this "
            "Mac\u2019s registration and approved plan, restart the background service, and report the new "
            "version to Connections.");
  // The workspace stays with the package alone in it, for Installer.
  auto workspaces = Entries(options_.tempDir);
  // Exactly one workspace remains. Its name is the update prefix followed by an upper-case hex
  // UUID.
  ASSERT_EQ(workspaces.size(), 1u);
  EXPECT_TRUE(std::regex_match(workspaces[0], std::regex("olvenray-update-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
      << workspaces[0];
  const fs::path workspace = fs::path(options_.tempDir) / workspaces[0];
  // Only the owner may enter the workspace.
  EXPECT_EQ(Mode(workspace), 0700u);
  EXPECT_EQ(Entries(workspace), std::vector<std::string>{"Olvenray-Device-Agent-2.0.24.pkg"});
  EXPECT_EQ(Text(workspace / "Olvenray-Device-Agent-2.0.24.pkg"), bytes);
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(Opened()[0]["path"], (workspace / "Olvenray-Device-Agent-2.0.24.pkg").string());
  // The marker holds the release version. InstallerThatCannotOpenKeepsTheMarker shows it is
  // written before Installer is asked to open the package.
  EXPECT_EQ(Text(options_.markerPath), kVersion);
  ASSERT_EQ(releases.PackageFetches().size(), 1u);
  // The package download carries no Authorization header.
  EXPECT_EQ(releases.PackageFetches()[0].Header("Authorization"), "");
}

// Redirects that stay on the storage host succeed, whether relative or absolute with status 307.
// Moving from the download host to the storage host is still kRedirected, although both are
// release hosts. A redirect to plain http, or a chain of six redirects, gives kRetrieval. A
// complete body with the wrong bytes reaches the checksum and fails with kChecksum.
TEST_F(MacUpdateTest, DownloadOutcomes) {
  testing_support::ServiceSim sim(macReleaseHosts());
  MacReleaseSim releases(sim);
  const std::string bytes = GoodPackage().Encode();
  const std::string sum = base::Sha256Hex(bytes);
  const std::string path = MacReleaseSim::PackagePath(kVersion, sum);
  auto at = [&](const std::string& host, const std::string& p) { return "https://" + host + p; };
  SimResponse ok = SimResponse::Status(200);
  ok.body = bytes;
  struct Hop {
    std::string host, path;
    SimResponse answer;
  };
  struct Case {
    const char* name;
    std::string releaseHost;
    std::vector<Hop> hops;
    uint64_t bound;
    std::string outcome;  // "" verified and opened
  } cases[] = {
      {"straight", DownloadHost(), {{DownloadHost(), path, ok}}, 1 << 20, ""},
      {"from storage through its own redirects", StorageHost(),
       {{StorageHost(), path, MacReleaseSim::Redirect("/releases/mac/a")},
        {StorageHost(), "/releases/mac/a", MacReleaseSim::Redirect(at(StorageHost(), "/releases/mac/b"), 307)},
        {StorageHost(), "/releases/mac/b", ok}},
       1 << 20, ""},
      {"redirected to the other release host", DownloadHost(),
       {{DownloadHost(), path, MacReleaseSim::Redirect(at(StorageHost(), path))}, {StorageHost(), path, ok}},
       1 << 20, kRedirected},
      {"redirected off release storage", DownloadHost(),
       {{DownloadHost(), path, MacReleaseSim::Redirect(at(testing_support::ServiceHost(), "/releases/mac/x"))},
        {testing_support::ServiceHost(), "/releases/mac/x", ok}},
       1 << 20, kRedirected},
      {"redirected to plain http", DownloadHost(),
       {{DownloadHost(), path, MacReleaseSim::Redirect("http://" + DownloadHost() + path)}}, 1 << 20, kRetrieval},
      {"six redirects", DownloadHost(),
       {{DownloadHost(), path, MacReleaseSim::Redirect("/releases/mac/1")},
        {DownloadHost(), "/releases/mac/1", MacReleaseSim::Redirect("/releases/mac/2")},
        {DownloadHost(), "/releases/mac/2", MacReleaseSim::Redirect("/releases/mac/3")},
        {DownloadHost(), "/releases/mac/3", MacReleaseSim::Redirect("/releases/mac/4")},
        {DownloadHost(), "/releases/mac/4", MacReleaseSim::Redirect("/releases/mac/5")},
        {DownloadHost(), "/releases/mac/5", MacReleaseSim::Redirect("/releases/mac/6")},
        {DownloadHost(), "/releases/mac/6", ok}},
       1 << 20, kRetrieval},
      {"not found", DownloadHost(), {{DownloadHost(), path, SimResponse::Status(404)}}, 1 << 20, kRetrieval},
      {"past the size bound", DownloadHost(), {{DownloadHost(), path, MacReleaseSim::Endless()}}, 4 << 20, kRetrieval},
      {"cut short", DownloadHost(), {{DownloadHost(), path, MacReleaseSim::CutShort(1 << 20, 1000)}}, 4 << 20,
       kRetrieval},
      {"other bytes", DownloadHost(), {{DownloadHost(), path, SimResponse::Json(200, "{}")}}, 1 << 20, kChecksum},
  };
  for (Case& c : cases) {
    // Every hop of the case is registered before the run.
    for (Hop& h : c.hops) releases.Serve(h.host, h.path, h.answer);
    const MacRelease release = ReleaseFor(bytes, c.releaseHost);
    // A bound of 1 << 20 (1 MiB) is enough for the encoded package, as the passing cases show. The
    // endless body runs into the 4 << 20 bound instead.
    options_.packageBound = c.bound;
    const size_t opened = Opened().size();
    auto [message, text] = Run(release);
    if (c.outcome.empty()) {
      EXPECT_EQ(message, "Verified update ready") << c.name << ": " << text;
      EXPECT_EQ(Opened().size(), opened + 1) << c.name;
      EXPECT_EQ(Entries(options_.tempDir).size(), 1u) << c.name;
      EXPECT_EQ(Text(options_.markerPath), kVersion) << c.name;
    } else {
      EXPECT_EQ(message, "Update could not continue") << c.name;
      EXPECT_EQ(text, c.outcome) << c.name;
      EXPECT_EQ(Opened().size(), opened) << c.name;
      // A failure leaves no workspace in tempDir and writes no marker.
      EXPECT_TRUE(Entries(options_.tempDir).empty()) << c.name;
      EXPECT_FALSE(fs::exists(options_.markerPath)) << c.name;
    }
    // Both folders are cleared so the next case's counts and existence checks start from nothing.
    fs::remove_all(options_.tempDir);
    fs::remove_all(dir_ / "home");
  }
}

TEST_F(MacUpdateTest, ADownloadStillArrivingAtTheDeadlineIsCancelled) {
  testing_support::ServiceSim sim(macReleaseHosts());
  MacReleaseSim releases(sim);
  const std::string bytes = GoodPackage().Encode();
  const MacRelease release = ReleaseFor(bytes);
  // Data keeps trickling in, so only the whole exchange's deadline ends it.
  SimResponse trickle = SimResponse::Status(200);
  // Writes 1024 bytes every 20 ms, about 50 KiB a second, so no silence ever reaches
  // requestTimeout. The loop stops once write reports failure.
  trickle.stream = [](const testing_support::StreamWrite& write) {
    const std::string piece(1024, 'x');
    while (write(piece.data(), piece.size())) std::this_thread::sleep_for(20ms);
    return false;
  };
  releases.Serve(DownloadHost(), MacReleaseSim::PackagePath(kVersion, release.checksum), trickle);
  // With the deadline at 2 s, the whole-exchange deadline is what ends the download.
  options_.deadline = 2s;
  auto [message, text] = Run(release);
  EXPECT_EQ(text, kRetrieval);
  // The cancelled download's workspace is removed.
  EXPECT_TRUE(Entries(options_.tempDir).empty());
}

TEST_F(MacUpdateTest, InstallerThatCannotOpenKeepsTheMarker) {
  testing_support::ServiceSim sim(macReleaseHosts());
  MacReleaseSim releases(sim);
  const std::string bytes = GoodPackage().Encode();
  const MacRelease release = ReleaseFor(bytes);
  SimResponse ok = SimResponse::Status(200);
  ok.body = bytes;
  releases.Serve(DownloadHost(), MacReleaseSim::PackagePath(kVersion, release.checksum), ok);
  // A new backend that answers open_file with false. It must be installed again because SetUp
  // installed a different one.
  backend_ = std::make_shared<window::ScriptedBackend>(std::vector<json>{{{"open_file", false}}}, "");
  window::Install(backend_);
  auto [message, text] = Run(release);
  EXPECT_EQ(text, kNotOpened);
  EXPECT_TRUE(Entries(options_.tempDir).empty());
  // The marker survives the failed open, while the workspace and its package are removed.
  EXPECT_EQ(Text(options_.markerPath), kVersion);

  // A marker that cannot be written: nothing is opened, the fallback text.
  fs::remove_all(dir_ / "home");
  // "Application Support" is made a regular file, so the marker's folder cannot be created. The
  // run then opens nothing, reports kFallback and removes the workspace.
  fs::create_directories(dir_ / "home/Library");
  ASSERT_EQ(base::WriteFileAtomic(dir_ / "home/Library/Application Support", "a file", 0600), nullptr);
  const size_t opened = Opened().size();
  auto [m2, t2] = Run(release);
  EXPECT_EQ(t2, kFallback);
  EXPECT_EQ(Opened().size(), opened);
  EXPECT_TRUE(Entries(options_.tempDir).empty());
}

TEST_F(MacUpdateTest, Workspace) {
  // Kept after success, private; gone after a failure, which passes on.
  std::string kept;
  // A step that returns leaves its workspace in place.
  installerWorkspace(options_.tempDir, [&](const std::string& w) { kept = w; });
  EXPECT_EQ(Mode(kept), 0700u);
  std::string failed;
  EXPECT_EQ(Outcome([&] {
              installerWorkspace(options_.tempDir, [&](const std::string& w) {
                failed = w;
                // A file is written inside the workspace so that removing it after the throw must
                // be recursive.
                ASSERT_EQ(base::WriteFileAtomic(w + "/part", "x", 0600), nullptr);
                throw ClaudeSetupFailure("step failed");
              });
            }),
            "step failed");
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_TRUE(fs::exists(kept));
  // A temporary folder that cannot hold one: the step never runs.
  ASSERT_EQ(base::WriteFileAtomic(dir_ / "file", "x", 0600), nullptr);
  bool ran = false;
  EXPECT_EQ(Outcome([&] { installerWorkspace(dir_ / "file", [&](const std::string&) { ran = true; }); }), "platform");
  EXPECT_FALSE(ran);
}

// The checks in order, each through the stand-in tools; no failure leaves an
// expansion folder beside the package.
TEST_F(MacUpdateTest, VerificationOutcomes) {
  const std::string identity = installerSigningIdentity();
  // A character of three bytes straddling the 16384-byte cut, the identity
  // before it.
  std::string straddling = identity + "\n";
  straddling.resize(16383, '.');
  straddling += "\u20ac after the cut";
  // The identity starts at byte 16384, beyond the output that is kept, so the signer is not found
  // and the result is kNotSigned.
  std::string pastTheCut(16384, '.');
  pastTheCut += identity;
  struct Case {
    const char* name;
    std::function<void(StandinPackage&)> change;
    std::string outcome;
    bool badChecksum = false;
    std::string bytes;  // instead of a stand-in package
  } cases[] = {
      {"passes", [](StandinPackage&) {}, ""},
      {"checksum", [](StandinPackage&) {}, kChecksum, true},
      {"signature tool fails", [](StandinPackage& p) { p.checkSignature.status = 1; }, kVerification},
      {"another identity, status 0",
       [](StandinPackage& p) { p.checkSignature.output = "1. Developer ID Installer: Someone Else (AAAAAAAAAA)\n"; },
       kNotSigned},
      {"identity in bytes that are no UTF-8",
       [&](StandinPackage& p) { p.checkSignature.output = "\xe9t\xe9 " + identity; }, kNotSigned},
      {"identity past the cut", [&](StandinPackage& p) { p.checkSignature.output = pastTheCut; }, kNotSigned},
      {"identity before a character cut in two", [&](StandinPackage& p) { p.checkSignature.output = straddling; },
       ""},
      {"Gatekeeper rejects", [](StandinPackage& p) { p.spctl.status = 3; }, kVerification},
      {"no stapled ticket", [](StandinPackage& p) { p.stapler.status = 65; }, kVerification},
      {"expansion fails", [](StandinPackage& p) { p.expand.status = 1; }, kVerification},
      {"no PackageInfo", [](StandinPackage& p) { p.files = {{"Distribution", "version=\"2.0.24\""}}; },
       kVersionMismatch},
      {"another version", [](StandinPackage& p) { p.files = GoodPackage("2.0.23").files; }, kVersionMismatch},
      {"PackageInfo in a hidden folder",
       [](StandinPackage& p) { p.files = {{".hidden/deep/er/PackageInfo", "version=\"2.0.24\""}}; }, ""},
      {"PackageInfo that is no UTF-8",
       [](StandinPackage& p) { p.files = {{"a.pkg/PackageInfo", "\xff version=\"2.0.24\""}}; }, kVersionMismatch},
      {"not a package", nullptr, kVerification, false, "xar!\x00\x1c not a stand-in"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so the entry check sees only what that case left.
    testing_support::ScratchDir workspace("verify");
    std::string bytes = c.bytes;
    // When a case has a change, its package is built from GoodPackage with that change applied.
    // Otherwise the raw bytes are written, as for "not a package".
    if (c.change) {
      StandinPackage p = GoodPackage();
      c.change(p);
      bytes = p.Encode();
    }
    const std::string pkg = workspace / "Olvenray-Device-Agent-2.0.24.pkg";
    ASSERT_EQ(base::WriteFileAtomic(pkg, bytes, 0644), nullptr);
    // With badChecksum, the release is made for the bytes plus "x", so its checksum differs from
    // the file's.
    MacRelease release = ReleaseFor(c.badChecksum ? bytes + "x" : bytes);
    EXPECT_EQ(Outcome([&] { verifyPackage(pkg, release, options_); }), c.outcome) << c.name;
    // No expansion folder stays beside the package after either a pass or a failure.
    EXPECT_EQ(Entries(workspace.path()), std::vector<std::string>{"Olvenray-Device-Agent-2.0.24.pkg"}) << c.name;
    // The digest taken while downloading stands for the file's.
    EXPECT_EQ(Outcome([&] { verifyPackage(pkg, release, options_, base::Sha256Digest("other")); }),
              kChecksum)
        << c.name;
  }
}

// The run shows a hung tool only when the tool said it started (its pid
// file) before the limit; a machine too slow to start it that soon gets the
// run again with twice the limit, so the test keeps short on a fast machine.
TEST_F(MacUpdateTest, AHungToolIsStoppedAtItsLimit) {
  testing_support::ScratchDir workspace("hung");
  StandinPackage p = GoodPackage();
  p.checkSignature.hang = true;  // the first tool, so nothing else has to start in time
  p.hangPidFile = dir_ / "hung-pkgutil.pid";
  const std::string bytes = p.Encode();
  const std::string pkg = workspace / "Olvenray-Device-Agent-2.0.24.pkg";
  ASSERT_EQ(base::WriteFileAtomic(pkg, bytes, 0644), nullptr);
  std::optional<pid_t> hung;
  // The limit starts at 2 s and doubles each round (2, 4, 8 ... 256 s) until the pid file shows
  // the tool started. Past 256 s the test fails.
  for (auto limit = std::chrono::milliseconds(2s); !hung; limit *= 2) {
    ASSERT_LE(limit, 256s) << "the hung tool never started within its limit";
    SCOPED_TRACE("limit " + std::to_string(limit.count()) + " ms");
    options_.toolLimit = limit;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome([&] { verifyPackage(pkg, ReleaseFor(bytes), options_); }), kVerification);
    // The run may not return before its limit, so a tool is stopped no earlier than the limit
    // allows.
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit) << "stopped before its limit";
    auto pid = base::ReadFile(p.hangPidFile);  // written whole, by a rename
    // An empty or missing pid file means the tool had not yet started when it was stopped, so the
    // round is repeated with a longer limit.
    if (pid.ok() && !pid->empty()) hung = std::stoi(*pid);
  }
  bool gone = false;
  // Up to 6000 probes 10 ms apart, about 60 s. kill with signal 0 sends nothing and only checks
  // whether the process can still be signalled.
  for (int i = 0; i < 6000 && !gone; ++i) {  // waits for the kill to land
    gone = ::kill(*hung, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the hung tool still runs after its limit";
  fs::remove(p.hangPidFile);
}

// While pkgutil expands, its destination sits in a folder of the
// workspace's that only this user can enter; that folder goes with the run.
TEST_F(MacUpdateTest, TheExpansionFolderIsPrivateAndGoesWithTheRun) {
  testing_support::ScratchDir workspace("expand");
  StandinPackage p = GoodPackage();
  p.expand.hang = true;  // holds still, its files written, until killed
  p.hangPidFile = dir_ / "expand.pid";
  const std::string bytes = p.Encode();
  const std::string pkg = workspace / "Olvenray-Device-Agent-2.0.24.pkg";
  ASSERT_EQ(base::WriteFileAtomic(pkg, bytes, 0644), nullptr);
  std::string outcome = "not run";
  // verifyPackage runs on a second thread because it blocks until the expansion tool ends.
  std::thread verify([&] { outcome = Outcome([&] { verifyPackage(pkg, ReleaseFor(bytes), options_); }); });
  std::optional<pid_t> tool;
  // Waits up to about 60 s for the tool to write its pid file.
  for (int i = 0; i < 6000 && !tool; ++i) {  // until the tool says it is expanding
    auto text = base::ReadFile(p.hangPidFile);
    if (text.ok() && !text->empty()) {
      tool = std::stoi(*text);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(tool) << "pkgutil never started expanding";
  auto entries = Entries(workspace.path());
  // While expanding, the workspace holds exactly the package and one expansion folder.
  ASSERT_EQ(entries.size(), 2u);
  const std::string folder = entries[0] == "Olvenray-Device-Agent-2.0.24.pkg" ? entries[1] : entries[0];
  // The folder's name is an upper-case hex UUID with no prefix. Its mode is 0700, and the expanded
  // files sit under its package subfolder.
  EXPECT_TRUE(std::regex_match(folder, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"))) << folder;
  EXPECT_EQ(Mode(workspace / folder), 0700u);
  EXPECT_TRUE(fs::exists(fs::path(workspace / folder) / "package/OlvenrayDeviceAgent.pkg/PackageInfo"));
  ::kill(*tool, SIGKILL);
  verify.join();
  EXPECT_EQ(outcome, kVerification);
  EXPECT_EQ(Entries(workspace.path()), std::vector<std::string>{"Olvenray-Device-Agent-2.0.24.pkg"});
}

TEST(UpdateCheck, ToolsThatCannotRunOrSayNothing) {
  // A tool that cannot start is a PlatformFailure.
  EXPECT_EQ(Outcome([] { runUpdateCheck("/nonexistent/pkgutil", {}, 10s); }), "platform");
  // stdout and stderr arrive as one joined stream, giving "out err".
  EXPECT_EQ(runUpdateCheck("/bin/sh", {"-c", "printf 'out '; printf err >&2"}, 60s), "out err");
  // Exit status 2 counts as a verification failure, as any nonzero status does.
  EXPECT_EQ(Outcome([] { runUpdateCheck("/bin/sh", {"-c", "exit 2"}, 60s); }), kVerification);
}

}  // namespace
}  // namespace setupapp
