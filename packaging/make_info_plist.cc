// Writes the bundle's information property list.
// Usage: olv-make-info-plist OUTPUT KEY=string:VALUE|KEY=bool:true|false ...
#include <cstdio>
#include <string>

#include "base/files.h"
#include "platform/bundle/bundle.h"

// Each argument after OUTPUT becomes one dictionary entry. Given OUTPUT alone, the tool writes an
// empty dictionary.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT KEY=TYPE:VALUE...\n", argv[0]);
    return 2;
  }
  bundle::InfoPlist info;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // The colon is searched from the '=' onward, so for "A=string:x:y" the key is "A", the type is
    // "string" and the value is "x:y".
    size_t eq = arg.find('='), colon = arg.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) {
      std::fprintf(stderr, "bad entry %s\n", argv[i]);
      return 2;
    }
    std::string key = arg.substr(0, eq), type = arg.substr(eq + 1, colon - eq - 1), value = arg.substr(colon + 1);
    if (type == "string") {
      info.SetString(key, value);
    } else if (type == "bool" && (value == "true" || value == "ON" || value == "1")) {
      info.SetBool(key, true);
    } else if (type == "bool" && (value == "false" || value == "OFF" || value == "0" || value.empty())) {
      info.SetBool(key, false);
    } else {
      std::fprintf(stderr, "bad entry %s\n", argv[i]);
      return 2;
    }
  }
  // Bad arguments exit with 2, while a failed write exits with 1. The list is written atomically
  // with mode 0644.
  if (base::Error err = base::WriteFileAtomic(argv[1], info.ToXml(), 0644)) {
    std::fprintf(stderr, "%s\n", base::Text(err).c_str());
    return 1;
  }
  return 0;
}
