#include "arm/x64.h"

#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace arm::x64 {

void Writer::bind(u8* displacement_at, const u8* target) const {
    if (!displacement_at) return;
    const i32 distance = i32(target - (displacement_at + 4));
    std::memcpy(writable(displacement_at), &distance, sizeof distance);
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
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        return;
    }
    // Near this program's code, so that blocks can call handlers with a 32-bit displacement.
    const auto near = (reinterpret_cast<std::uintptr_t>(&code_anchor) & ~std::uintptr_t{0xFFFFF}) +
                      (std::uintptr_t{256} << 20);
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

ExecutableMemory::ExecutableMemory(std::size_t) {}
ExecutableMemory::~ExecutableMemory() = default;

#endif

}  // namespace arm::x64
