// The package tools' stand-in as the setup app runs it: each command's
// arguments, what a stand-in package scripts, and everything else refused.
#include "platform/installer/standin/standin_package.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/files.h"
#include "base/process.h"
#include "testing/scratch.h"

namespace platform::installer {
namespace {

struct Out {
  int status = -1;
  std::string text;
};

Out RunTool(const std::string& tool, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.path = std::string(OLVENRAY_PACKAGE_TOOLS_STANDIN) + "/" + tool;
  spec.args = args;
  base::RunOptions opts;
  opts.merge_stderr = true;
  auto ran = base::RunProcess(base::Context::Background(), spec, opts);
  if (!ran.ok()) return {};
  return {ran->exit_code, ran->out};
}

TEST(PackageToolsStandin, CommandsAnswerWhatThePackageScripts) {
  testing_support::ScratchDir dir("pkgtools");
  StandinPackage pkg;
  // The scripted statuses differ from one another (0, 3, 65), so each case shows that its own
  // tool's entry answered, not a default or a neighbour's.
  pkg.checkSignature = {"Package \"x\":\n   Status: signed\n    1. Developer ID Installer: Someone (ABC)\n", 0, false};
  pkg.spctl = {"accepted\n", 3, false};
  pkg.stapler = {"", 65, false};
  pkg.files = {{"Base.pkg/PackageInfo", "<pkg-info version=\"1.2.3\"/>"}};
  const std::string path = dir / "a.pkg";
  ASSERT_EQ(base::WriteFileAtomic(path, pkg.Encode(), 0600), nullptr);
  const std::string junk = dir / "junk.pkg";
  ASSERT_EQ(base::WriteFileAtomic(junk, "xar!\x00\x1c", 0600), nullptr);

  struct Case {
    const char* name;
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string contains;
  } cases[] = {
      {"signature", "pkgutil", {"--check-signature", path}, 0, "Developer ID Installer: Someone (ABC)"},
      {"gatekeeper status", "spctl", {"-a", "-vv", "-t", "install", path}, 3, "accepted"},
      {"stapler status", "xcrun", {"stapler", "validate", path}, 65, ""},
      {"spctl without -vv", "spctl", {"-a", "-t", "install", path}, 2, "usage"},
      {"pkgutil unknown option", "pkgutil", {"--payload-files", path}, 2, "usage"},
      {"a real package is unsigned", "pkgutil", {"--check-signature", junk}, 1, "Status: no signature"},
      {"nor accepted by Gatekeeper", "spctl", {"-a", "-vv", "-t", "install", junk}, 1, "rejected"},
      {"nor expanded", "pkgutil", {"--expand-full", junk, dir / "never"}, 1, ""},
      {"a missing package", "xcrun", {"stapler", "validate", dir / "missing.pkg"}, 1, "could not read"},
  };
  // An empty `contains` always matches because find("") returns 0, so those cases check only the
  // status.
  for (const Case& c : cases) {
    Out got = RunTool(c.tool, c.args);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.text;
    EXPECT_NE(got.text.find(c.contains), std::string::npos) << c.name << ": " << got.text;
  }
  struct stat st;
  // The refused expansion of the junk package must not have created its destination.
  EXPECT_NE(lstat((dir / "never").c_str(), &st), 0);

  // Expansion creates the destination and its tree, and never writes into
  // one that exists.
  Out expanded = RunTool("pkgutil", {"--expand-full", path, dir / "out"});
  EXPECT_EQ(expanded.status, 0) << expanded.text;
  auto info = base::ReadFile(dir / "out/Base.pkg/PackageInfo");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, "<pkg-info version=\"1.2.3\"/>");
  // A second expansion into the folder the first one created must fail with status 1 and report
  // that it already exists.
  Out again = RunTool("pkgutil", {"--expand-full", path, dir / "out"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.text.find("already exists"), std::string::npos) << again.text;

  // A path leaving the destination is refused.
  pkg.files = {{"../escaped", "x"}};
  // Rewrites a.pkg so its only file climbs out of the destination. "out2/../escaped" would land at
  // dir/escaped, which must not appear.
  ASSERT_EQ(base::WriteFileAtomic(path, pkg.Encode(), 0600), nullptr);
  Out escaped = RunTool("pkgutil", {"--expand-full", path, dir / "out2"});
  EXPECT_EQ(escaped.status, 1);
  EXPECT_NE(lstat((dir / "escaped").c_str(), &st), 0);
}

}  // namespace
}  // namespace platform::installer
