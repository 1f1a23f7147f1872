#pragma once
// The application bundle ("X.app/Contents/{MacOS,Resources,Info.plist}") and
// its information property list, read and written with libplist.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bundle {

// A property list whose root is a dictionary (the bundle's information
// property list, and the LaunchAgent's).
class InfoPlist {
 public:
  InfoPlist();  // an empty dictionary
  // XML or binary property list text; the root must be a dictionary.
  static base::Result<InfoPlist> Parse(std::string_view data);
  static base::Result<InfoPlist> Load(const std::string& path);

  // The value when the key holds a string (resp. a Boolean); nothing for a
  // missing key or a value of another type.
  std::optional<std::string> String(const std::string& key) const;
  std::optional<bool> Bool(const std::string& key) const;
  // The dictionary's keys, in the order they are stored.
  std::vector<std::string> Keys() const;
  std::optional<long long> Integer(const std::string& key) const;
  // Nothing unless the key holds an array whose items are all strings.
  std::optional<std::vector<std::string>> StringArray(const std::string& key) const;

  void SetString(const std::string& key, const std::string& value);
  void SetBool(const std::string& key, bool value);
  void SetInteger(const std::string& key, long long value);
  void SetStringArray(const std::string& key, const std::vector<std::string>& values);
  void Remove(const std::string& key);
  std::string ToXml() const;

 private:
  std::shared_ptr<void> dict_;  // plist_t, freed with plist_free
};

// The setup app's windows (the window layer's Qt backend and the windowed
// app on it), a library in Frameworks that the app loads only for a windowed
// start.
inline constexpr char kSetupWindowLibrary[] = "OlvenraySetupWindow.so";
// The setup app's helper modes with everything that talks to the service
// (libcurl, OpenSSL), a library in Frameworks that the app loads only when a
// helper mode needs more than a key already in the Keychain.
inline constexpr char kSetupNetworkLibrary[] = "OlvenraySetupNetwork.so";

struct Bundle {
  std::string root;            // the ".app" folder, or the executable's folder outside a bundle
  std::string executable_dir;  // Contents/MacOS
  std::string resources_dir;   // Contents/Resources
  std::string frameworks_dir;  // Contents/Frameworks (the executable's folder outside a bundle)
  InfoPlist info;              // empty when there is none or it cannot be read

  // A program beside this one in Contents/MacOS.
  std::string Executable(const std::string& name) const;
  std::optional<std::string> ShortVersion() const { return info.String("CFBundleShortVersionString"); }
  // The application icon's file in Resources (CFBundleIconFile), or nothing.
  std::optional<std::string> IconPath() const;

  // The bundle an executable at this path belongs to: ".../Contents/MacOS/x"
  // belongs to the ".app" two levels up; any other executable is its own
  // folder, without an information property list.
  static Bundle ForExecutable(const std::string& executable_path);
  // The running program's bundle.
  static const Bundle& Main();
};

}  // namespace bundle
