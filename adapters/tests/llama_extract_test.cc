/*
 * Tests extractLlamaRuntime on tar archives built in a scratch directory. A good archive holds one
 * top directory with a real library file and a chain of symlinked library names; it must extract
 * to a flat directory of regular files whose names and contents match the manifest. Hostile
 * variants must fail with a specific message and leave nothing beside the destination.
 * Uncompressed input, an existing destination and an empty manifest are refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "adapters/llama_install.h"
#include "adapters/tests/archive_builder.h"
#include "adapters/tests/artifact_test_util.h"

namespace {

using namespace adapters_test;

// Every member must sit under this single top directory; another prefix, or none, is an unexpected
// member.
const std::string kTop = "llama-b11457/";
const std::string kLib = std::string(3000, 'L') + "library";
const std::string kOther = "other program";
const std::string kLicense = "license text";

// The three library names share kLib's digest and size, so a link between any two of them is
// acceptable, while a link to "other" is refused for its different digest.
adapters::ModelManifest SmallManifest() {
  return adapters::ModelManifest{{
      Entry("LICENSE", kLicense),
      Entry("lib.0.dylib", kLib),
      Entry("lib.1.0.dylib", kLib),
      Entry("lib.dylib", kLib),
      Entry("other", kOther),
  }};
}

// lib.dylib links to lib.0.dylib, which links to lib.1.0.dylib, a two-step chain ending at the
// only regular library file.
std::vector<Member> GoodMembers() {
  return {Dir(kTop),
          File(kTop + "LICENSE", kLicense),
          File(kTop + "lib.1.0.dylib", kLib),
          Symlink(kTop + "lib.0.dylib", "lib.1.0.dylib"),
          Symlink(kTop + "lib.dylib", "lib.0.dylib"),
          File(kTop + "other", kOther)};
}

// Returns the error text, "" on success. The destination is work/content under tmp and must not
// exist yet, while its parent work must, so every caller creates work first.
std::string Extract(const TempDir& tmp, const std::vector<Member>& members, const adapters::ModelManifest& m,
                    bool gzip = true) {
  const std::string archive = tmp / "a.tar.gz";
  if (!WriteArchive(archive, members, gzip)) return "<archive not written>";
  int fd = ::open(archive.c_str(), O_RDONLY);
  // The archive goes in as an open descriptor, not as a path.
  auto err = adapters::extractLlamaRuntime(fd, tmp / "work/content", m);
  ::close(fd);
  return base::Text(err);
}

// Each link name becomes a regular file holding the target's bytes, with mode 0700 like the real
// files.
TEST(LlamaExtract, LinksBecomeCopies) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "work");
  ASSERT_EQ(Extract(tmp, GoodMembers(), SmallManifest()), "");
  const std::string d = tmp / "work/content";
  EXPECT_EQ(Listing(d), (std::vector<std::string>{"LICENSE", "lib.0.dylib", "lib.1.0.dylib", "lib.dylib", "other"}));
  for (const auto& n : Listing(d)) {
    struct stat st;
    ASSERT_EQ(::lstat((d + "/" + n).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << n;
  }
  EXPECT_EQ(ReadAll(d + "/lib.dylib"), kLib);
  EXPECT_EQ(ReadAll(d + "/lib.0.dylib"), kLib);
}

TEST(LlamaExtract, HostileArchives) {
  struct Case {
    std::string name;
    std::function<void(std::vector<Member>&)> edit;
    std::string want;
  };
  // Swaps every member whose name is the given one under kTop, leaving the member order unchanged.
  auto replace = [](std::vector<Member>& ms, const std::string& name, Member m) {
    for (auto& x : ms) {
      if (x.name == kTop + name) x = m;
    }
  };
  // Most hostile shapes share this message, so those cases only show that extraction is refused,
  // not which check fired.
  const std::string unexpected = "unexpected runtime archive member";
  const std::vector<Case> cases = {
      {"extra readme", [](auto& ms) { ms.push_back(File(kTop + "README.md", "hi")); }, unexpected},
      {"missing member", [](auto& ms) { ms.pop_back(); }, "runtime archive incomplete"},
      {"wrong prefix",
       [](auto& ms) {
         for (auto& m : ms) m.name = "llama-b9999/" + m.name.substr(kTop.size());
       },
       unexpected},
      {"no prefix",
       [](auto& ms) {
         ms.erase(ms.begin());
         for (auto& m : ms) m.name = m.name.substr(kTop.size());
       },
       unexpected},
      {"repeated member", [](auto& ms) { ms.push_back(File(kTop + "other", kOther)); }, unexpected},
      {"subdirectory member", [](auto& ms) { ms.insert(ms.begin() + 1, Dir(kTop + "sub/")); }, unexpected},
      {"nested declared-looking file", [](auto& ms) { ms.push_back(File(kTop + "sub/other", kOther)); }, unexpected},
      {"traversal", [](auto& ms) { ms.insert(ms.begin() + 1, File(kTop + "../escaped", "x")); }, unexpected},
      {"absolute name", [](auto& ms) { ms.insert(ms.begin() + 1, File("/tmp/olv-escaped", "x")); }, unexpected},
      {"absolute under top", [](auto& ms) { ms.insert(ms.begin() + 1, File("/" + kTop + "other", "x")); },
       unexpected},
      {"size differs", [&](auto& ms) { replace(ms, "other", File(kTop + "other", kOther + "!")); },
       "runtime member size differs"},
      {"bomb past the declared size",
       [&](auto& ms) { replace(ms, "other", File(kTop + "other", std::string(16 << 20, '\0'))); },
       "runtime member size differs"},
      {"hard link member", [&](auto& ms) { replace(ms, "lib.0.dylib", Hardlink(kTop + "lib.0.dylib", kTop + "lib.1.0.dylib")); },
       "invalid runtime archive member type"},
      {"device member", [&](auto& ms) { replace(ms, "other", Device(kTop + "other")); },
       "invalid runtime archive member type"},
      {"fifo member", [&](auto& ms) { replace(ms, "other", Fifo(kTop + "other")); },
       "invalid runtime archive member type"},
      {"directory under a declared name", [&](auto& ms) { replace(ms, "other", Dir(kTop + "other")); },
       unexpected},
      {"link outside the tree", [&](auto& ms) { replace(ms, "lib.dylib", Symlink(kTop + "lib.dylib", "../../etc/passwd")); },
       "invalid runtime library link"},
      {"absolute link", [&](auto& ms) { replace(ms, "lib.dylib", Symlink(kTop + "lib.dylib", "/etc/passwd")); },
       "invalid runtime library link"},
      {"link to undeclared name", [&](auto& ms) { replace(ms, "lib.dylib", Symlink(kTop + "lib.dylib", "libc.dylib")); },
       "invalid runtime library link"},
      {"link with another digest", [&](auto& ms) { replace(ms, "lib.dylib", Symlink(kTop + "lib.dylib", "other")); },
       "invalid runtime library link"},
      {"link to itself", [&](auto& ms) { replace(ms, "lib.dylib", Symlink(kTop + "lib.dylib", "lib.dylib")); },
       "cyclic runtime library link"},
      {"links in a cycle",
       [&](auto& ms) { replace(ms, "lib.1.0.dylib", Symlink(kTop + "lib.1.0.dylib", "lib.dylib")); },
       "cyclic runtime library link"},
  };
  // A fresh TempDir per case keeps a leftover from one case from hiding or causing a failure in
  // the next.
  for (const auto& c : cases) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "work");
    auto members = GoodMembers();
    c.edit(members);
    EXPECT_EQ(Extract(tmp, members, SmallManifest()), c.want) << c.name;
    // Nothing lands beside the destination.
    EXPECT_EQ(Listing(tmp / "work"), std::vector<std::string>{"content"}) << c.name;
    EXPECT_FALSE(Exists(tmp / "escaped")) << c.name;
  }
  // The absolute-name case would have written outside the scratch directory, so this path is
  // checked once after all cases.
  EXPECT_FALSE(Exists("/tmp/olv-escaped"));
}

// A plain tar is refused before the destination is created.
TEST(LlamaExtract, RefusesUncompressedAndExistingDestination) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "work");
  EXPECT_NE(Extract(tmp, GoodMembers(), SmallManifest(), /*gzip=*/false), "");
  // Refused as a stream, before the destination is made.
  EXPECT_FALSE(Exists(tmp / "work/content"));

  TempDir tmp2;
  std::filesystem::create_directories(tmp2 / "work/content");
  // An existing destination is refused and left empty, so extraction never merges into a directory
  // already there.
  EXPECT_NE(Extract(tmp2, GoodMembers(), SmallManifest()), "");
  EXPECT_TRUE(Listing(tmp2 / "work/content").empty());

  TempDir tmp3;
  std::filesystem::create_directories(tmp3 / "work");
  // An empty manifest is refused with this exact text before the destination is created.
  EXPECT_EQ(Extract(tmp3, GoodMembers(), adapters::ModelManifest{}), "invalid model manifest");
  EXPECT_FALSE(Exists(tmp3 / "work/content"));
}

}  // namespace
