// The helper modes that talk to the service, as a library of the bundle:
// OlvenraySetup loads it only for them, so a key helper start that finds its
// key settled never loads libcurl, OpenSSL and the libraries below them.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "setup-app/entry.h"

extern "C" __attribute__((visibility("default"))) int OlvenraySetupRunHelperMode(int argc, char** argv) {
  try {
    const std::vector<std::string> words(argv, argv + argc);
    if (auto status = setupapp::dispatchHelperMode(words, setupapp::DefaultHelperModes(), std::cout, std::cerr)) {
      return *status;
    }
    std::cerr << "OlvenraySetup: no helper mode matches the command line.\n";
  } catch (const std::exception& e) {
    std::cerr << "OlvenraySetup: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "OlvenraySetup: the helper mode ended with an unknown failure.\n";
  }
  return 1;
}
