// The windowed app as a library of the bundle: OlvenraySetup loads it only
// when no helper mode matches, so the helper modes that coding tools start
// again and again never load Qt and the libraries below it.
#include <exception>
#include <iostream>

#include "setup-app/windowed.h"

extern "C" __attribute__((visibility("default"))) int OlvenraySetupRunWindowed(int argc, char** argv) {
  try {
    return setupapp::runWindowedApp(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "OlvenraySetup: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "OlvenraySetup: the window ended with an unknown failure.\n";
  }
  return 1;
}
