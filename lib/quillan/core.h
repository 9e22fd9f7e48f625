#pragma once
// The processor core on the board's bus. The core's out-of-line bus-generic bodies are
// compiled once, for Quillan, in core.cpp; these declarations keep every other file that runs
// the processor on the board from compiling its own copy.
#include "arm/mmu.h"
#include "quillan/quillan.h"

extern template arm::u32 arm::detail::walk_tables<quillan::Quillan>(arm::Cpu&, quillan::Quillan&, arm::u32,
                                                                    arm::TlbEntry&);
