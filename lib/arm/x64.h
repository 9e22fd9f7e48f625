#pragma once
// A small x86-64 code writer for compiled straight runs (compile.h): the few instruction forms
// their blocks use, labels for jumps whose target comes later, and the memory the blocks live
// in, mapped twice (one view writable, one executable).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arm/bus.h"

namespace arm::x64 {

enum Reg : u8 { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };

// Condition codes of Jcc (the low nibble of 0F 8x).
enum class Jump : u8 {
    below = 0x2,
    above_or_equal = 0x3,
    equal = 0x4,
    not_equal = 0x5,
    below_or_equal = 0x6,
    above = 0x7,
    less_or_equal = 0xE,
    greater = 0xF
};

class Writer;

// A place in the code that jumps may name before it is known. Every jump written to it before
// bind() is kept and patched when it is bound; the writer counts the jumps still waiting, so
// that code with a jump to a label never bound is never taken as complete (Writer::complete).
class Label {
public:
    Label() = default;
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;
    Label(Label&&) = default;
    Label& operator=(Label&&) = default;

    bool bound() const { return target_ != nullptr; }
    // Whether a jump waits for it (code worth writing at it).
    bool wanted() const { return !waiting_.empty(); }
    const u8* target() const { return target_; }

private:
    friend class Writer;
    const u8* target_ = nullptr;
    std::vector<u8*> waiting_;  // where the displacements of earlier jumps go
};

// Writes instructions into [begin, end). Running out of room is remembered (overflowed) and
// the writes are dropped, so that a caller checks once at the end (complete).
class Writer {
public:
    // Code is written for the addresses [begin, end), where it will run; its bytes are stored
    // `write_offset` bytes further on, in the writable view of the same memory.
    Writer(u8* begin, u8* end, std::ptrdiff_t write_offset = 0) : at_(begin), end_(end), write_offset_(write_offset) {}

    u8* here() const { return at_; }
    bool overflowed() const { return overflowed_; }
    // Whether everything written fitted and every jump to a label reached a bound one.
    bool complete() const { return !overflowed_ && waiting_jumps_ == 0; }

    // One instruction a line, its bytes in the order they are written: kept as a table.
    // clang-format off
    void push(Reg r) { rex(false, 0, r); byte(0x50 | (r & 7)); }
    void pop(Reg r) { rex(false, 0, r); byte(0x58 | (r & 7)); }
    void ret() { byte(0xC3); }

    // mov dst, src (64-bit registers)
    void mov64(Reg dst, Reg src) { rex(true, src, dst); byte(0x89); modrm_reg(src, dst); }
    void mov_imm32(Reg dst, u32 value) { rex(false, 0, dst); byte(0xB8 | (dst & 7)); dword(value); }
    void mov_imm64(Reg dst, u64 value) {
        rex(true, 0, dst);
        byte(0xB8 | (dst & 7));
        dword(u32(value));
        dword(u32(value >> 32));
    }
    // mov dst32, [base + disp]
    void load32(Reg dst, Reg base, i32 disp) { rex(false, dst, base); byte(0x8B); modrm_mem(dst, base, disp); }
    // movzx dst32, word [base + disp] / movzx dst32, byte [base + disp]
    void load16(Reg dst, Reg base, i32 disp) { load_extended(0xB7, dst, base, disp); }
    void load8(Reg dst, Reg base, i32 disp) { load_extended(0xB6, dst, base, disp); }
    // movsx dst32, word [base + disp] / movsx dst32, byte [base + disp]
    void load16_signed(Reg dst, Reg base, i32 disp) { load_extended(0xBF, dst, base, disp); }
    void load8_signed(Reg dst, Reg base, i32 disp) { load_extended(0xBE, dst, base, disp); }
    // mov [base + disp], src32
    void store32(Reg base, i32 disp, Reg src) { rex(false, src, base); byte(0x89); modrm_mem(src, base, disp); }
    // mov [base + disp], src16 / src8 (al, cl, dl, bl only)
    void store16(Reg base, i32 disp, Reg src) {
        byte(0x66);
        rex(false, src, base);
        byte(0x89);
        modrm_mem(src, base, disp);
    }
    void store8(Reg base, i32 disp, Reg src) { rex(false, src, base); byte(0x88); modrm_mem(src, base, disp); }
    // mov dword [base + disp], value
    void store_imm32(Reg base, i32 disp, u32 value) {
        rex(false, 0, base);
        byte(0xC7);
        modrm_mem(0, base, disp);
        dword(value);
    }
    // mov byte [base + disp], value
    void store_imm8(Reg base, i32 disp, u8 value) {
        rex(false, 0, base);
        byte(0xC6);
        modrm_mem(0, base, disp);
        byte(value);
    }
    // cmp word [base + disp], value
    void cmp_mem16(Reg base, i32 disp, u16 value) {
        byte(0x66);
        rex(false, 0, base);
        byte(0x81);
        modrm_mem(7, base, disp);
        byte(u8(value));
        byte(u8(value >> 8));
    }
    // cmp byte [base + disp], value
    void cmp_mem8(Reg base, i32 disp, u8 value) {
        rex(false, 0, base);
        byte(0x80);
        modrm_mem(7, base, disp);
        byte(value);
    }
    // bt bits32, index32 (CF = bit `index` of `bits`)
    void bt(Reg bits, Reg index) { rex(false, index, bits); byte(0x0F); byte(0xA3); modrm_reg(index, bits); }
    // sub dst32, value (-128..127)
    void sub32_imm8(Reg dst, i8 value) { rex(false, 0, dst); byte(0x83); modrm_reg(5, dst); byte(u8(value)); }
    // add / sub r64, value (-128..127)
    void add64_imm8(Reg dst, i8 value) { rex(true, 0, dst); byte(0x83); modrm_reg(0, dst); byte(u8(value)); }
    void sub64_imm8(Reg dst, i8 value) { rex(true, 0, dst); byte(0x83); modrm_reg(5, dst); byte(u8(value)); }
    // call target: direct when within reach of a 32-bit displacement, else through rax
    void call_far(const void* target) {
        const i64 distance = reinterpret_cast<const u8*>(target) - (at_ + 5);
        if (distance == i64(i32(distance))) {
            byte(0xE8);
            dword(u32(i32(distance)));
        } else {
            mov_imm64(rax, reinterpret_cast<u64>(target));
            call(rax);
        }
    }
    // jmp target: direct when within reach of a 32-bit displacement, else through rax
    void jump_far(const void* target) {
        const i64 distance = reinterpret_cast<const u8*>(target) - (at_ + 5);
        if (distance == i64(i32(distance))) {
            byte(0xE9);
            dword(u32(i32(distance)));
        } else {
            mov_imm64(rax, reinterpret_cast<u64>(target));
            jump_to(rax);
        }
    }
    // add r32, value (-128..127)
    void add32_imm8(Reg dst, i8 value) { rex(false, 0, dst); byte(0x83); modrm_reg(0, dst); byte(u8(value)); }
    // The eight two-operand ALU operations, by their /digit.
    enum class Alu : u8 { add = 0, or_ = 1, adc = 2, sbb = 3, and_ = 4, sub = 5, xor_ = 6, cmp = 7 };
    // op dst32, src32
    void alu(Alu op, Reg dst, Reg src) { rex(false, src, dst); byte(u8(u8(op) << 3) | 1); modrm_reg(src, dst); }
    // op dst32, [base + disp]
    void alu_load(Alu op, Reg dst, Reg base, i32 disp) {
        rex(false, dst, base);
        byte(u8(u8(op) << 3) | 3);
        modrm_mem(dst, base, disp);
    }
    // op r32, value
    void alu_imm(Alu op, Reg r, u32 value) { rex(false, 0, r); byte(0x81); modrm_reg(u8(op), r); dword(value); }
    // op dword [base + disp], value
    void alu_mem_imm(Alu op, Reg base, i32 disp, u32 value) {
        rex(false, 0, base);
        byte(0x81);
        modrm_mem(u8(op), base, disp);
        dword(value);
    }
    // op dword [base + disp], src32
    void alu_store(Alu op, Reg base, i32 disp, Reg src) {
        rex(false, src, base);
        byte(u8(u8(op) << 3) | 1);
        modrm_mem(src, base, disp);
    }
    // Shifts by an immediate count, by their /digit.
    enum class Shift : u8 { rol = 0, ror = 1, rcr = 3, shl = 4, shr = 5, sar = 7 };
    void shift(Shift kind, Reg r, u8 amount) { rex(false, 0, r); byte(0xC1); modrm_reg(u8(kind), r); byte(amount); }
    // imul dst32, src32
    void imul(Reg dst, Reg src) { rex(false, dst, src); byte(0x0F); byte(0xAF); modrm_reg(dst, src); }
    // imul dst32, src32, value
    void imul_imm(Reg dst, Reg src, u32 value) { rex(false, dst, src); byte(0x69); modrm_reg(dst, src); dword(value); }
    // not r32
    void not32(Reg r) { rex(false, 0, r); byte(0xF7); modrm_reg(2, r); }
    // test a32, b32
    void test32(Reg a, Reg b) { rex(false, b, a); byte(0x85); modrm_reg(b, a); }
    // bt dword [base + disp], bit
    void bt_mem(Reg base, i32 disp, u8 bit) {
        rex(false, 0, base);
        byte(0x0F);
        byte(0xBA);
        modrm_mem(4, base, disp);
        byte(bit);
    }
    // bt r32, bit
    void bt_imm(Reg r, u8 bit) { rex(false, 0, r); byte(0x0F); byte(0xBA); modrm_reg(4, r); byte(bit); }
    void cmc() { byte(0xF5); }
    void lahf() { byte(0x9F); }
    // seto / setc r8 (al, cl, dl, bl only)
    void seto(Reg r) { byte(0x0F); byte(0x90); modrm_reg(0, r); }
    void setc(Reg r) { byte(0x0F); byte(0x92); modrm_reg(0, r); }
    // movzx dst32, src8 (al, cl, dl, bl)
    void movzx8(Reg dst, Reg src) { rex(false, dst, src); byte(0x0F); byte(0xB6); modrm_reg(dst, src); }

    // call r64 / jmp r64
    void call(Reg target) { rex(false, 0, target); byte(0xFF); modrm_reg(2, target); }
    void jump_to(Reg target) { rex(false, 0, target); byte(0xFF); modrm_reg(4, target); }

    // mov [base + disp], src64
    void store64(Reg base, i32 disp, Reg src) { rex(true, src, base); byte(0x89); modrm_mem(src, base, disp); }
    // cmp a64, b64
    void cmp64(Reg a, Reg b) { rex(true, b, a); byte(0x39); modrm_reg(b, a); }
    // mov dst32, src32
    void mov32(Reg dst, Reg src) { rex(false, src, dst); byte(0x89); modrm_reg(src, dst); }
    // mov dst64, [base + disp]
    void load64(Reg dst, Reg base, i32 disp) { rex(true, dst, base); byte(0x8B); modrm_mem(dst, base, disp); }
    // add dst64, [base + disp]
    void add64_mem(Reg dst, Reg base, i32 disp) { rex(true, dst, base); byte(0x03); modrm_mem(dst, base, disp); }
    // add dst64, src64
    // and r64, imm32 (sign-extended to 64 bits).
    void and64_imm(Reg r, i32 value) { rex(true, 0, r); byte(0x81); modrm_reg(4, r); dword(u32(value)); }
    void add64(Reg dst, Reg src) { rex(true, src, dst); byte(0x01); modrm_reg(src, dst); }
    // cmp qword [base + disp], src64
    void cmp_mem64_reg(Reg base, i32 disp, Reg src) { rex(true, src, base); byte(0x39); modrm_mem(src, base, disp); }
    // test r32, value
    void test32_imm(Reg r, u32 value) { rex(false, 0, r); byte(0xF7); modrm_reg(0, r); dword(value); }
    // test dword [base + disp], src32
    void test_mem32_reg(Reg base, i32 disp, Reg src) { rex(false, src, base); byte(0x85); modrm_mem(src, base, disp); }
    // test dword [base + disp], value
    void test_mem32(Reg base, i32 disp, u32 value) {
        rex(false, 0, base);
        byte(0xF7);
        modrm_mem(0, base, disp);
        dword(value);
    }
    // clang-format on

    // Jumps to a label, bound or not (rel32).
    void jump(Label& to) {
        byte(0xE9);
        displacement_to(to);
    }
    void jump(Jump condition, Label& to) {
        byte(0x0F);
        byte(0x80 | u8(condition));
        displacement_to(to);
    }
    // Jumps to code written before, elsewhere in the same memory (a shared routine).
    void jump(const void* target) {
        byte(0xE9);
        displacement_to(target);
    }
    void jump(Jump condition, const void* target) {
        byte(0x0F);
        byte(0x80 | u8(condition));
        displacement_to(target);
    }
    // Binds the label here and points the jumps waiting for it here; a label is bound once.
    void bind(Label& label);

private:
    void byte(u8 value) {
        if (at_ == end_) {
            overflowed_ = true;
            return;
        }
        *writable(at_++) = value;
    }
    u8* writable(u8* at) const { return reinterpret_cast<u8*>(reinterpret_cast<std::uintptr_t>(at) + write_offset_); }
    void dword(u32 value) {
        for (int i = 0; i < 4; ++i) byte(u8(value >> (8 * i)));
    }
    void displacement_to(Label& to);
    void displacement_to(const void* target);
    // Stores the rel32 at `at` that reaches `target`; false (and overflowed) when out of reach.
    bool patch(u8* at, const void* target);
    // The REX prefix when one is needed: W for 64-bit operands, R extends ModRM.reg, B extends
    // ModRM.rm (or the opcode's register).
    void rex(bool wide, u8 reg, u8 rm) {
        const u8 value = 0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((rm & 8) ? 1 : 0);
        if (value != 0x40) byte(value);
    }
    void modrm_reg(u8 reg, u8 rm) { byte(0xC0 | ((reg & 7) << 3) | (rm & 7)); }
    void load_extended(u8 opcode, Reg dst, Reg base, i32 disp) {
        rex(false, dst, base);
        byte(0x0F);
        byte(opcode);
        modrm_mem(dst, base, disp);
    }
    // [base + disp32]; rsp and r12 as a base need a SIB byte.
    void modrm_mem(u8 reg, u8 base, i32 disp) {
        byte(0x80 | ((reg & 7) << 3) | (base & 7));
        if ((base & 7) == 4) byte(0x24);
        dword(u32(disp));
    }

    u8* at_;
    u8* end_;
    std::ptrdiff_t write_offset_;
    bool overflowed_ = false;
    std::size_t waiting_jumps_ = 0;
};

// Memory for generated code, mapped once as two views of the same pages: one executable, where
// the code runs, and one writable, where it is written. Writing a block then costs no system
// call (changing one view's protection each time cost more than compiling did, and split the
// mapping into thousands of pieces), and no page is ever both writable and executable.
class ExecutableMemory {
public:
    explicit ExecutableMemory(std::size_t size);
    ~ExecutableMemory();
    ExecutableMemory(const ExecutableMemory&) = delete;
    ExecutableMemory& operator=(const ExecutableMemory&) = delete;

    // The executable view; empty when the system gave no memory or refuses executable pages.
    u8* data() const { return data_; }
    std::size_t size() const { return size_; }
    // How far the writable view lies from the executable one, for Writer.
    std::ptrdiff_t write_offset() const { return write_offset_; }

private:
    u8* data_ = nullptr;
    u8* writable_ = nullptr;
    std::size_t size_ = 0;
    std::ptrdiff_t write_offset_ = 0;
};

// Whether this build can generate and run host code at all.
constexpr bool kGeneratesCode =
#if defined(__x86_64__) && defined(__linux__)
    true;
#else
    false;
#endif

}  // namespace arm::x64
