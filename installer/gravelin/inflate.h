// One-shot zlib decompression of a package file.
#pragma once

#include <vector>

#include "gravelin/platform.h"

namespace gravelin {

// Inflates one zlib stream that must produce exactly expected_size bytes. Output grows
// as the stream yields it, so a lying size field cannot make it allocate in advance.
bool inflate_exact(const std::vector<u8>& compressed, u32 expected_size, std::vector<u8>& out);

}  // namespace gravelin
