/*
 * Defines the eight marker bytes the package reader searches the executable for.
 */
#include "gravelin/package.h"

namespace gravelin {

const u8 package_magic[8] = {'Q', 'N', 'I', 'Z', 'I', 'P', 0, 0};

}  // namespace gravelin
