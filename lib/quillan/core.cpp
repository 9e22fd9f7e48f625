/*
 * Compiles the board's single shared copy of the translation-table walk.
 */
#include "quillan/core.h"

#include "arm/mmu_impl.h"

template arm::u32 arm::detail::walk_tables<quillan::Quillan>(arm::Cpu&, quillan::Quillan&, arm::u32, arm::TlbEntry&);
