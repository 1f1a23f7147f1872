/*
 * Tests InfoPlist and Bundle from the outside. The typed getters are checked against tables of
 * small XML property lists, where a value of any other type must read as nothing. The setters are
 * checked through a round trip of ToXml and Parse, and roots that are not dictionaries must be
 * rejected. Load is tried on a FIFO, a link and an oversized file placed by the testing helpers.
 * ForExecutable is checked inside and outside an ".app" layout, and IconPath with names that try
 * to leave Resources.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "testing/hostile_files.h"

namespace bundle {
namespace {

// Wraps the body in an XML header and a root dictionary, so the body supplies key/value pairs and
// "" gives an empty dictionary.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>" +
         body + "</dict></plist>\n";
}

// A string "true" or an integer 1 under K is not a Boolean. A missing key and an empty dictionary
// also give nothing.
TEST(InfoPlist, BooleansCountOnlyWhenTheyAreBooleans) {
  struct Case {
    const char* body;
    std::optional<bool> want;
  } cases[] = {
      {"<key>K</key><true/>", true},
      {"<key>K</key><false/>", false},
      {"<key>K</key><string>true</string>", std::nullopt},
      {"<key>K</key><integer>1</integer>", std::nullopt},
      {"<key>Other</key><true/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = InfoPlist::Parse(Plist(c.body));
    ASSERT_TRUE(p.ok()) << c.body;
    EXPECT_EQ(p->Bool("K"), c.want) << c.body;
  }
}

TEST(InfoPlist, StringsAndRoundTrip) {
  InfoPlist p;
  p.SetString("CFBundleShortVersionString", "2.0.23");
  p.SetBool("OlvenrayPiQualified", true);
  p.SetInteger("Number", 7);
  auto back = InfoPlist::Parse(p.ToXml());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->String("CFBundleShortVersionString"), "2.0.23");
  EXPECT_EQ(back->Bool("OlvenrayPiQualified"), true);
  // An integer is not read as a string, and on the next line a string is not read as a Boolean.
  EXPECT_EQ(back->String("Number"), std::nullopt);
  EXPECT_EQ(back->Bool("CFBundleShortVersionString"), std::nullopt);
  back->Remove("OlvenrayPiQualified");
  // Removing a key that is not there must not fail or disturb the others.
  back->Remove("Missing");
  EXPECT_EQ(back->Bool("OlvenrayPiQualified"), std::nullopt);
}

// In each case, at most one of StringArray and Integer yields a value. A mixed array fails as a
// whole, an empty array is an empty vector, and <real> is not an integer.
TEST(InfoPlist, StringArraysAndIntegersOnlyAsTheirOwnTypes) {
  struct Case {
    const char* body;
    std::optional<std::vector<std::string>> array;
    std::optional<long long> integer;
  } cases[] = {
      {"<key>K</key><array><string>/a b</string><string>--x</string></array>",
       std::vector<std::string>{"/a b", "--x"}, std::nullopt},
      {"<key>K</key><array/>", std::vector<std::string>{}, std::nullopt},
      {"<key>K</key><array><string>a</string><integer>1</integer></array>", std::nullopt, std::nullopt},
      {"<key>K</key><string>a</string>", std::nullopt, std::nullopt},
      {"<key>K</key><integer>30</integer>", std::nullopt, 30},
      {"<key>K</key><real>30</real>", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = InfoPlist::Parse(Plist(c.body));
    ASSERT_TRUE(p.ok()) << c.body;
    EXPECT_EQ(p->StringArray("K"), c.array) << c.body;
    EXPECT_EQ(p->Integer("K"), c.integer) << c.body;
  }
  InfoPlist p;
  p.SetStringArray("ProgramArguments", {"/Applications/X.app/Contents/MacOS/x", "--device-service"});
  p.SetInteger("ExitTimeOut", 30);
  auto back = InfoPlist::Parse(p.ToXml());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->StringArray("ProgramArguments"),
            (std::vector<std::string>{"/Applications/X.app/Contents/MacOS/x", "--device-service"}));
  EXPECT_EQ(back->Integer("ExitTimeOut"), 30);
  // Keys come back in the order they were set.
  EXPECT_EQ(back->Keys(), (std::vector<std::string>{"ProgramArguments", "ExitTimeOut"}));
}

TEST(InfoPlist, RejectsWhatIsNotADictionary) {
  // Empty text, text that is not a property list, and a root that is an array are all refused.
  for (const char* text : {"", "not a plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"}) {
    EXPECT_FALSE(InfoPlist::Parse(text).ok()) << text;
  }
}

// The property lists read are the LaunchAgent's, which anyone in the
// user's account can replace, and the bundle's own: a FIFO or a huge file
// in their place is refused at once; a link, as bundles may hold, is followed.
TEST(InfoPlist, LoadNeverWaitsOnWhatIsNoFile) {
  using testing_support::HostileFile;
  namespace fs = std::filesystem;
  // The folder is emptied and recreated on each run, then removed at 566.
  fs::path dir = fs::path(testing::TempDir()) / "bundle-hostile";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "Info.plist").string();
  // The expected error text for each kind. An empty string means Load must succeed, as the link is
  // followed to a valid list.
  const std::pair<HostileFile, std::string> cases[] = {
      {HostileFile::kFifo, "open " + path + ": not a regular file"},
      {HostileFile::kLink, ""},
      {HostileFile::kHuge, "property list is too large"},
  };
  for (const auto& [kind, error] : cases) {
    SCOPED_TRACE(testing_support::Name(kind));
    testing_support::PlaceHostileFile(kind, path, Plist("<key>CFBundleShortVersionString</key><string>9.1</string>"));
    std::optional<base::Result<InfoPlist>> p;
    // Load runs inside the lambda given to EndsWithoutAWriter, and the lambda fills p, so 560 also
    // checks that the lambda ran.
    EXPECT_TRUE(testing_support::EndsWithoutAWriter(path, [&] { p = InfoPlist::Load(path); }));
    ASSERT_TRUE(p.has_value());
    // A success compares as "", so one comparison covers both outcomes.
    EXPECT_EQ(p->ok() ? "" : base::Text(p->error()), error);
    if (p->ok()) {
      // Through the followed link, the value in the placed list is read.
      EXPECT_EQ((*p)->String("CFBundleShortVersionString"), "9.1");
    }
  }
  fs::remove_all(dir);
}

TEST(Bundle, ForExecutableFindsContentsAndInfo) {
  namespace fs = std::filesystem;
  // The ".app" folder's name contains spaces, so the derived paths must keep them intact.
  fs::path root = fs::path(testing::TempDir()) / "bundle-test" / "Olvenray Device Agent.app";
  fs::remove_all(root.parent_path());
  fs::create_directories(root / "Contents" / "MacOS");
  ASSERT_EQ(base::WriteFileAtomic((root / "Contents" / "Info.plist").string(),
                                  Plist("<key>CFBundleShortVersionString</key><string>9.1</string>"), 0644),
            nullptr);
  // An executable in Contents/MacOS resolves to the ".app" two levels up.
  Bundle b = Bundle::ForExecutable((root / "Contents" / "MacOS" / "OlvenraySetup").string());
  EXPECT_EQ(b.root, root.string());
  EXPECT_EQ(b.Executable("olvenray-device-agent"), (root / "Contents" / "MacOS" / "olvenray-device-agent").string());
  EXPECT_EQ(b.resources_dir, (root / "Contents" / "Resources").string());
  EXPECT_EQ(b.ShortVersion(), "9.1");

  // Outside a bundle: the executable's folder, no property list.
  Bundle loose = Bundle::ForExecutable((root.parent_path() / "bin" / "OlvenraySetup").string());
  // Outside a bundle, the root is the executable's own folder.
  EXPECT_EQ(loose.root, (root.parent_path() / "bin").string());
  EXPECT_EQ(loose.ShortVersion(), std::nullopt);

  // An unreadable property list reads as empty.
  ASSERT_EQ(base::WriteFileAtomic((root / "Contents" / "Info.plist").string(), "garbage", 0644), nullptr);
  EXPECT_EQ(Bundle::ForExecutable((root / "Contents" / "MacOS" / "x").string()).ShortVersion(), std::nullopt);
}

TEST(Bundle, IconIsAFileInResources) {
  Bundle b;
  b.resources_dir = "/A.app/Contents/Resources";
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> path;
  } cases[] = {
      {"AppIcon.png", "/A.app/Contents/Resources/AppIcon.png"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"../../../etc/x.png", std::nullopt},
      {"..", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh dictionary, so a name set by an earlier case cannot carry
    // over. A case with no name leaves the key absent.
    b.info = InfoPlist();
    if (c.name) b.info.SetString("CFBundleIconFile", *c.name);
    EXPECT_EQ(b.IconPath(), c.path) << c.name.value_or("(none)");
  }
}

}  // namespace
}  // namespace bundle
