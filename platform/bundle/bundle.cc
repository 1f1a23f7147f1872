/*
 * Wraps a libplist dictionary in InfoPlist, whose dict_ is a shared_ptr with a plist_free deleter,
 * so copies of an InfoPlist share one tree and changes through one are seen by all. Parse and Load
 * build one from bytes or a file, and refuse oversized input or a root that is not a dictionary.
 * The typed getters return nothing unless the node has exactly the requested type, and the setters
 * replace any existing value for the key. Bundle::ForExecutable derives a bundle's folders from an
 * executable path and loads Contents/Info.plist. Main builds the running program's bundle once and
 * keeps it.
 */
#include "platform/bundle/bundle.h"

#include <plist/plist.h>

#include "base/files.h"
#include "base/process.h"
#include "platform/system/process.h"

namespace bundle {

namespace {

// A shared_ptr built from a null pointer still runs its deleter, so the deleter skips null.
std::shared_ptr<void> Own(plist_t p) {
  return std::shared_ptr<void>(p, [](void* q) {
    if (q != nullptr) plist_free(static_cast<plist_t>(q));
  });
}

}  // namespace

InfoPlist::InfoPlist() : dict_(Own(plist_new_dict())) {}

base::Result<InfoPlist> InfoPlist::Parse(std::string_view data) {
  // The 16 MiB (16777216-byte) cap also keeps the length within the uint32_t it is cast to on the
  // next line.
  if (data.size() > 16 * 1024 * 1024) return base::NewError("property list is too large");
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return base::NewError("property list could not be read");
  if (plist_get_node_type(root) != PLIST_DICT) {
    // This root was never handed to Own, so it must be freed here.
    plist_free(root);
    return base::NewError("property list root is not a dictionary");
  }
  InfoPlist p;
  // Reassigning dict_ releases the empty dictionary the default constructor made.
  p.dict_ = Own(root);
  return p;
}

base::Result<InfoPlist> InfoPlist::Load(const std::string& path) {
  // The LaunchAgent's list can be replaced by anyone in the user's account:
  // what is no regular file is refused without being waited on. A link is
  // followed, as a bundle may hold one.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  // Reading up to one byte past the limit lets a file of exactly 16777216 bytes pass, while one of
  // 16777217 bytes is caught on 233.
  auto data = base::ReadRegularFile(path, kLimit + 1, /*follow_links=*/true);
  if (!data.ok()) return data.error();
  if (data->size() > kLimit) return base::NewError("property list is too large");
  return Parse(*data);
}

std::optional<std::string> InfoPlist::String(const std::string& key) const {
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict_.get()), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* v = nullptr;
  // libplist returns a malloc'd copy of the string, which is released with free once it is copied
  // into out.
  plist_get_string_val(node, &v);
  if (v == nullptr) return std::nullopt;
  std::string out(v);
  free(v);
  return out;
}

std::optional<bool> InfoPlist::Bool(const std::string& key) const {
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict_.get()), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::vector<std::string> InfoPlist::Keys() const {
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(static_cast<plist_t>(dict_.get()), &it);
  if (it == nullptr) return keys;
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    // Each returned key is a fresh copy, freed after copying. A null key marks the end of the
    // dictionary.
    plist_dict_next_item(static_cast<plist_t>(dict_.get()), it, &key, &value);
    if (key == nullptr) break;
    keys.emplace_back(key);
    free(key);
  }
  free(it);
  return keys;
}

std::optional<long long> InfoPlist::Integer(const std::string& key) const {
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict_.get()), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  // This libplist keeps every integer as 64 unsigned bits; negative ones wrap.
  return static_cast<long long>(v);
}

// A single item that is not a string makes the whole result nothing, while an empty array gives an
// empty vector.
std::optional<std::vector<std::string>> InfoPlist::StringArray(const std::string& key) const {
  plist_t node = plist_dict_get_item(static_cast<plist_t>(dict_.get()), key.c_str());
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  const uint32_t n = plist_array_get_size(node);
  for (uint32_t i = 0; i < n; ++i) {
    plist_t item = plist_array_get_item(node, i);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    char* v = nullptr;
    plist_get_string_val(item, &v);
    if (v == nullptr) return std::nullopt;
    out.emplace_back(v);
    free(v);
  }
  return out;
}

void InfoPlist::SetString(const std::string& key, const std::string& value) {
  // plist_dict_set_item replaces any value already under the key, and the dictionary takes
  // ownership of the new node.
  plist_dict_set_item(static_cast<plist_t>(dict_.get()), key.c_str(), plist_new_string(value.c_str()));
}

void InfoPlist::SetBool(const std::string& key, bool value) {
  plist_dict_set_item(static_cast<plist_t>(dict_.get()), key.c_str(), plist_new_bool(value ? 1 : 0));
}

// Negative values are stored as their 64-bit unsigned pattern, so -1 becomes 2^64-1 and is read
// back by Integer as -1 through the cast.
void InfoPlist::SetInteger(const std::string& key, long long value) {
  plist_dict_set_item(static_cast<plist_t>(dict_.get()), key.c_str(),
                      plist_new_uint(static_cast<uint64_t>(value)));
}

void InfoPlist::SetStringArray(const std::string& key, const std::vector<std::string>& values) {
  plist_t array = plist_new_array();
  for (const std::string& v : values) plist_array_append_item(array, plist_new_string(v.c_str()));
  plist_dict_set_item(static_cast<plist_t>(dict_.get()), key.c_str(), array);
}

void InfoPlist::Remove(const std::string& key) {
  plist_t d = static_cast<plist_t>(dict_.get());
  // The lookup first makes removing a missing key do nothing.
  if (plist_dict_get_item(d, key.c_str()) != nullptr) plist_dict_remove_item(d, key.c_str());
}

std::string InfoPlist::ToXml() const {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(static_cast<plist_t>(dict_.get()), &xml, &len);
  // A null result from plist_to_xml gives an empty string.
  std::string out(xml != nullptr ? xml : "", len);
  free(xml);
  return out;
}

std::string Bundle::Executable(const std::string& name) const { return base::JoinPath(executable_dir, name); }

std::optional<std::string> Bundle::IconPath() const {
  auto name = info.String("CFBundleIconFile");
  // A file name in Resources, never a path out of it.
  if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
    return std::nullopt;
  }
  return base::JoinPath(resources_dir, *name);
}

Bundle Bundle::ForExecutable(const std::string& executable_path) {
  Bundle b;
  // For "/A/X.app/Contents/MacOS/x", dir is ".../MacOS" and contents is "/A/X.app/Contents", so
  // root becomes "/A/X.app".
  std::string dir = base::Dirname(base::CleanPath(executable_path));
  std::string contents = base::Dirname(dir);
  if (base::Basename(dir) == "MacOS" && base::Basename(contents) == "Contents") {
    b.root = base::Dirname(contents);
    b.executable_dir = dir;
    b.resources_dir = base::JoinPath(contents, "Resources");
    b.frameworks_dir = base::JoinPath(contents, "Frameworks");
    auto info = InfoPlist::Load(base::JoinPath(contents, "Info.plist"));
    // When loading fails, info stays the empty dictionary made by Bundle's default construction.
    if (info.ok()) b.info = std::move(*info);
  } else {
    b.root = dir;
    b.executable_dir = dir;
    b.resources_dir = dir;
    b.frameworks_dir = dir;
  }
  return b;
}

const Bundle& Bundle::Main() {
  // A function-local static is initialised once, even under concurrent first calls. The
  // "./unknown" fallback gives ForExecutable a non-empty path, which takes the loose-executable
  // branch.
  static const Bundle main = [] {
    std::string self = platform::SelfExecutable();
    return ForExecutable(self.empty() ? std::string("./unknown") : self);
  }();
  return main;
}

}  // namespace bundle
