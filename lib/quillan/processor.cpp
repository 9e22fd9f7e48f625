// The processor core's bus-generic bodies for the board's bus, compiled once here: the
// interpreter's handlers, which the run loop and every other file that steps the processor on
// the board dispatch through and compiled blocks call, and the page-table walk. No other file
// sees their definitions, so none compiles a copy of its own.
#include "arm/arm_impl.h"
#include "arm/mmu_impl.h"
#include "arm/thumb_impl.h"
#include "quillan/quillan.h"

template struct arm::ArmHandlerTable<quillan::Quillan>;
template struct arm::ThumbHandlerTable<quillan::Quillan>;
template arm::u32 arm::detail::walk_tables<quillan::Quillan>(arm::Cpu&, quillan::Quillan&, arm::u32, arm::TlbEntry&);
