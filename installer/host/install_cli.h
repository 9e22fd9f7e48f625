// The host build of Gravelin Install: runs the installer against a folder tree.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace gravelin {

// Runs with the given arguments (without the program name); returns the exit status.
int install_cli(const std::vector<std::string>& args, const std::string& own_executable, std::ostream& out,
                std::ostream& err);

}  // namespace gravelin
