// gravelin_install: Gravelin Install built for the host, reading the package appended
// to its own executable (or to the one given with --package).
#include <iostream>

#include "host/install_cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return gravelin::install_cli(args, "/proc/self/exe", std::cout, std::cerr);
}
