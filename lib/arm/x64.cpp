/*
 * Fills in the relative displacements of generated x86-64 jumps and maps the memory that code runs
 * in. A jump to a known target is resolved at once; one to an unbound label leaves the address of
 * its field in the label until bind() patches it. Distances are computed between executable
 * addresses, while the bytes go through the writable view. A target out of reach sets overflowed_,
 * and a failed mapping leaves the memory object empty.
 */
#include "arm/x64.h"

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace arm::x64 {

bool Writer::patch(u8* at, const void* target) {
    // The processor counts from the end of the four-byte field: with `at` 0x1000 and target
    // 0x1010, 0xC is stored.
    const i64 distance = static_cast<const u8*>(target) - (at + 4);
    if (distance != i64(i32(distance))) {
        overflowed_ = true;
        return false;
    }
    const i32 rel = i32(distance);
    std::memcpy(writable(at), &rel, sizeof rel);
    return true;
}

void Writer::displacement_to(const void* target) {
    u8* const at = at_;
    dword(0);
    // After an overflow the four bytes may not all lie before end_, so patching them could write
    // past it.
    if (!overflowed_) patch(at, target);
}

void Writer::displacement_to(Label& to) {
    u8* const at = at_;
    dword(0);
    if (overflowed_) return;
    if (to.bound()) {
        patch(at, to.target_);
        return;
    }
    to.waiting_.push_back(at);
    // Keeps complete() false until bind() subtracts this jump again.
    ++waiting_jumps_;
}

void Writer::bind(Label& label) {
    if (label.bound()) {  // a second binding would leave the first jumps wrong
        overflowed_ = true;
        return;
    }
    label.target_ = at_;
    for (u8* at : label.waiting_) patch(at, at_);
    waiting_jumps_ -= label.waiting_.size();
    label.waiting_.clear();
}

#if defined(__linux__)

namespace {
// A function of this program, whose address says where the program's code lies.
void code_anchor() {}
}  // namespace

ExecutableMemory::ExecutableMemory(std::size_t size) {
    if (!kGeneratesCode || size == 0) return;
    const int fd = memfd_create("mirlet-code", MFD_CLOEXEC);
    if (fd < 0) return;
    // A new memfd has length zero; touching mapped pages beyond its end would raise SIGBUS.
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return;
    }
    // Near this program's code, so that blocks can call handlers with a 32-bit displacement.
    const auto near = (reinterpret_cast<std::uintptr_t>(&code_anchor) & ~std::uintptr_t{0xFFFFF}) +
                      (std::uintptr_t{256} << 20);
    // The address is only a hint: if the kernel maps elsewhere, call_far and jump_far can still go
    // through rax.
    void* executable = mmap(reinterpret_cast<void*>(near), size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    void* writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);  // the mappings keep the memory
    if (executable == MAP_FAILED || writable == MAP_FAILED) {
        if (executable != MAP_FAILED) munmap(executable, size);
        if (writable != MAP_FAILED) munmap(writable, size);
        return;
    }
    data_ = static_cast<u8*>(executable);
    writable_ = static_cast<u8*>(writable);
    size_ = size;
    write_offset_ = reinterpret_cast<std::intptr_t>(writable_) - reinterpret_cast<std::intptr_t>(data_);
}

ExecutableMemory::~ExecutableMemory() {
    if (data_) munmap(data_, size_);
    if (writable_) munmap(writable_, size_);
}

#else

// Leaves data() null and size() zero.
ExecutableMemory::ExecutableMemory(std::size_t) {}
ExecutableMemory::~ExecutableMemory() = default;

#endif

}  // namespace arm::x64
