#include "arm/x64.h"

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace arm::x64 {

void Writer::bind(u8* displacement_at, const u8* target) {
    if (!displacement_at) return;
    const i32 distance = i32(target - (displacement_at + 4));
    std::memcpy(displacement_at, &distance, sizeof distance);
}

#if defined(__linux__)

namespace {

// The whole pages that hold [from, to).
bool protect(u8* base, std::size_t size, u8* from, u8* to, int protection) {
    if (!base || from >= to || from < base || to > base + size) return false;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(from) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(to) + page - 1) & ~(page - 1);
    return mprotect(reinterpret_cast<void*>(start), end - start, protection) == 0;
}

}  // namespace

ExecutableMemory::ExecutableMemory(std::size_t size) {
    if (!kGeneratesCode || size == 0) return;
    // Near this program's code, so that blocks can call handlers with a 32-bit displacement.
    const auto near = (reinterpret_cast<std::uintptr_t>(&protect) & ~std::uintptr_t{0xFFFFF}) + (std::uintptr_t{256} << 20);
    void* mapped = mmap(reinterpret_cast<void*>(near), size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return;
    data_ = static_cast<u8*>(mapped);
    size_ = size;
}

ExecutableMemory::~ExecutableMemory() {
    if (data_) munmap(data_, size_);
}

bool ExecutableMemory::writable(u8* from, u8* to) {
    return protect(data_, size_, from, to, PROT_READ | PROT_WRITE);
}

bool ExecutableMemory::executable(u8* from, u8* to) {
    return protect(data_, size_, from, to, PROT_READ | PROT_EXEC);
}

#else

ExecutableMemory::ExecutableMemory(std::size_t) {}
ExecutableMemory::~ExecutableMemory() = default;
bool ExecutableMemory::writable(u8*, u8*) { return false; }
bool ExecutableMemory::executable(u8*, u8*) { return false; }

#endif

}  // namespace arm::x64
