// The interpreter's handlers for the flat test bus, compiled once for all the tests that step
// a processor on it.
#include "arm/arm_impl.h"
#include "arm/thumb_impl.h"
#include "test_bus.h"

template struct arm::ArmHandlerTable<arm::test::TestBus>;
template struct arm::ThumbHandlerTable<arm::test::TestBus>;
