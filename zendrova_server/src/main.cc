#include "zendrovad/daemon.h"

int main(int argc, char** argv) { return zendrovad::run_main(argc, argv); }
