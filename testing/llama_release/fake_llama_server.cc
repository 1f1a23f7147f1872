// Test double for llama.cpp's llama-server, packed into the test builds'
// runtime release archive in place of the real program.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::fprintf(stderr, "version: 11457 (test release)\nbuilt with a test toolchain\n");
      return 0;
    }
  }
  std::fprintf(stderr, "llama-server test double: only --version is answered\n");
  return 1;
}
