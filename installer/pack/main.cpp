// gravelin_pack: appends an installation package to Gravelin Install's executable.
#include <iostream>

#include "pack/pack_cli.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return gravelin::pack_cli(args, std::cout, std::cerr);
}
