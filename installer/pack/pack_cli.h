// gravelin_pack: appends a package to a copy of the installer's executable.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace gravelin {

// Runs with the given arguments (without the program name); returns the exit status.
int pack_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace gravelin
