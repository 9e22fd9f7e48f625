// The interpreter's handlers for the board's bus, compiled once here: the run loop and every
// other file that steps the processor on the board dispatch through these tables, and compiled
// blocks call the handlers in them.
#include "arm/arm_impl.h"
#include "arm/thumb_impl.h"
#include "quillan/quillan.h"

template struct arm::ArmHandlerTable<quillan::Quillan>;
template struct arm::ThumbHandlerTable<quillan::Quillan>;
