/*
 * Tests the model manifest: which entries Digest accepts, and how it turns the file list into
 * canonical JSON before hashing. It also tests how DecodeModelManifest reads the plan form.
 * Finally it covers how Verify judges a directory on disk against a manifest and an approved
 * digest. Digest yields "sha256:" plus 64 lowercase hex digits, or an error for a bad entry or
 * manifest. Verify refuses a manifest whose digest differs from the approval, then checks the
 * directory's entries for type, presence, size and bytes.
 */
#include "adapters/model_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "adapters/tests/artifact_test_util.h"
#include "base/crypto.h"

namespace {

using adapters::ModelFile;
using adapters::ModelManifest;
using adapters_test::DigestOf;
using adapters_test::Entry;

// Any valid lowercase digest will do; the rule tests never compare it with file contents.
const std::string kHex = base::Sha256Hex("x");

// Maps success to empty text, so a case's want can use "" for valid.
std::string ErrText(const base::Result<std::string>& r) { return r.ok() ? "" : base::Text(r.error()); }

TEST(ModelManifestRules, EntryTable) {
  struct Case {
    std::string name;
    std::vector<ModelFile> files;
    std::string want;  // "" = valid
  };
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(toupper(c));
  const std::string bad = "invalid model manifest entry";
  // Digest leaves nested paths, a single dot and capital hex to later checks. It rejects empty,
  // absolute and dot-segment paths, doubled or trailing slashes, backslashes, a repeated path even
  // with another size, negative sizes, and digests that are not exactly 64 hex digits.
  const std::vector<Case> cases = {
      {"plain", {{"model.gguf", kHex, 5}}, ""},
      {"size zero", {{"empty", kHex, 0}}, ""},
      {"nested", {{"sub/file", kHex, 1}}, ""},
      {"single dot", {{".", kHex, 1}}, ""},
      {"capital digest", {{"a", upper, 1}}, ""},
      {"empty path", {{"", kHex, 1}}, bad},
      {"double slash", {{"a//b", kHex, 1}}, bad},
      {"dot prefix", {{"./a", kHex, 1}}, bad},
      {"trailing slash", {{"a/", kHex, 1}}, bad},
      {"dot dot inside", {{"a/../b", kHex, 1}}, bad},
      {"absolute", {{"/a", kHex, 1}}, bad},
      {"dot dot", {{"..", kHex, 1}}, bad},
      {"parent", {{"../a", kHex, 1}}, bad},
      {"backslash", {{"a\\b", kHex, 1}}, bad},
      {"duplicate", {{"a", kHex, 1}, {"b", kHex, 1}, {"a", kHex, 2}}, bad},
      {"negative size", {{"a", kHex, -1}}, bad},
      {"63 digits", {{"a", kHex.substr(1), 1}}, bad},
      {"66 digits", {{"a", kHex + "00", 1}}, bad},
      {"non hex", {{"a", "g" + kHex.substr(1), 1}}, bad},
      {"empty list", {}, "invalid model manifest"},
  };
  for (const auto& c : cases) {
    ModelManifest m{c.files};
    auto d = m.Digest();
    EXPECT_EQ(ErrText(d), c.want) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(d.ok()) << c.name;
      // substr(7) skips the "sha256:" prefix, and rfind at position 0 acts as a starts-with test.
      EXPECT_TRUE(base::IsLowerHex(d->substr(7), 64) && d->rfind("sha256:", 0) == 0) << *d;
    }
  }
}

TEST(ModelManifestRules, CountLimits) {
  ModelManifest m;
  // 10000 entries with sizes 0 to 9999 are allowed; one more exceeds the count limit and fails the
  // whole manifest.
  for (int i = 0; i < 10000; ++i) m.Files.push_back({"f" + std::to_string(i), kHex, i});
  EXPECT_TRUE(m.Digest().ok());
  m.Files.push_back({"extra", kHex, 1});
  EXPECT_EQ(ErrText(m.Digest()), "invalid model manifest");
}

TEST(ModelManifestDigest, CanonicalBytesAndOrder) {
  // Expected text written out by hand: sorted by bytes, fixed key order,
  // escapes for quote, controls, <>&, U+2028 and a stray byte.
  ModelManifest m{{
      {"b\xe2\x80\xa8<>&\"\n\x01\xff\xc3\xa9", kHex, 7},
      {"B", kHex, 0},
      {"a", kHex, 12345678901234},
  }};
  const std::string want = std::string("{\"files\":[") +
                           "{\"path\":\"B\",\"sha256\":\"" + kHex + "\",\"size\":0}," +
                           "{\"path\":\"a\",\"sha256\":\"" + kHex + "\",\"size\":12345678901234}," +
                           "{\"path\":\"b\\u2028\\u003c\\u003e\\u0026\\\"\\n\\u0001\\ufffd\xc3\xa9\",\"sha256\":\"" +
                           kHex + "\",\"size\":7}]}";
  auto d = m.Digest();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, "sha256:" + base::Sha256Hex(want));
  // Any input order yields the same digest.
  ModelManifest reversed{{m.Files[2], m.Files[0], m.Files[1]}};
  EXPECT_EQ(DigestOf(reversed), *d);
  // Sorting works on a copy.
  EXPECT_EQ(m.Files[0].Path.substr(0, 1), "b");

  // One byte changed anywhere changes the digest.
  std::vector<std::function<void(ModelManifest&)>> edits = {
      [](ModelManifest& x) { x.Files[1].Path = "C"; },
      [](ModelManifest& x) { x.Files[1].SHA256[0] = x.Files[1].SHA256[0] == 'a' ? 'b' : 'a'; },
      [](ModelManifest& x) { x.Files[1].Size = 1; },
  };
  // Each edit changes one field of one entry on a copy, so m's digest stays the reference.
  for (const auto& edit : edits) {
    ModelManifest copy = m;
    edit(copy);
    EXPECT_NE(DigestOf(copy), *d);
  }
}

TEST(ModelManifestDecode, ReadsPlanForm) {
  // Unknown keys are ignored, both in an entry and at the top level.
  auto v = base::json::ParseExact(R"({"files":[{"path":"a","sha256":")" + kHex + R"(","size":3,"x":1}],"y":2})");
  ASSERT_TRUE(v.ok());
  auto m = adapters::DecodeModelManifest(*v);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Path, "a");
  EXPECT_EQ(m->Files[0].Size, 3);
  // A path of the wrong JSON type fails decoding.
  auto bad = base::json::ParseExact(R"({"files":[{"path":1}]})");
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(adapters::DecodeModelManifest(*bad).ok());
}

// A model directory with two declared files, then one mutation per case.
TEST(ModelManifestVerify, DirectoryMutations) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> mutate;
    std::string want;
  };
  // Symlinks fail even when they point at declared files. Extra files, hidden or not, and extra
  // fifos count as undeclared, but an empty subdirectory is allowed. A directory under a declared
  // name reads as missing, while a fifo there reads as the wrong type.
  const std::vector<Case> cases = {
      {"intact", [](const std::string&) {}, ""},
      {"empty subdirectory", [](const std::string& d) { ::mkdir((d + "/empty").c_str(), 0700); }, ""},
      {"symlink to declared file",
       [](const std::string& d) { ASSERT_EQ(::symlink("model.gguf", (d + "/alias").c_str()), 0); },
       "model symlinks are forbidden"},
      {"declared file replaced by symlink",
       [](const std::string& d) {
         ::unlink((d + "/model.gguf").c_str());
         ASSERT_EQ(::symlink("sub/part.bin", (d + "/model.gguf").c_str()), 0);
       },
       "model symlinks are forbidden"},
      {"hidden metadata file", [](const std::string& d) { adapters_test::WriteFile(d + "/.DS_Store", "x"); },
       "undeclared model file"},
      {"fifo under declared name",
       [](const std::string& d) {
         ::unlink((d + "/model.gguf").c_str());
         ASSERT_EQ(::mkfifo((d + "/model.gguf").c_str(), 0600), 0);
       },
       "model file size or type differs"},
      {"extra fifo",
       [](const std::string& d) { ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0); },
       "undeclared model file"},
      {"grown file", [](const std::string& d) { adapters_test::WriteFile(d + "/model.gguf", "weights!!"); },
       "model file size or type differs"},
      {"same size other bytes", [](const std::string& d) { adapters_test::WriteFile(d + "/model.gguf", "WEIGHTS!"); },
       "model artifact digest differs"},
      {"missing file", [](const std::string& d) { ::unlink((d + "/sub/part.bin").c_str()); },
       "model artifacts missing"},
      {"directory under declared name",
       [](const std::string& d) {
         ::unlink((d + "/model.gguf").c_str());
         ::mkdir((d + "/model.gguf").c_str(), 0700);
       },
       "model artifacts missing"},
  };
  ModelManifest m{{Entry("model.gguf", "weights!"), Entry("sub/part.bin", "part")}};
  const std::string approved = DigestOf(m);
  for (const auto& c : cases) {
    adapters_test::TempDir tmp;
    const std::string dir = tmp / "models/abc";
    // Both declared files are written read-only, as FetchModel leaves them, before each mutation.
    adapters_test::WriteFile(dir + "/model.gguf", "weights!", 0400);
    adapters_test::WriteFile(dir + "/sub/part.bin", "part", 0400);
    c.mutate(dir);
    EXPECT_EQ(base::Text(m.Verify(dir, approved)), c.want) << c.name;
  }
}

TEST(ModelManifestVerify, DirectoryAndApproval) {
  adapters_test::TempDir tmp;
  const std::string dir = tmp / "m";
  adapters_test::WriteFile(dir + "/a", "abc");
  ModelManifest m{{Entry("a", "abc")}};
  const std::string approved = DigestOf(m);
  EXPECT_EQ(base::Text(m.Verify(dir, approved)), "");
  // Any approval other than the manifest's own digest is refused, even though the directory
  // matches.
  EXPECT_EQ(base::Text(m.Verify(dir, "sha256:" + std::string(64, '0'))), "model manifest differs from approval");
  // An empty manifest has no valid digest, so it can never match an approval.
  EXPECT_EQ(base::Text(ModelManifest{}.Verify(dir, approved)), "model manifest differs from approval");
  // A missing path, a symlink to the real directory and a regular file are all refused with the
  // same error.
  EXPECT_EQ(base::Text(m.Verify(tmp / "missing", approved)), "invalid model directory");
  ASSERT_EQ(::symlink(dir.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(base::Text(m.Verify(tmp / "link", approved)), "invalid model directory");
  EXPECT_EQ(base::Text(m.Verify(dir + "/a", approved)), "invalid model directory");

  // A digest in capitals is valid but never verifies.
  ModelManifest upper = m;
  for (auto& c : upper.Files[0].SHA256) c = static_cast<char>(toupper(c));
  // The approval is recomputed for the capitalized manifest, so the failure comes from the file
  // check, not from approval.
  EXPECT_EQ(base::Text(upper.Verify(dir, DigestOf(upper))), "model artifact digest differs");
}

}  // namespace
