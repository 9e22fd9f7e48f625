#pragma once

#include "ints.h"

namespace quillan {

using namespace ints;

}  // namespace quillan
