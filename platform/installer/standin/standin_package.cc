/*
 * Imitates pkgutil, spctl and xcrun for packages that are JSON StandinPackage objects. Encode and
 * Decode convert a package to and from a JSON object carrying a marker, four per-tool answers and
 * a list of files with base64 content. RunPackageTool accepts only the exact argument forms it
 * knows and reads the named package. It decodes the package only when acceptPackages is set, and
 * otherwise prints each tool's refusal. For expansion it writes the listed files into a new folder
 * before giving the expand answer. Answer either prints a tool's output and returns its status, or
 * writes its pid and blocks forever.
 */
#include "platform/installer/standin/standin_package.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"

namespace platform::installer {

namespace {

using json = nlohmann::json;

// Far above any stand-in package a test writes.
constexpr size_t kPackageLimit = 64 << 20;

json EncodeTool(const StandinTool& t) {
  // The output is base64-encoded so that arbitrary bytes survive in JSON text.
  return json{{"output_base64", base::Base64Encode(t.output)}, {"status", t.status}, {"hang", t.hang}};
}

base::Error DecodeTool(const json& j, StandinTool& t) {
  // A null or missing field leaves t's existing value. A "hang" that is not a Boolean reads as
  // false instead of being an error.
  if (j.is_null()) return nullptr;
  if (!j.is_object()) return base::NewError("tool answer is not an object");
  if (auto it = j.find("output_base64"); it != j.end()) {
    if (!it->is_string()) return base::NewError("output is not text");
    auto bytes = base::Base64Decode(it->get<std::string>());
    if (!bytes) return base::NewError("output is not base64");
    t.output = *bytes;
  }
  if (auto it = j.find("status"); it != j.end()) {
    if (!it->is_number_integer()) return base::NewError("status is not a number");
    t.status = it->get<int>();
  }
  if (auto it = j.find("hang"); it != j.end()) t.hang = it->is_boolean() && it->get<bool>();
  return nullptr;
}

// A relative path that stays below the destination.
bool SafeRelative(const std::string& p) {
  // Splits on '/' and refuses any empty, "." or ".." part, so "a/b" passes while "a//b", "a/",
  // "./a" and "../x" fail.
  if (p.empty() || p[0] == '/') return false;
  size_t start = 0;
  // The bound is <= so that the part after the last '/' is checked too. With "a/", that last part
  // is empty and fails.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string Usage(const std::string& tool) {
  if (tool == "pkgutil") return "usage: pkgutil [--check-signature PKG | --expand-full PKG DIR]\n";
  if (tool == "spctl") return "usage: spctl -a -vv -t install PKG\n";
  // Any tool name other than pkgutil or spctl gets xcrun's usage.
  return "usage: xcrun stapler validate PKG\n";
}

// What a tool answers for a package: hang, or print and return the status.
int Answer(const StandinPackage& pkg, const StandinTool& tool, std::string& out) {
  if (tool.hang) {
    // The pid lets the process that started the tool find and signal it. A failed write is ignored
    // and the tool hangs anyway.
    if (!pkg.hangPidFile.empty()) {
      (void)base::WriteFileAtomic(pkg.hangPidFile, std::to_string(getpid()) + "\n", 0600);
    }
    // pause returns after each handled signal, so only a signal that ends the process stops this
    // loop.
    for (;;) pause();
  }
  out += tool.output;
  return tool.status;
}

}  // namespace

std::string StandinPackage::Encode() const {
  json files_json = json::array();
  for (const auto& [path, content] : files) {
    files_json.push_back(json{{"path", path}, {"content_base64", base::Base64Encode(content)}});
  }
  // Decode requires the marker key to be set to 1.
  json j{{"olvenray_standin_package", 1},     {"check_signature", EncodeTool(checkSignature)},
         {"spctl", EncodeTool(spctl)},          {"stapler", EncodeTool(stapler)},
         {"expand", EncodeTool(expand)},        {"files", files_json}};
  if (!hangPidFile.empty()) j["hang_pid_file"] = hangPidFile;
  return j.dump();
}

base::Result<StandinPackage> StandinPackage::Decode(std::string_view bytes) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so is
  // refused on the next line.
  json j = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.value("olvenray_standin_package", 0) != 1) return base::NewError("not a package");
  StandinPackage p;
  const std::pair<const char*, StandinTool*> tools[] = {
      {"check_signature", &p.checkSignature}, {"spctl", &p.spctl}, {"stapler", &p.stapler}, {"expand", &p.expand}};
  for (const auto& [key, tool] : tools) {
    auto it = j.find(key);
    // A tool missing from the object keeps its default answer. The first malformed tool stops
    // decoding with its error.
    if (it == j.end()) continue;
    if (base::Error err = DecodeTool(*it, *tool)) return err;
  }
  if (auto it = j.find("files"); it != j.end()) {
    if (!it->is_array()) return base::NewError("files is not a list");
    for (const auto& f : *it) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) return base::NewError("bad file entry");
      auto content = base::Base64Decode(f.value("content_base64", ""));
      if (!content) return base::NewError("file content is not base64");
      p.files.emplace_back(f["path"].get<std::string>(), *content);
    }
  }
  // A hang_pid_file that is not a string is ignored rather than refused.
  if (auto it = j.find("hang_pid_file"); it != j.end() && it->is_string()) p.hangPidFile = it->get<std::string>();
  return p;
}

int RunPackageTool(const std::string& tool, const std::vector<std::string>& args, bool acceptPackages,
                   std::string& out) {
  std::string pkgPath, dest;
  enum { kSignature, kExpand, kGatekeeper, kStapler } command;
  // Only the exact argument lists are accepted. For example, spctl needs exactly five arguments,
  // "-a -vv -t install PKG", with the package last.
  if (tool == "pkgutil" && args.size() == 2 && args[0] == "--check-signature") {
    command = kSignature;
    pkgPath = args[1];
  } else if (tool == "pkgutil" && args.size() == 3 && args[0] == "--expand-full") {
    command = kExpand;
    pkgPath = args[1];
    dest = args[2];
  } else if (tool == "spctl" && args.size() == 5 && args[0] == "-a" && args[1] == "-vv" && args[2] == "-t" &&
             args[3] == "install") {
    command = kGatekeeper;
    pkgPath = args[4];
  } else if (tool == "xcrun" && args.size() == 3 && args[0] == "stapler" && args[1] == "validate") {
    command = kStapler;
    pkgPath = args[2];
  } else {
    out += Usage(tool);
    return 2;
  }

  // Reads at most kPackageLimit, which is 64 << 20 = 67108864 bytes, and follows links. A package
  // that cannot be read ends with status 1 whether or not packages are accepted.
  auto bytes = base::ReadRegularFile(pkgPath, kPackageLimit, /*follow_links=*/true);
  if (!bytes.ok()) {
    out += "Error: could not read " + pkgPath + ": " + base::Text(bytes.error()) + "\n";
    return 1;
  }
  // Without acceptPackages, every readable package is refused, so each command prints its refusal
  // and returns 1.
  auto pkg = acceptPackages ? StandinPackage::Decode(*bytes) : base::Result<StandinPackage>(base::NewError("refused"));
  if (!pkg.ok()) {
    if (command == kSignature) out += "Package \"" + base::Basename(pkgPath) + "\":\n   Status: no signature\n";
    else if (command == kGatekeeper) out += pkgPath + ": rejected\nsource=no usable signature\n";
    else if (command == kStapler) out += pkgPath + " does not have a ticket stapled to it.\n";
    else out += "Error: could not expand " + pkgPath + "\n";
    return 1;
  }
  switch (command) {
    case kSignature:
      return Answer(*pkg, pkg->checkSignature, out);
    case kGatekeeper:
      return Answer(*pkg, pkg->spctl, out);
    case kStapler:
      return Answer(*pkg, pkg->stapler, out);
    // Expansion leaves the switch to extract the files, and its answer comes last.
    case kExpand:
      break;
  }
  struct stat st;
  // lstat is used so that even a dangling link already at the destination counts as existing.
  if (lstat(dest.c_str(), &st) == 0) {
    out += "Error: " + dest + " already exists\n";
    return 1;
  }
  // mkdir creates only the last level, so the destination's parent must already exist.
  if (mkdir(dest.c_str(), 0755) != 0) {
    out += "Error: could not create " + dest + "\n";
    return 1;
  }
  for (const auto& [path, content] : pkg->files) {
    // Files are written in order, and the first bad path stops with status 1, leaving earlier
    // files in place.
    if (!SafeRelative(path)) {
      out += "Error: bad path in package: " + path + "\n";
      return 1;
    }
    const std::string target = dest + "/" + path;
    // Creates the folders for nested entries, e.g. dest/a/b for the entry "a/b/c".
    if (base::Error err = base::MkdirAll(base::Dirname(target), 0755)) {
      out += "Error: " + base::Text(err) + "\n";
      return 1;
    }
    if (base::Error err = base::WriteFileInPlace(target, content, 0644)) {
      out += "Error: " + base::Text(err) + "\n";
      return 1;
    }
  }
  // The expand answer, including any hang, comes only after every file is written.
  return Answer(*pkg, pkg->expand, out);
}

}  // namespace platform::installer
