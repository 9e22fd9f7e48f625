#pragma once
// The trail of a run's steps: which 64 KiB regions ever held an executed instruction, and
// enough to name the addresses of the last kTrailJumps steps, kept by every way of stepping
// (one step at a time, straight runs, compiled blocks) for almost nothing per step.
//
// A step is named by its key: its address with the instruction set in bit 0 (1 for Thumb;
// addresses are at least halfword-aligned). Steps mostly follow one another at consecutive
// addresses; only a step that does not follow the one before (a branch taken, an exception,
// an interrupt, the same address again) is written down, as the pair (key of the step before,
// key of this step), in a ring of kTrailJumps pairs. Going back from the last step, the step
// before any step is the `from` of the newest pair not yet used when the step's key is that
// pair's `to`, and otherwise the address one instruction lower: a stretch of consecutive
// addresses holds its first address once, at its start, so the first match is its start. The
// last kTrailJumps steps hold fewer than kTrailJumps jumps between them, so the ring always
// reaches back far enough.
//
// The rule for writers: a pair is written exactly once, and only when the step it leads to
// is sure to be taken (its r15 is then that address, which a later interrupt entry keeps).
// Compiled code writes pairs through `next` itself: the ring is aligned to twice its size, so
// that moving on past its end is one AND that clears one address bit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "arm/bus.h"

namespace arm {

inline constexpr std::size_t kTrailJumps = 512;
inline constexpr std::size_t kTrailBytes = kTrailJumps * sizeof(u64);
inline constexpr std::size_t kTrailAlignment = 2 * kTrailBytes;
inline constexpr u32 kRegionCount = 65536;
// The key no step has before the first (it would be a Thumb step at the last halfword).
inline constexpr u32 kNoStepKey = 0xFFFFFFFF;
inline constexpr u32 kNoRegion = 0xFFFFFFFF;

inline u32 step_key(u32 address, bool thumb) { return (address & ~1u) | u32(thumb); }
// The key of the step right after `key` when nothing changes the flow.
inline u32 following_key(u32 key) { return key + ((key & 1) ? 2 : 4); }

class StepTrail {
public:
    StepTrail()
        : jumps_(static_cast<u64*>(::operator new(kTrailBytes, std::align_val_t(kTrailAlignment)))),
          regions_(std::make_unique<u8[]>(kRegionCount)) {
        for (std::size_t k = 0; k < kTrailJumps; ++k) jumps_.get()[k] = ~u64{0};
        next_ = jumps_.get();
    }

    // A step at `key` about to be taken by a caller that does not follow the flow itself.
    void step(u32 key) {
        if (key != following_key(last_)) jump(last_, key);
        last_ = key;
    }
    // The step after `from` is `to`, not the next address.
    void jump(u32 from, u32 to) {
        *next_ = u64(from) | u64(to) << 32;
        next_ = wrapped(next_ + 1);
    }
    // The key of the last step, as far as whoever steps next needs to know: a step that
    // follows it at the next address needs no pair.
    void set_last(u32 key) { last_ = key; }
    u32 last() const { return last_; }

    // A step at `address` is about to be taken: its region is marked.
    void mark_region(u32 address) {
        const u32 region = address >> 16;
        if (region == last_region_) [[likely]]
            return;
        regions_[region] = 1;
        last_region_ = region;
    }
    bool region_marked(u32 region) const { return regions_[region] != 0; }
    const u8* regions() const { return regions_.get(); }

    // For compiled code: where the next pair goes (updated by it) and the region flags.
    u64** next_slot() { return &next_; }
    u8* region_flags() { return regions_.get(); }

    // The addresses of the last n steps (n at most kTrailJumps and at most the steps taken,
    // the last of them `last()`), oldest first.
    std::vector<u32> last_steps(std::size_t n) const {
        std::vector<u32> keys(n);
        if (n == 0) return keys;
        const u64* pair = next_;
        u32 key = last_;
        for (std::size_t k = n; k-- > 0;) {
            keys[k] = key & ~1u;
            if (k == 0) break;
            const u64* newest = pair == jumps_.get() ? jumps_.get() + kTrailJumps - 1 : pair - 1;
            if (u32(*newest >> 32) == key) {
                key = u32(*newest);
                pair = newest;
            } else {
                key -= (key & 1) ? 2 : 4;
            }
        }
        return keys;
    }

private:
    struct AlignedDelete {
        void operator()(u64* p) const { ::operator delete(p, std::align_val_t(kTrailAlignment)); }
    };
    u64* wrapped(u64* p) const {
        return reinterpret_cast<u64*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{kTrailBytes});
    }

    std::unique_ptr<u64, AlignedDelete> jumps_;
    u64* next_ = nullptr;
    u32 last_ = kNoStepKey;
    std::unique_ptr<u8[]> regions_;
    u32 last_region_ = kNoRegion;
};

}  // namespace arm
