#pragma once

#include "ints.h"

namespace pxa270 {

using namespace ints;

}  // namespace pxa270
