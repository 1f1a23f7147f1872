#include "device-agent/cli.h"

int main(int argc, char** argv) { return deviceagent::Main(argc, argv); }
