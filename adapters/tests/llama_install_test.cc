/*
 * Tests installing the llama.cpp runtime against a simulated release host and asset host, plus the
 * distribution records, the release data file and the macOS-version rule for whether installing is
 * allowed. Each install test builds a ServiceSim and scripts GET answers with a packed release
 * archive. It then installs into a temporary root through the Install helper and checks three
 * things: the error text, the files left on disk, and the requests the sim recorded. An empty
 * base::Text of an error means success throughout.
 */
#include "adapters/llama_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "adapters/tests/artifact_test_util.h"
#include "base/process.h"
#include "platform/system/system.h"
#include "testing/llama_release_sim.h"
#include "testing/service_sim.h"
#include "testing/testing.h"

namespace {

using namespace adapters_test;
using testing_support::LlamaArchiveAnswer;
using testing_support::PackedLlamaRelease;
using testing_support::packedLlamaRelease;
using testing_support::RecordedRequest;
using testing_support::ServiceSim;
using testing_support::SimResponse;

// Both hosts come from the adapters, so the sim answers exactly the names the installer will
// contact.
const std::string kRelease = adapters::LlamaReleaseHost();
const std::string kAssets = adapters::LlamaAssetHost();

// Forces installable to true so the host's own macOS version does not decide the outcome. A null
// context falls back to Background. The default limit is 256 << 20, which is 268435456 bytes.
base::Error Install(const std::string& root, const std::string& arch, const base::ContextPtr& ctx = nullptr,
                    int64_t limit = int64_t{256} << 20) {
  adapters::llamaInstallOptions o;
  o.arch = arch;
  o.installable = true;
  o.archive_limit = limit;
  return adapters::ensureLlamaRuntimeWith(ctx ? ctx : base::Context::Background(), root, o);
}

// Each architecture gets a fresh sim and temporary directory, so requests and files from one
// iteration never count in the other.
TEST(LlamaInstall, InstallsBothArchitectures) {
  for (const std::string arch : {"amd64", "arm64"}) {
    ServiceSim sim({kRelease, kAssets});
    PackedLlamaRelease rel = packedLlamaRelease(arch);
    // The release host sends the archive on to its asset host.
    sim.On("GET", rel.path, [&](const RecordedRequest&) {
      SimResponse r;
      // A 302 makes the installer fetch from the asset host named in Location, which the second
      // route answers.
      r.status = 302;
      r.headers = {{"Location", "https://" + kAssets + "/asset/1"}};
      return r;
    });
    sim.On("GET", "/asset/1", [&](const RecordedRequest&) { return LlamaArchiveAnswer(rel.archive); });
    TempDir tmp;
    // The root sits alone under its parent, so the parent listing below can show that nothing
    // besides the root remains.
    const std::string root = tmp / ("agent/" + adapters::llamaRuntimeDirName(arch) + "/b11457");
    ASSERT_EQ(base::Text(Install(root, arch)), "") << arch;
    EXPECT_EQ(base::Text(adapters::verifyLlamaRuntimeFor(arch, root)), "") << arch;
    // These counts match the manifest sizes checked in LlamaDistribution.Records.
    EXPECT_EQ(Listing(root).size(), arch == "amd64" ? 56u : 60u);
    for (const auto& n : Listing(root)) {
      struct stat st;
      ASSERT_EQ(::lstat((root + "/" + n).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
      // Every installed entry must be a regular file (lstat, so a symlink would fail) with mode
      // exactly 0700.
      EXPECT_EQ(st.st_mode & 0777, 0700u) << n;
    }
    // Only the root is left in the parent: the staging directory is gone.
    EXPECT_EQ(Listing(base::Dirname(root)), std::vector<std::string>{"b11457"});
    auto hosts = sim.Requests();
    // Exactly two requests: the redirecting one to the release host, then the archive fetch from
    // the asset host.
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].host, kRelease);
    EXPECT_EQ(hosts[1].host, kAssets);
    // The packed llama-server runs.
    base::ProcessSpec cmd;
    cmd.path = root + "/llama-server";
    cmd.args = {"--version"};
    auto run = base::RunProcess(base::Context::Background(), cmd);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exit_code, 0);
    // The version line is read from the process's standard error stream.
    EXPECT_NE(run->err.find("version: 11457"), std::string::npos);

    // A second call only verifies.
    EXPECT_EQ(base::Text(Install(root, arch)), "");
    // An unchanged request count shows the second call downloaded nothing.
    EXPECT_EQ(sim.Requests().size(), 2u);
  }
}

// The public entry points: this host's architecture and macOS version.
TEST(LlamaInstall, NativeEntryPoints) {
  const std::string arch = adapters::nativeArchitecture();
  ASSERT_TRUE(arch == "amd64" || arch == "arm64");
  // The native entry points decide installability from this machine, so the test cannot run where
  // that answer is no.
  if (!adapters::LlamaRuntimeInstallable()) GTEST_SKIP() << "the build's macOS version does not install " << arch;
  PackedLlamaRelease rel = packedLlamaRelease(arch);
  ServiceSim sim({kRelease, kAssets});
  sim.On("GET", rel.path, [&](const RecordedRequest&) { return LlamaArchiveAnswer(rel.archive); });
  TempDir tmp;
  const std::string root = tmp / (adapters::llamaRuntimeDirName(arch) + "/" + adapters::kLlamaBuild);
  // Verification fails before anything is installed at the root.
  EXPECT_NE(base::Text(adapters::VerifyLlamaRuntime(root)), "");
  ASSERT_EQ(base::Text(adapters::EnsureLlamaRuntime(base::Context::Background(), root)), "");
  EXPECT_EQ(base::Text(adapters::VerifyLlamaRuntime(root)), "");
}

TEST(LlamaInstall, ExistingRootIsOnlyVerified) {
  ServiceSim sim({kRelease, kAssets});
  TempDir tmp;
  const std::string root = tmp / "rt/b11457";
  std::filesystem::create_directories(root);
  // The sim has no route yet, so any download attempt would fail with a download message. This
  // error shows that an existing but empty root is only verified.
  EXPECT_EQ(base::Text(Install(root, "amd64")), "model artifacts missing");

  PackedLlamaRelease rel = packedLlamaRelease("amd64");
  sim.On("GET", rel.path, [&](const RecordedRequest&) { return LlamaArchiveAnswer(rel.archive); });
  const std::string good = tmp / "good/b11457";
  ASSERT_EQ(base::Text(Install(good, "amd64")), "");
  // One byte of one file changed: fails on every call, never reinstalled.
  std::string lic = ReadAll(good + "/LICENSE");
  // Flipping the low bit of one byte keeps the length, so only the content digest can catch it.
  lic[0] ^= 1;
  WriteFile(good + "/LICENSE", lic, 0700);
  size_t before = sim.Requests().size();
  EXPECT_EQ(base::Text(Install(good, "amd64")), "model artifact digest differs");
  EXPECT_EQ(base::Text(Install(good, "amd64")), "model artifact digest differs");
  // No new requests and the altered file left as written: a failed verification never triggers a
  // reinstall.
  EXPECT_EQ(sim.Requests().size(), before);
  EXPECT_EQ(ReadAll(good + "/LICENSE"), lic);
}

TEST(LlamaInstall, RefusesBeforeDownloading) {
  ServiceSim sim({kRelease, kAssets});
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  // A symlinked parent is refused by name before any download.
  EXPECT_EQ(base::Text(Install(tmp / "link/rt/b11457", "arm64")), "runtime parent must be a real directory");
  adapters::llamaInstallOptions o;
  o.arch = "arm64";
  o.installable = false;
  // With installable false the call refuses before touching disk or network.
  EXPECT_EQ(base::Text(adapters::ensureLlamaRuntimeWith(base::Context::Background(), tmp / "rt/b11457", o)),
            "llama.cpp distribution requires a supported Mac and macOS version");
  // Neither refusal created the parent or sent a request.
  EXPECT_FALSE(Exists(tmp / "rt"));
  EXPECT_TRUE(sim.Requests().empty());
}

TEST(LlamaInstall, DownloadFailures) {
  PackedLlamaRelease rel = packedLlamaRelease("arm64");
  std::string other = rel.archive;
  // Same length as the real archive but one byte differs, so only the digest check can reject it.
  other[other.size() / 2] ^= 1;
  // Builds a handler that answers every request with a 301 to the given location.
  auto redirect = [](const std::string& to) {
    return [to](const RecordedRequest&) {
      SimResponse r;
      r.status = 301;
      r.headers = {{"Location", to}};
      return r;
    };
  };
  struct Case {
    std::string name;
    std::function<void(ServiceSim&)> script;
    std::string want;
    // Cases without an explicit limit use the same 256 MiB default as Install.
    int64_t limit = int64_t{256} << 20;
  };
  // With a limit equal to the archive size the download fails with the digest message, while size
  // + 1 succeeds below. So an archive must be strictly smaller than the limit.
  const std::vector<Case> cases = {
      {"not found", [&](ServiceSim&) {}, "runtime download rejected"},
      {"server error", [&](ServiceSim& s) { s.On("GET", rel.path, [](auto&) { return SimResponse::Status(503); }); },
       "runtime download rejected"},
      {"other digest", [&](ServiceSim& s) { s.On("GET", rel.path, [&](auto&) { return LlamaArchiveAnswer(other); }); },
       "runtime archive digest differs"},
      {"archive at the size cap",
       [&](ServiceSim& s) { s.On("GET", rel.path, [&](auto&) { return LlamaArchiveAnswer(rel.archive); }); },
       "runtime archive digest differs", static_cast<int64_t>(rel.archive.size())},
      {"body cut short",
       [&](ServiceSim& s) {
         s.On("GET", rel.path, [&](auto&) {
           SimResponse r;
           r.content_length = static_cast<long long>(rel.archive.size());
           // The stream writes half the promised length and returns false, ending the body early.
           r.stream = [&](const testing_support::StreamWrite& w) {
             w(rel.archive.data(), rel.archive.size() / 2);
             return false;
           };
           return r;
         });
       },
       "runtime archive digest differs"},
      {"redirect to another host",
       [&](ServiceSim& s) { s.On("GET", rel.path, redirect("https://elsewhere.example/a")); },
       "runtime download unavailable"},
      {"redirect to plain http", [&](ServiceSim& s) { s.On("GET", rel.path, redirect("http://" + kAssets + "/a")); },
       "runtime download unavailable"},
      {"redirect loop", [&](ServiceSim& s) { s.On("GET", rel.path, redirect("https://" + kAssets + rel.path)); },
       "runtime download unavailable"},
  };
  for (const auto& c : cases) {
    // Registering elsewhere.example lets the sim answer that host too. The refusal in the
    // other-host case then comes from the installer, not from an unknown name.
    ServiceSim sim({kRelease, kAssets, "elsewhere.example"});
    c.script(sim);
    TempDir tmp;
    const std::string root = tmp / "rt/b11457";
    EXPECT_EQ(base::Text(Install(root, "arm64", nullptr, c.limit)), c.want) << c.name;
    // After every failure the parent holds no root and no staging directory.
    EXPECT_TRUE(Listing(tmp / "rt").empty()) << c.name;
    if (c.name == "redirect loop") {
      // A redirect that points back at the release path is followed until the installer gives up,
      // after six requests in all.
      EXPECT_EQ(sim.Requests().size(), 6u);
    }
  }
  // Just under the cap is fine.
  ServiceSim sim({kRelease, kAssets});
  sim.On("GET", rel.path, [&](auto&) { return LlamaArchiveAnswer(rel.archive); });
  TempDir tmp;
  EXPECT_EQ(base::Text(Install(tmp / "rt/b11457", "arm64", nullptr, static_cast<int64_t>(rel.archive.size()) + 1)),
            "");
}

TEST(LlamaInstall, NeverReplacesARootThatAppeared) {
  // Another installer puts a root in place while this one downloads: the
  // final rename must fail rather than replace it, even when it is empty.
  PackedLlamaRelease rel = packedLlamaRelease("amd64");
  ServiceSim sim({kRelease, kAssets});
  TempDir tmp;
  const std::string root = tmp / "rt/b11457";
  sim.On("GET", rel.path, [&](const RecordedRequest&) {
    // The root appears while the archive is being served, that is, after the installer's own
    // existence check.
    std::filesystem::create_directories(root);
    return LlamaArchiveAnswer(rel.archive);
  });
  EXPECT_NE(base::Text(Install(root, "amd64")), "");
  // The pre-existing empty root is left empty and no staging directory remains beside it.
  EXPECT_TRUE(Listing(root).empty());
  EXPECT_EQ(Listing(tmp / "rt"), std::vector<std::string>{"b11457"});
}

TEST(LlamaInstall, CancelledBeforeRenameLeavesNoRoot) {
  PackedLlamaRelease rel = packedLlamaRelease("amd64");
  ServiceSim sim({kRelease, kAssets});
  TempDir tmp;
  const std::string root = tmp / "rt/b11457";
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  sim.On("GET", rel.path, [&, cancel = cancel](const RecordedRequest&) {
    SimResponse r;
    r.content_length = static_cast<long long>(rel.archive.size());
    r.stream = [&, cancel](const testing_support::StreamWrite& w) {
      // The whole body is sent before cancelling, so the failure comes from the cancellation seen
      // after the download and before the rename.
      bool ok = w(rel.archive.data(), rel.archive.size());
      cancel();
      return ok;
    };
    return r;
  });
  EXPECT_NE(base::Text(Install(root, "amd64", ctx)), "");
  // Cancellation leaves neither a root nor a staging directory.
  EXPECT_TRUE(Listing(tmp / "rt").empty());
}

TEST(LlamaDistribution, Records) {
  // Only darwin is a supported platform, and only amd64 and arm64 are supported architectures.
  EXPECT_EQ(base::Text(adapters::llamaDistributionFor("linux", "amd64").error()),
            "unsupported llama.cpp distribution platform");
  EXPECT_EQ(base::Text(adapters::llamaDistributionFor("darwin", "386").error()),
            "unsupported llama.cpp distribution architecture");
  for (const std::string arch : {"amd64", "arm64"}) {
    auto d = adapters::llamaDistributionFor("darwin", arch);
    ASSERT_TRUE(d.ok()) << base::Text(d.error());
    EXPECT_EQ(d->ArchiveURL, "https://" + kRelease + "/ggml-org/llama.cpp/releases/download/b11457/llama-b11457-bin-macos-" +
                                 (arch == "amd64" ? "x64" : "arm64") + ".tar.gz");
    // Sixty-four lowercase hex digits, the length of a SHA-256 hex digest.
    EXPECT_TRUE(base::IsLowerHex(d->ArchiveSHA256, 64));
    EXPECT_EQ(d->Manifest.Files.size(), arch == "amd64" ? 56u : 60u);
  }
  // arm64 gets the plain directory name and amd64 the one ending in -intel.
  EXPECT_EQ(adapters::llamaRuntimeDirName("arm64"), "runtime-llamacpp");
  EXPECT_EQ(adapters::llamaRuntimeDirName("amd64"), "runtime-llamacpp-intel");
}

// The release data file shipped with the sources names the release's files.
TEST(LlamaDistribution, ReleaseDataFile) {
  // Read from the source tree, so the test checks the shipped data file rather than the
  // compiled-in copy.
  auto text = base::ReadFile(testing_support::SourceDir() + "/adapters/llama_release.json");
  ASSERT_TRUE(text.ok());
  auto v = base::json::ParseExact(*text);
  ASSERT_TRUE(v.ok());
  std::map<std::string, std::vector<std::string>> names;
  for (const auto& d : (*v)["distributions"]) {
    auto m = adapters::DecodeModelManifest(d["manifest"]);
    ASSERT_TRUE(m.ok());
    // Groups manifest paths by each distribution's architecture field.
    for (const auto& f : m->Files) names[d["architecture"].get<std::string>()].push_back(f.Path);
    // rfind with position 0 is a prefix test: every archive path must lie under the b11457 release
    // download path.
    EXPECT_EQ(d["archive_path"].get<std::string>().rfind("/ggml-org/llama.cpp/releases/download/b11457/", 0), 0u);
  }
  ASSERT_EQ(names["amd64"].size(), 56u);
  ASSERT_EQ(names["arm64"].size(), 60u);
  std::vector<std::string> extra;
  // std::set_difference expects both ranges sorted, so this relies on each manifest listing its
  // paths in sorted order. The result is what arm64 has beyond amd64.
  std::set_difference(names["arm64"].begin(), names["arm64"].end(), names["amd64"].begin(), names["amd64"].end(),
                      std::back_inserter(extra));
  // These four Metal files account for the whole gap of 60 minus 56.
  EXPECT_EQ(extra, (std::vector<std::string>{"ggml-metal-tuning", "libggml-metal.0.26.0.dylib",
                                             "libggml-metal.0.dylib", "libggml-metal.dylib"}));
}

// By these rows, amd64 accepts 14 and later (14.5 and 14 yes, 13.6.1 no) and arm64 accepts 15 and
// later (14.5 no, 15.0 yes). Surrounding whitespace is trimmed, and text that does not start with
// a number is refused. A failed sw_vers run or an unknown architecture also gives false.
TEST(LlamaInstallable, VersionTable) {
  struct Case {
    std::string arch;
    base::Result<std::string> out;
    bool want;
  };
  const std::vector<Case> cases = {
      {"amd64", std::string("14.5\n"), true},   {"arm64", std::string("14.5\n"), false},
      {"arm64", std::string("15.0\n"), true},   {"arm64", std::string(" 26.1 \n"), true},
      {"amd64", std::string("13.6.1\n"), false}, {"amd64", std::string("14"), true},
      {"amd64", std::string("abc\n"), false},   {"amd64", std::string(""), false},
      {"amd64", std::string("1x.0"), false},    {"amd64", std::string(".14"), false},
      {"amd64", base::Result<std::string>(base::NewError("exit status 1")), false},
      {"riscv64", std::string("15.0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapters::llamaRuntimeInstallableFor(c.arch, c.out), c.want)
        << c.arch << " " << (c.out.ok() ? *c.out : "error");
  }
}

TEST(LlamaInstallable, SwVersProgram) {
  TempDir tmp;
  // The fake prints 14.5 only when called with -productVersion, so the test also checks the
  // argument passed.
  WriteFile(tmp / "sw_vers", "#!/bin/sh\n[ \"$1\" = -productVersion ] && echo 14.5\n", 0700);
  auto out = platform::ProductVersionFrom(tmp / "sw_vers", std::chrono::seconds(2));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "14.5\n");
  WriteFile(tmp / "hung", "#!/bin/sh\nexec sleep 30\n", 0700);
  // The script sleeps far past the 300 ms timeout, so the call must return an error rather than
  // wait.
  auto hung = platform::ProductVersionFrom(tmp / "hung", std::chrono::milliseconds(300));
  EXPECT_FALSE(hung.ok());
  // A timed-out version query counts as not installable.
  EXPECT_FALSE(adapters::llamaRuntimeInstallableFor("amd64", hung));
  EXPECT_FALSE(platform::ProductVersionFrom(tmp / "missing", std::chrono::seconds(2)).ok());
  // The build's own answer reads as a version.
  auto own = platform::ProductVersion(std::chrono::seconds(2));
  ASSERT_TRUE(own.ok());
  // Only checks that the real answer starts with a digit, since the exact version depends on the
  // machine.
  EXPECT_TRUE(!own->empty() && isdigit(static_cast<unsigned char>((*own)[0])));
}

}  // namespace
