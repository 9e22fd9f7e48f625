// The interpreter's handlers for the differential test's bus.
#include "arm/arm_impl.h"
#include "arm/thumb_impl.h"
#include "diff_bus.h"

template struct arm::ArmHandlerTable<arm::diff::DiffBus>;
template struct arm::ThumbHandlerTable<arm::diff::DiffBus>;
