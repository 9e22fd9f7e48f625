#include "arm/compile.h"

namespace arm {

CodeCache::CodeCache()
    : blocks_(x64::kGeneratesCode ? std::make_unique<std::array<CompiledBlock, kBlockSlots>>() : nullptr),
      memory_(x64::kGeneratesCode ? kCodeMemorySize : 0) {}

void CodeCache::clear() {
    if (blocks_) blocks_->fill(CompiledBlock{});
    used_ = 0;
}

}  // namespace arm
