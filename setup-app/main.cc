#include "setup-app/entry.h"

int main(int argc, char** argv) { return setupapp::Main(argc, argv); }
