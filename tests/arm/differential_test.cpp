// Differential test of the whole processor against unicorn's PXA270 model: random instructions
// in random states, one at a time, comparing every register of every mode, the flags and the
// data memory afterwards. The generator (diff_generator.h) lists the places where our processor
// deliberately differs and steers around them.
//
// Random programs too: sequences of random instructions with forward branches, run in one go,
// through the run loop's straight runs on our side, so that what one instruction leaves behind
// (flags, a loaded register, a changed mode, a filled translation cache) meets the next one.
//
// MIRLET_DIFF_SCALE multiplies the number of instructions and programs (default 1: a million
// instructions per instruction set and a few thousand programs, sized for CI; 100 for a long run
// by hand); MIRLET_DIFF_SEED changes the random sequence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arm/mmu_impl.h"
#include "arm/step.h"
#include "diff_bus.h"
#include "diff_generator.h"
#include "diff_unicorn.h"

// Unicorn's translator leaks a few small blocks when it invalidates translated code. They are
// not ours: the leak checker of a sanitizer build is told to ignore the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }

namespace arm::diff {
namespace {

u64 env_number(const char* name, u64 fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtoull(text, nullptr, 0);
}

// The scale may be fractional (0.01 for a quick look).
u64 scaled(u64 base) {
    const char* text = std::getenv("MIRLET_DIFF_SCALE");
    const double scale = text && *text ? std::strtod(text, nullptr) : 1.0;
    return u64(double(base) * (scale > 0 ? scale : 1.0));
}

const char* raised_name(Raised r) {
    switch (r) {
    case Raised::Nothing: return "nothing";
    case Raised::Undefined: return "undefined instruction";
    case Raised::SoftwareInterrupt: return "software interrupt";
    case Raised::Breakpoint: return "breakpoint";
    case Raised::MemoryError: return "memory error";
    default: return "other error";
    }
}

std::string hex(u32 v) {
    // Written in place: gcc 12 warns falsely about a copy from a local buffer here.
    std::string text(8, '0');
    std::snprintf(text.data(), text.size() + 1, "%08x", v);
    return text;
}

std::string describe(const ArchState& s) {
    std::ostringstream out;
    out << "cpsr " << hex(s.cpsr) << " pc " << hex(s.pc) << "\n   r0-r7";
    for (u32 v : s.low) out << ' ' << hex(v);
    out << "\n   usr r8-r12";
    for (u32 v : s.usr_hi) out << ' ' << hex(v);
    out << "\n   fiq r8-r12";
    for (u32 v : s.fiq_hi) out << ' ' << hex(v);
    out << "\n   r13/r14/spsr by bank (fiq irq svc abt und usr)";
    for (u32 b = 0; b < kBanks; ++b) out << "\n     " << hex(s.r13[b]) << ' ' << hex(s.r14[b]) << ' ' << hex(s.spsr[b]);
    return out.str();
}

std::string differences(const ArchState& ours, const ArchState& theirs, const char* our_name = "ours",
                        const char* their_name = "unicorn") {
    std::ostringstream out;
    // A field's name, with its register or bank number when it has one.
    auto field = [&](const char* name, int number, u32 a, u32 b) {
        if (a == b) return;
        out << "   " << name;
        if (number >= 0) out << number;
        out << ": " << our_name << ' ' << hex(a) << ", " << their_name << ' ' << hex(b) << "\n";
    };
    field("cpsr", -1, ours.cpsr, theirs.cpsr);
    field("pc", -1, ours.pc, theirs.pc);
    for (u32 r = 0; r < 8; ++r) field("r", int(r), ours.low[r], theirs.low[r]);
    for (u32 r = 0; r < 5; ++r) field("usr r", int(8 + r), ours.usr_hi[r], theirs.usr_hi[r]);
    for (u32 r = 0; r < 5; ++r) field("fiq r", int(8 + r), ours.fiq_hi[r], theirs.fiq_hi[r]);
    for (u32 b = 0; b < kBanks; ++b) {
        field("r13 bank ", int(b), ours.r13[b], theirs.r13[b]);
        field("r14 bank ", int(b), ours.r14[b], theirs.r14[b]);
        if (b != kBankUser) field("spsr bank ", int(b), ours.spsr[b], theirs.spsr[b]);
    }
    return out.str();
}

// The cross toolchain's disassembly of `size` bytes of code at `address`, by address; empty when
// its objdump is not installed. Only mismatch reports use it.
std::map<u32, std::string> disassemble(const u8* bytes, u32 size, u32 address, bool thumb) {
    std::map<u32, std::string> lines;
    char path[] = "/tmp/mirlet_block_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return lines;
    const bool written = ::write(fd, bytes, size) == ssize_t(size);
    ::close(fd);
    const std::string command = std::string("arm-none-eabi-objdump -D -EL -b binary -marm") +
                                (thumb ? " -Mforce-thumb" : "") + " --adjust-vma=0x" + hex(address) + " " + path +
                                " 2>/dev/null";
    if (FILE* out = written ? popen(command.c_str(), "r") : nullptr) {
        // Instruction lines read "address:<tab>bytes<tab>mnemonic<tab>operands...".
        char line[512];
        while (std::fgets(line, sizeof line, out)) {
            char* end = nullptr;
            const unsigned long at = std::strtoul(line, &end, 16);
            if (end == line || *end != ':' || end[1] != '\t') continue;
            const char* text = std::strchr(end + 2, '\t');
            if (!text) continue;
            std::string insn(text + 1);
            while (!insn.empty() && (insn.back() == '\n' || insn.back() == ' ')) insn.pop_back();
            std::replace(insn.begin(), insn.end(), '\t', ' ');
            lines[u32(at)] = insn;
        }
        pclose(out);
    }
    std::remove(path);
    return lines;
}

// One step as the interpreter took it, for the listing of a compiled run that went wrong.
struct TracedStep {
    u32 address;
    u32 word;
    bool thumb;
};

// The steps, one per line with their disassembly; `code` is the RAM that holds them.
std::string listing_of(const std::vector<TracedStep>& steps, const u8* code) {
    std::map<u32, std::string> arm_text, thumb_text;
    // Each stretch of consecutive steps in one instruction set is disassembled in one go.
    for (std::size_t first = 0; first < steps.size();) {
        const bool thumb = steps[first].thumb;
        const u32 size = thumb ? 2 : 4;
        std::size_t last = first;
        while (last + 1 < steps.size() && steps[last + 1].thumb == thumb &&
               steps[last + 1].address == steps[last].address + size)
            ++last;
        const u32 from = steps[first].address, bytes = steps[last].address + size - from;
        if (from - kRamBase < kRamSize && bytes <= kRamSize - (from - kRamBase)) {
            for (auto& [at, text] : disassemble(code + (from - kRamBase), bytes, from, thumb))
                (thumb ? thumb_text : arm_text)[at] = text;
        }
        first = last + 1;
    }
    std::ostringstream out;
    for (const TracedStep& step : steps) {
        const auto& text = step.thumb ? thumb_text : arm_text;
        const auto found = text.find(step.address);
        out << "     " << hex(step.address) << "  " << (step.thumb ? hex(step.word).substr(4) + "    " : hex(step.word))
            << "  " << (found != text.end() ? found->second : std::string("?")) << "\n";
    }
    return out.str();
}

// Both machines, their shared data window and the bookkeeping of one run.
class Differential {
public:
    // With `mmu`, translation is on in both machines and each trial builds new page tables for
    // the data window, and the instructions are loads and stores.
    Differential(u32 seed, bool mmu) : gen_(seed), mmu_(mmu) {
        gen_.memory_only = mmu;
        code_cache_.compile_after(0);  // each program runs once: compiled at once or never
        for (u32 i = 0; i < kDataSize; ++i) bus_.bytes[i] = u8(gen_.next());
        std::memcpy(uc_.ram(), bus_.ram(), kDataSize);
    }

    void run(u64 count, bool thumb) {
        for (u64 i = 0; i < count && reports_.size() < kReportLimit; ++i) trial(thumb);
    }

    // Random programs, each from a fresh random state (see program_trial).
    void run_programs(u64 count, bool thumb) {
        for (u64 i = 0; i < count && reports_.size() < kReportLimit; ++i) program_trial(thumb);
        if (code_cache_.usable()) {
            EXPECT_GT(code_cache_.blocks_compiled(), 0u);
        }
    }

    // The same random programs, each run through compiled blocks and through the interpreter
    // alone, compared after every compiled run (see blocks_trial).
    void run_programs_in_blocks(u64 count, bool thumb) {
        for (u64 i = 0; i < count && reports_.size() < kReportLimit; ++i) blocks_trial(thumb);
        if (code_cache_.usable()) {
            EXPECT_GT(code_cache_.blocks_compiled(), 0u);
            EXPECT_GT(compiled_steps_, compiled_runs_) << "the runs took more than one step each";
            EXPECT_GT(exception_ends_, 0u) << "some runs ended in an exception";
            EXPECT_GT(watched_programs_, 0u) << "some programs' accesses were watched";
            EXPECT_GT(rewritten_programs_, 0u) << "some programs ran again with a word rewritten";
        }
    }

    // Lookups of an address before it is compiled (the programs' own default: 0).
    void compile_after(u32 lookups) { code_cache_.compile_after(lookups); }

    u64 mismatches() const { return mismatches_; }
    std::string report() const {
        std::string text;
        for (const std::string& r : reports_) text += r;
        return text;
    }

private:
    static constexpr std::size_t kReportLimit = 25;
    static constexpr u32 kSlots = 1u << 16;  // per unicorn engine
    static constexpr u32 kSlotSize = 8;

    // Unicorn stops an instruction late: it has already looked up, and translated, the block at
    // the address where it stopped. A block translated there would be stale for a later trial,
    // so such addresses are never used as slots until the engine is replaced.
    u32 next_code_address() {
        for (;;) {
            if (slot_ == kSlots) {
                uc_.reopen();
                translated_.assign(kSlots, false);
                slot_ = 0;
            }
            const u32 slot = slot_++;
            if (!translated_[slot]) return kCodeBase + kSlotSize * slot;
        }
    }
    void note_translated(u32 pc) {
        const u32 offset = (pc & ~1u) - kCodeBase;
        if (offset < kSlots * kSlotSize) translated_[offset / kSlotSize] = true;
    }

    // Page tables: the code's section is mapped flat in a manager domain; the data window's
    // section gets a random first-level descriptor (fault, section, coarse or fine table) and
    // random second-level descriptors, all mapping it flat, with random domains, access
    // permissions and S/R bits, so that the permission checks of both machines are compared.
    static constexpr u32 kTableBase = kRamBase + 0x00200000;
    static constexpr u32 kCoarseTable = kTableBase + 0x4000;
    static constexpr u32 kFineTable = kTableBase + 0x8000;
    static constexpr u32 kCodeDomain = 15;
    static constexpr u32 kFlushCode = kCodeBase + 0x00080000;  // past the slots, same section

    void put32(u32 address, u32 value) {
        std::memcpy(bus_.ram() + (address - kRamBase), &value, 4);
        std::memcpy(uc_.ram() + (address - kRamBase), &value, 4);
    }
    u32 page_aps() { return (gen_.next() & 0xFF) << 4; }

    void build_translation() {
        put32(kTableBase + 4 * (kCodeBase >> 20), (kCodeBase & 0xFFF00000) | (kCodeDomain << 5) | (3u << 10) | 2);
        u32 domains = 3u << (2 * kCodeDomain);
        for (u32 d = 0; d < kCodeDomain; ++d) {
            static constexpr u32 kAccess[] = {0, 1, 3};  // difference 17
            domains |= kAccess[gen_.below(3)] << (2 * d);
        }
        const u32 domain = gen_.below(kCodeDomain);
        const u32 first_level = kTableBase + 4 * (kDataBase >> 20);
        switch (gen_.below(10)) {
        case 0: put32(first_level, 0); break;
        case 1:
        case 2:
        case 3: put32(first_level, kDataBase | (gen_.below(4) << 10) | (domain << 5) | 2); break;
        case 4:
        case 5:
        case 6: {
            put32(first_level, kCoarseTable | (domain << 5) | 1);
            // Type 3 in a coarse table is the XScale's extended small page: one AP in bits 5-4,
            // cache attributes in bits 9-6.
            const u32 type = gen_.below(4);
            const u32 aps = type == 3 ? (gen_.below(4) << 4) | (gen_.below(16) << 6) : page_aps();
            put32(kCoarseTable, type == 0 ? 0 : kDataBase | aps | type);
            break;
        }
        default: {
            put32(first_level, kFineTable | (domain << 5) | 3);
            for (u32 i = 0; i < kDataSize / 1024; ++i) {
                const u32 type = gen_.below(4);
                const u32 base = type == 3 ? kDataBase + 1024 * i : kDataBase;
                put32(kFineTable + 4 * i,
                      type == 0 ? 0 : base | (type == 3 ? (gen_.below(4) << 4) : page_aps()) | type);
            }
            break;
        }
        }
        static constexpr u32 kProtection[] = {0, kControlSystem, kControlRom};  // difference 19
        const u32 control = kInitialControl | kControlMmu | kProtection[gen_.below(3)];
        cpu_.control = control;
        cpu_.ttb = kTableBase;
        cpu_.domains = domains;
        cpu_.mmu_on = 1;
        cpu_.mmu_switch_pending = 0;
        cpu_.tlb_flush_pending = 0;
        invalidate_tlb(cpu_);
        uc_.write_cp15(2, 0, kTableBase);
        uc_.write_cp15(3, 0, domains);
        uc_.write_cp15(1, 0, control);
        uc_.flush_translations(kFlushCode);
        // The same word on our side, so that a load that happens to reach it reads the same.
        std::memcpy(bus_.ram() + (kFlushCode - kRamBase), uc_.ram() + (kFlushCode - kRamBase), 4);
    }

    std::string translation_report() {
        auto word = [&](u32 address) {
            u32 v;
            std::memcpy(&v, bus_.ram() + (address - kRamBase), 4);
            return hex(v);
        };
        return "   control " + hex(cpu_.control) + " domains " + hex(cpu_.domains) + " first level " +
               word(kTableBase + 4 * (kDataBase >> 20)) + " coarse[0] " + word(kCoarseTable) + " fine[0-3] " +
               word(kFineTable) + " " + word(kFineTable + 4) + " " + word(kFineTable + 8) + " " +
               word(kFineTable + 12) + "\n";
    }

    // The rest of the slot holds branches to themselves, so that the block unicorn translates
    // from the slot ends right after the instruction instead of running on through old slots.
    void place_in_slot(u32 address, u32 insn, bool thumb, bool pair) {
        static constexpr u32 kArmBranchToSelf = 0xEAFFFFFE;
        static constexpr u32 kThumbBranchesToSelf = 0xE7FEE7FE;
        std::array<u32, 2> slot{insn, thumb ? kThumbBranchesToSelf : kArmBranchToSelf};
        if (thumb && !pair) slot[0] = (insn & 0xFFFF) | (kThumbBranchesToSelf & 0xFFFF0000);
        std::memcpy(bus_.ram() + (address - kRamBase), slot.data(), kSlotSize);
        std::memcpy(uc_.ram() + (address - kRamBase), slot.data(), kSlotSize);
    }

    void trial(bool thumb) {
        const u32 address = next_code_address();
        ArchState before = gen_.state(thumb, address);
        bool pair = false;
        const u32 insn = thumb ? gen_.thumb(before, pair) : gen_.arm(before);
        place_in_slot(address, insn, thumb, pair);

        if (mmu_) build_translation();
        load_cpu(cpu_, before);
        const auto counts_before = cpu_.exception_counts;
        const u32 stray_before = bus_.stray;
        const InterruptLines quiet{false, false, false};
        step(cpu_, bus_, quiet);
        if (pair && cpu_.exception_counts == counts_before) step(cpu_, bus_, quiet);
        const Raised ours = raised_by(counts_before);

        uc_.load(before);
        // Stopping at our next address cannot hide a difference: an instruction that lands
        // there on unicorn agrees on it. (Not for a branch to itself, which would run nothing.)
        const u32 until = cpu_.regs[15] != address ? cpu_.regs[15] : 0xFFFFFFFF;
        const Raised theirs = uc_.run(address, thumb, 1, until);
        note_translated(uc_.pc());

        const std::string problem = compare_outcome(ours, theirs, stray_before);
        if (!problem.empty()) note(thumb, insn, pair, before, problem + "   previous " + hex(previous_) + "\n");
        previous_ = insn;
        sync_data();
    }

    // -----------------------------------------------------------------------------------------
    // Programs

    // Each program gets space of its own past the slots (unicorn keeps what it translated), the
    // code first and its literal pool after it; the engine is replaced when the space runs out.
    // A program starts up to 256 bytes before the middle of its space, so that most run on
    // from one 1 KiB page into the next.
    static constexpr u32 kProgramBase = kCodeBase + 0x000A0000;
    static constexpr u32 kProgramSpace = 0x800;
    static constexpr u32 kPrograms = (0x00100000 - 0x000A0000) / kProgramSpace;
    static constexpr u32 kProgramLength = 24;  // random instructions, besides the loads that aim them
    // Where the pool starts, past the longest code (five instructions per drawn one: a BL pair
    // skipping three) and within reach of every literal load (ARM 4 KiB ahead, Thumb 1 KiB from
    // the word-aligned address), whichever instruction set a program is in when it loads.
    static constexpr u32 kPoolOffset = 0x200;

    u32 next_program_address() {
        if (program_ == kPrograms) {
            uc_.reopen();
            translated_.assign(kSlots, false);
            program_ = 0;
        }
        return kProgramBase + kProgramSpace * program_++;
    }

    // Whether an instruction the generator drew cannot be part of a program: one that can write
    // r15 (a branch, or a load, data operation or move into r15), since a program only goes
    // forward, by the branches that branch_forward places; and a Thumb PC-relative load, which
    // reads code that may not yet be written when the instructions after it are drawn.
    static bool unfit_for_program(u32 insn, bool thumb) {
        if (thumb) {
            switch (kThumbDecodeTable[(insn >> 8) & 0xFF]) {
            case ThumbClass::LoadPcRelative:
            case ThumbClass::Branch:
            case ThumbClass::ConditionalBranch:
            case ThumbClass::BlPrefix:
            case ThumbClass::BlSuffix:
            case ThumbClass::BlxSuffix: return true;
            case ThumbClass::HiRegister: {
                const u32 op = (insn >> 8) & 3, rd = ((insn >> 4) & 8) | (insn & 7);
                return op == 3 || (op != 1 && rd == 15);
            }
            case ThumbClass::Pop: return insn & (1u << 8);
            default: return false;
            }
        }
        if ((insn >> 28) == 15) return true;
        const bool load = insn & (1u << 20);
        const bool to_r15 = ((insn >> 12) & 0xF) == 15;
        switch (decode_arm_full(insn)) {
        case ArmClass::Branch:
        case ArmClass::BranchExchange:
        case ArmClass::BranchLinkExchange: return true;
        case ArmClass::DataProcessing: return to_r15 && ((insn >> 21) & 0xC) != 0x8;
        case ArmClass::SingleTransfer:
        case ArmClass::ExtraTransfer: return load && to_r15;
        case ArmClass::BlockTransfer: return load && (insn & 0x8000);
        case ArmClass::Mrs:
        case ArmClass::Saturating:
        case ArmClass::CountLeadingZeros: return to_r15;
        default: return false;
        }
    }

    // Writes a program into our RAM as it is drawn and runs each instruction on our processor
    // at once, so that the next one is drawn for the state it will meet.
    class ProgramWriter {
    public:
        ProgramWriter(DiffBus& bus, Cpu& cpu, u32 start, bool thumb)
            : bus_(bus),
              cpu_(cpu),
              thumb_(thumb),
              at_(start),
              pool_start_((start + kPoolOffset) & ~3u),  // literals are words
              pool_(pool_start_) {}

        u32 end() const { return at_; }
        bool thumb() const { return thumb_; }
        u32 instructions() const { return instructions_; }
        bool raised() const { return raised_; }

        // Where the program stands, to go back to when what followed raised an exception.
        struct Mark {
            bool thumb;
            u32 at, pool, instructions;
        };
        Mark mark() const { return {thumb_, at_, pool_, instructions_}; }
        void back_to(const Mark& m) {
            thumb_ = m.thumb;
            at_ = m.at;
            pool_ = m.pool;
            instructions_ = m.instructions;
            raised_ = false;
        }

        // Loads `value` into `r` (of the current bank) from the literal pool.
        void load_register(u32 r, u32 value) {
            const u32 literal = pool_;
            put32(pool_, value);
            pool_ += 4;
            if (!thumb_) {
                run(0xE59F0000 | (r << 12) | (literal - (at_ + 8)));  // LDR r, [pc, #offset]
                return;
            }
            const u32 low = r < 8 ? r : kThumbScratch;
            run(0x4800 | (low << 8) | ((literal - ((at_ + 4) & ~3u)) >> 2));  // LDR low, [pc, #offset]
            if (r >= 8) run(0x4600 | 0x80 | (low << 3) | (r & 7));            // MOV r, low
        }

        // The instruction that raised an exception is kept: the program's end follows it.
        void keep_raised() { raised_ = false; }

        // Writes and runs one instruction (a Thumb BL/BLX pair is never drawn here).
        void run(u32 insn) {
            const u32 address = at_;
            if (address >= pool_start_) throw std::logic_error("a program ran into its literal pool");
            if (thumb_) put16(at_, u16(insn));
            else put32(at_, insn);
            at_ += thumb_ ? 2 : 4;
            ++instructions_;
            const auto counts = cpu_.exception_counts;
            cpu_.regs[15] = address;
            step(cpu_, bus_, InterruptLines{false, false, false});
            if (cpu_.exception_counts != counts) raised_ = true;
        }

        // Goes on at `target`, ahead, after a branch was taken there, in the instruction set
        // the branch left the processor in: the instructions jumped over are undefined, so that
        // a machine that runs into them raises an exception.
        void skip_to(u32 target) {
            for (; at_ < target; at_ += thumb_ ? 2 : 4) {
                if (thumb_) put16(at_, 0xDE00);
                else put32(at_, 0xE7F000F0);
            }
            thumb_ = cpu_.thumb();
        }

        // The last instruction: a branch to itself, where both machines are stopped.
        void finish() {
            if (thumb_) put16(at_, 0xE7FE);
            else put32(at_, 0xEAFFFFFE);
        }

    private:
        static constexpr u32 kThumbScratch = 7;  // aims at r13 go through r7

        void put16(u32 address, u16 v) { std::memcpy(bus_.ram() + (address - kRamBase), &v, 2); }
        void put32(u32 address, u32 v) { std::memcpy(bus_.ram() + (address - kRamBase), &v, 4); }

        DiffBus& bus_;
        Cpu& cpu_;
        bool thumb_;
        u32 at_;
        u32 pool_start_;
        u32 pool_;
        u32 instructions_ = 0;
        bool raised_ = false;
    };

    // The registers of the current bank (r0-r14) that differ between two states.
    static std::vector<std::pair<u32, u32>> aimed_registers(const ArchState& now, const ArchState& aimed) {
        std::vector<std::pair<u32, u32>> changed;
        for (u32 r = 0; r < 15; ++r)
            if (reg(now, r) != reg(aimed, r)) changed.emplace_back(r, reg(aimed, r));
        return changed;
    }

    // A switch to the other instruction set, the program going on right after it: BX or BLX
    // through a low register that an ADD from the PC has just pointed there (bit 0 set for
    // Thumb; from Thumb, the next word-aligned address). Returns its words for the listing.
    std::vector<u32> interwork(ProgramWriter& writer) {
        const u32 r = gen_.below(8);
        const bool link = gen_.chance(30);
        std::vector<u32> words;
        if (!writer.thumb()) {
            words.push_back(0xE28F0001 | (r << 12));                // ADD r, pc, #1
            words.push_back((link ? 0xE12FFF30 : 0xE12FFF10) | r);  // BX / BLX r
        } else {
            words.push_back(0xA001 | (r << 8));                    // ADD r, pc, #4
            words.push_back((link ? 0x4780 : 0x4700) | (r << 3));  // BX / BLX r
        }
        return placed(writer, std::move(words));
    }

    // Writes and runs the harness's own words, and goes on where they took the processor.
    std::vector<u32> placed(ProgramWriter& writer, std::vector<u32> words) {
        for (u32 word : words) writer.run(word);
        writer.skip_to(cpu_.regs[15]);
        return words;
    }

    // A forward branch over up to three instructions: B or BL with any condition (ARM); B, a
    // conditional B or a BL pair (Thumb). Returns its words for the listing.
    std::vector<u32> branch_forward(ProgramWriter& writer) {
        const bool thumb = writer.thumb();
        const u32 skip = gen_.below(4);  // instructions jumped over when taken
        std::vector<u32> words;
        if (!thumb) {
            // The target is the address + 8 + 4 * offset, that is + 4 * (1 + skip).
            const u32 link = gen_.chance(30) ? 1u << 24 : 0;
            words.push_back((gen_.below(15) << 28) | 0x0A000000 | link | ((skip - 1) & 0xFFFFFF));
        } else if (const u32 kind = gen_.below(3); kind < 2) {
            // The target is the address + 4 + 2 * offset, that is + 2 * (1 + skip).
            words.push_back(kind == 0 ? 0xE000 | ((skip - 1) & 0x7FF)
                                      : 0xD000 | (gen_.below(14) << 8) | ((skip - 1) & 0xFF));
        } else {
            // BL pair: the first half leaves r14 = its address + 4, the second adds 2 * skip.
            words.push_back(0xF000);
            words.push_back(0xF800 | skip);
        }
        return placed(writer, std::move(words));
    }

    // A program as drawn: where it lies, the state and data it starts from, and its listing.
    struct Program {
        bool thumb;
        u32 space;  // its space, code and literal pool
        u32 start;
        u32 end;  // its final branch to itself
        u32 instructions;
        ArchState initial;
        std::vector<u8> data;  // the data window as the program finds it
        std::vector<std::string> listing;
    };

    // One program: kProgramLength instructions drawn one by one against our processor's state
    // (each instruction that reaches memory preceded by literal loads of the registers it was
    // aimed with, and now and then a forward branch or a switch to the other instruction set
    // instead of a drawn instruction). Our data window is left as the program finds it.
    // An instruction that raises an exception is taken back and another drawn, so that every
    // program runs to its end and its whole state is compared (exception entry is the single
    // trials' part: unicorn does not vector); with `keep_exception` the first such instruction
    // is kept instead and ends the program, for a comparison of two machines of ours.
    Program draw_program(bool thumb, bool keep_exception = false) {
        const u32 space = next_program_address();
        std::memset(bus_.ram() + (space - kRamBase), 0, kProgramSpace);
        const u32 start = (space + kProgramSpace / 2 - gen_.below(0x100)) & ~(thumb ? 1u : 3u);
        Program program{thumb, space, start, 0, 0, gen_.state(thumb, start), {}, {}};
        if (mmu_) build_translation();
        program.data.assign(bus_.ram(), bus_.ram() + kDataSize);
        load_cpu(cpu_, program.initial);

        ProgramWriter writer(bus_, cpu_, start, thumb);
        std::vector<std::string>& listing = program.listing;
        auto list = [&](u32 insn, bool in_thumb) { listing.push_back(in_thumb ? hex(insn).substr(4) : hex(insn)); };
        std::vector<u8> data_now(kDataSize);
        for (u32 k = 0, draws = 0; k < kProgramLength && draws < 20 * kProgramLength; ++draws) {
            const bool in_thumb = writer.thumb();
            // One item in five is placed by the harness: a switch of instruction set (6 in 100)
            // or a forward branch.
            if (const u32 roll = gen_.below(100); roll < 20) {
                for (u32 word : roll < 6 ? interwork(writer) : branch_forward(writer)) list(word, in_thumb);
                ++k;
                continue;
            }
            const ArchState now = read_cpu(cpu_);
            std::memcpy(data_now.data(), bus_.ram(), kDataSize);
            const auto mark = writer.mark();
            ArchState aimed = now;
            u32 insn = 0;
            for (bool pair = false;;) {
                aimed = now;
                insn = in_thumb ? gen_.thumb(aimed, pair) : gen_.arm(aimed);
                if (!pair && !unfit_for_program(insn, in_thumb)) break;
            }
            for (const auto& [r, value] : aimed_registers(now, aimed)) writer.load_register(r, value);
            writer.run(insn);
            if (writer.raised() && keep_exception) {
                list(insn, in_thumb);
                writer.keep_raised();
                break;
            }
            if (writer.raised()) {
                writer.back_to(mark);
                load_cpu(cpu_, now);
                std::memcpy(bus_.ram(), data_now.data(), kDataSize);
                continue;
            }
            list(insn, in_thumb);
            ++k;
        }
        writer.finish();
        program.end = writer.end();
        program.instructions = writer.instructions();
        std::memcpy(bus_.ram(), program.data.data(), kDataSize);
        return program;
    }

    // A program drawn, then run from its start on both machines, ours in straight runs, and
    // compared like a trial.
    void program_trial(bool thumb) {
        const Program program = draw_program(thumb);
        const u32 start = program.start, end = program.end, space = program.space;
        const ArchState& initial = program.initial;

        // Both machines from the same start: our data window as it was, the code in both RAMs.
        std::memcpy(uc_.ram() + (space - kRamBase), bus_.ram() + (space - kRamBase), kProgramSpace);
        load_cpu(cpu_, initial);
        if (mmu_) invalidate_tlb(cpu_);
        const auto counts_before = cpu_.exception_counts;
        const u32 stray_before = bus_.stray;
        run_to(end, counts_before);
        const Raised ours = raised_by(counts_before);

        uc_.load(initial);
        // (A count of 0 would mean no limit, and unicorn empties its translations whenever its
        // counting starts or stops; a program whose every draw raised has nothing to run.)
        const Raised theirs = uc_.run(start, thumb, std::max(program.instructions, 1u), end);

        const std::string problem = compare_outcome(ours, theirs, stray_before);
        if (!problem.empty()) note_program(thumb, program.listing, initial, problem);
        sync_data();
    }

    // -----------------------------------------------------------------------------------------
    // Compiled blocks against the interpreter

    // A program drawn, then run from its start on two machines of ours: one in straight runs
    // with every step compiled, the other in single steps. After each compiled run (a block and
    // the blocks it went on into, or a step the straight run took itself) the other machine
    // takes as many steps, and the two are compared: every register of every mode, the cycles,
    // the processor's records and counters, the data window and the program's space.
    // Three runs: first with the program's end as the caller's stop address, each block compiled
    // as it is first reached (so that most runs are one block); then with none, the blocks found
    // compiled, so that they go on into each other through the table and by direct jumps; then
    // again with one word rewritten (rewrite_one).
    // Half the programs end in the first exception an instruction drawn for them raised: the
    // comparison then covers how compiled code leaves a block at an abort, an undefined
    // instruction or a software interrupt. Half the runs get a small cycle room, which ends them
    // anywhere in a block.
    void blocks_trial(bool thumb) {
        const Program program = draw_program(thumb, gen_.chance(50));
        copy_program(program);
        // A quarter of the programs run with part of the data window watched, which sends every
        // load and store through its handler's watch recorder.
        std::optional<std::pair<u32, u32>> watch;
        if (gen_.chance(25)) {
            const u32 from = kDataBase + gen_.below(kDataSize);
            watch = std::pair{from, from + 1 + gen_.below(kDataSize / 4)};
        }
        std::vector<TracedStep> taken;
        bool agree = true;
        for (const bool again : {false, true}) {
            start_both(program, watch);
            agree = run_in_blocks(program, again ? kNoStopPc : program.end,
                                  again ? "second run, no stop address" : "first run, stopping at the end", taken);
            if (!agree) break;
        }
        if (!cpu_.watch_hits.empty()) ++watched_programs_;
        // A third run after one of the words run was rewritten, in both machines: the block that
        // holds it no longer matches its page, and ends before it or is compiled anew.
        if (agree) {
            if (const std::optional<std::string> rewritten = rewrite_one(taken)) {
                start_both(program, watch);
                run_in_blocks(program, kNoStopPc, rewritten->c_str(), taken, false);
                ++rewritten_programs_;
            }
        }
        cpu_.watch.reset();
        compiled_cpu_.watch.reset();
    }

    // What the program reads besides its data window, into the compiled machine's RAM: its code
    // and literal pool, and with translation on the tables and the word past the slots.
    void copy_program(const Program& program) {
        const auto copy = [&](u32 address, u32 bytes) {
            std::memcpy(compiled_bus_.ram() + (address - kRamBase), bus_.ram() + (address - kRamBase), bytes);
        };
        copy(program.space, kProgramSpace);
        if (mmu_) {
            copy(kTableBase, kFineTable + 0x1000 - kTableBase);
            copy(kFlushCode, 4);
        }
    }

    // Both machines at the program's start, with the same data, translation registers and
    // records (the interpreted one, which drew the program, holds them).
    void start_both(const Program& program, const std::optional<std::pair<u32, u32>>& watch) {
        std::memcpy(bus_.ram(), program.data.data(), kDataSize);
        std::memcpy(compiled_bus_.ram(), program.data.data(), kDataSize);
        load_cpu(cpu_, program.initial);
        load_cpu(compiled_cpu_, program.initial);
        Cpu& to = compiled_cpu_;
        to.control = cpu_.control;
        to.ttb = cpu_.ttb;
        to.domains = cpu_.domains;
        to.process_id = cpu_.process_id;
        to.mmu_on = cpu_.mmu_on;
        to.mmu_switch_pending = cpu_.mmu_switch_pending;
        to.mmu_switch_countdown = cpu_.mmu_switch_countdown;
        to.tlb_flush_pending = cpu_.tlb_flush_pending;
        to.fault_status = cpu_.fault_status;
        to.fault_address = cpu_.fault_address;
        to.prefetch_status = cpu_.prefetch_status;
        to.power_mode = cpu_.power_mode;
        to.asleep = cpu_.asleep;
        to.insn_addr = cpu_.insn_addr;
        to.insn = cpu_.insn;
        to.exception_counts = cpu_.exception_counts;
        to.call_count = cpu_.call_count;
        calls_before_ = cpu_.call_count;
        for (Cpu* cpu : {&cpu_, &compiled_cpu_}) {
            cpu->watch = watch;
            cpu->watch_hits.clear();
        }
        invalidate_tlb(cpu_);
        invalidate_tlb(compiled_cpu_);
    }

    // Keeps a straight run to one compiled run, or one step it takes itself: it lets the run
    // start and stops it when asked again. Compiled code does not ask between the steps it
    // carries out (it asks only where the caller's stop address could be: QuietSteps), so a
    // compiled run, blocks it went on into included, is never cut short.
    struct OneRunCheck {
        CodeCache* cache;
        u32 stop_pc;
        bool asked = false;
        bool operator()(DiffBus&, u32, bool) { return std::exchange(asked, true); }
        QuietSteps quiet_steps(DiffBus&) const { return {cache, nullptr, stop_pc}; }
    };

    // Rewrites, in both machines, one of the steps `taken` whose word can change and the step
    // still go on to the next: an ARM data-processing instruction into a register other than
    // r15 with its S bit turned over (not a test, whose S clear is another space), or a Thumb
    // MOV, CMP, ADD or SUB with another 8-bit immediate (the flags they leave may still send a
    // later conditional branch elsewhere). Says which, or nothing when none was taken.
    std::optional<std::string> rewrite_one(const std::vector<TracedStep>& taken) {
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const u32 word = taken[i].word;
            const bool fit = taken[i].thumb ? (word >> 13) == 1
                                            : (word >> 28) != 15 && decode_arm_full(word) == ArmClass::DataProcessing &&
                                                  (((word >> 21) & 0xC) != 0x8) && ((word >> 12) & 0xF) != 15;
            if (fit && taken[i].address - kRamBase < kRamSize) candidates.push_back(i);
        }
        if (candidates.empty()) return std::nullopt;
        const TracedStep& step = taken[candidates[gen_.below(u32(candidates.size()))]];
        const u32 word = step.thumb ? step.word ^ (1 + gen_.below(255)) : step.word ^ (1u << 20);
        const u32 offset = step.address - kRamBase;
        for (DiffBus* bus : {&bus_, &compiled_bus_}) std::memcpy(bus->ram() + offset, &word, step.thumb ? 2 : 4);
        return "third run, the word at " + hex(step.address) + " rewritten from " +
               (step.thumb ? hex(step.word).substr(4) + " to " + hex(word).substr(4)
                           : hex(step.word) + " to " + hex(word));
    }

    // Runs the program to its end on both machines, comparing them after each compiled run;
    // false after a difference (noted). `taken` receives the steps. A program whose flow a
    // rewritten word changed (a branch now taken over the first half of a switch of instruction
    // set) may run off anywhere: without `reaches_end` that, or leaving the program's space,
    // ends the comparison, not the test.
    bool run_in_blocks(const Program& program, u32 stop_pc, const char* pass, std::vector<TracedStep>& taken,
                       bool reaches_end = true) {
        taken.clear();
        const InterruptLines quiet{false, false, false};
        const auto counts_before = compiled_cpu_.exception_counts;
        // Every run takes a step at least; a drawn instruction comes with two loads at most (in
        // Thumb code, a load and a move each).
        constexpr u32 kMostRuns = 5 * kProgramLength + 1;
        u32 previous = program.end;  // any address but the first
        for (u32 number = 0; number <= kMostRuns; ++number) {
            if (compiled_cpu_.exception_counts != counts_before) {
                ++exception_ends_;
                return true;
            }
            if (compiled_cpu_.regs[15] == program.end) return true;
            if (!reaches_end && compiled_cpu_.regs[15] - program.space >= kProgramSpace) return true;
            const u32 from = compiled_cpu_.regs[15];
            // Half the runs get a cycle room that ends them anywhere in a block; the others more
            // than a program needs (less once it may have run off).
            const u64 room = gen_.chance(50) ? (reaches_end ? u64{1} << 12 : 256) : 1 + gen_.below(24);
            StraightRun run = run_straight(compiled_cpu_, compiled_bus_, room, previous,
                                           OneRunCheck{&code_cache_, stop_pc});
            if (run.steps == 0) run = {step(compiled_cpu_, compiled_bus_, quiet), 1, from};  // as the run loop does
            previous = run.last_pc;

            std::vector<TracedStep> steps;
            u64 cycles = 0;
            for (u64 i = 0; i < run.steps; ++i) {
                const bool thumb = cpu_.thumb();
                cycles += step(cpu_, bus_, quiet);
                steps.push_back({cpu_.insn_addr, cpu_.insn, thumb});
            }
            std::string problem = compare_machines(program);
            if (run.cycles != cycles) {
                problem += "   cycles: compiled " + std::to_string(run.cycles) + ", interpreted " +
                           std::to_string(cycles) + "\n";
            }
            if (run.last_pc != steps.back().address) {
                problem += "   last step: compiled " + hex(run.last_pc) + ", interpreted " + hex(steps.back().address) +
                           "\n";
            }
            if (!problem.empty()) {
                ++mismatches_;
                std::ostringstream out;
                out << (program.thumb ? "Thumb" : "ARM") << " program (aiming loads left out):";
                for (const std::string& insn : program.listing) out << ' ' << insn;
                out << "\n   from state\n   " << describe(program.initial) << "\n   " << pass << ", compiled run "
                    << number << " from " << hex(from) << ": " << run.steps << " steps, as the interpreter took them:\n"
                    << listing_of(steps, bus_.ram()) << problem;
                reports_.push_back(out.str());
                return false;
            }
            ++compiled_runs_;
            compiled_steps_ += run.steps;
            taken.insert(taken.end(), steps.begin(), steps.end());
        }
        if (reaches_end) ADD_FAILURE() << "a program did not reach its end";
        return !reaches_end;
    }

    // What differs between the compiled machine and the interpreted one.
    std::string compare_machines(const Program& program) {
        const Cpu& a = compiled_cpu_;
        const Cpu& b = cpu_;
        std::string problem = differences(read_cpu(a), read_cpu(b), "compiled", "interpreted");
        const auto field = [&](const std::string& name, u64 x, u64 y) {
            if (x != y)
                problem += "   " + name + ": compiled " + std::to_string(x) + ", interpreted " + std::to_string(y) +
                           "\n";
        };
        const auto word = [&](const char* name, u32 x, u32 y) {
            if (x != y)
                problem += std::string("   ") + name + ": compiled " + hex(x) + ", interpreted " + hex(y) + "\n";
        };
        word("fault status", a.fault_status, b.fault_status);
        word("fault address", a.fault_address, b.fault_address);
        word("prefetch status", a.prefetch_status, b.prefetch_status);
        word("insn_addr", a.insn_addr, b.insn_addr);
        word("insn", a.insn, b.insn);
        field("power mode", a.power_mode, b.power_mode);
        field("waiting", a.waiting, b.waiting);
        field("user access", a.user_access, b.user_access);
        field("mmu on", a.mmu_on, b.mmu_on);
        field("mmu switch pending", a.mmu_switch_pending, b.mmu_switch_pending);
        field("translation cache flush pending", a.tlb_flush_pending, b.tlb_flush_pending);
        for (u32 kind = 0; kind < kExceptionKinds; ++kind)
            field("exceptions of kind " + std::to_string(kind), a.exception_counts[kind], b.exception_counts[kind]);
        field("calls logged", a.call_count, b.call_count);
        field("watched accesses", a.watch_hits.size(), b.watch_hits.size());
        for (std::size_t n = 0; n < a.watch_hits.size() && n < b.watch_hits.size(); ++n) {
            const WatchHit& x = a.watch_hits[n];
            const WatchHit& y = b.watch_hits[n];
            if (!(x == y)) {
                problem += "   watched access " + std::to_string(n) + ": compiled " + hex(x.address) + " pc " +
                           hex(x.r15) + " kind " + std::to_string(x.kind) + ", interpreted " + hex(y.address) + " pc " +
                           hex(y.r15) + " kind " + std::to_string(y.kind) + "\n";
            }
        }
        for (u64 n = calls_before_; n < a.call_count && n < b.call_count; ++n) {
            const CallRecord x = (*a.call_log)[n & (kCallLogSize - 1)], y = (*b.call_log)[n & (kCallLogSize - 1)];
            if (!(x == y)) {
                problem += "   call " + std::to_string(n) + ": compiled " + hex(x.from) + " to " + hex(x.to) +
                           ", interpreted " + hex(y.from) + " to " + hex(y.to) + "\n";
            }
        }
        problem += first_difference(compiled_bus_.ram(), bus_.ram(), 0, kDataSize);
        problem += first_difference(compiled_bus_.ram(), bus_.ram(), program.space - kRamBase, kProgramSpace);
        return problem;
    }

    static std::string first_difference(const u8* a, const u8* b, u32 offset, u32 bytes) {
        if (std::memcmp(a + offset, b + offset, bytes) == 0) return {};
        u32 at = offset;
        while (a[at] == b[at]) ++at;
        at &= ~3u;
        u32 wa, wb;
        std::memcpy(&wa, a + at, 4);
        std::memcpy(&wb, b + at, 4);
        return "   memory at " + hex(kRamBase + at) + ": compiled " + hex(wa) + ", interpreted " + hex(wb) + "\n";
    }

    // Stops a program's straight run at its end and at an exception. The exception vectors lie
    // outside the program's pages, so compiled code never goes on from a step that raised one
    // without asking, and the run's steps can be compiled.
    struct ProgramCheck {
        Differential* self;
        u32 end;
        const std::array<u64, kExceptionKinds>& counts_before;
        bool operator()(DiffBus&, u32 pc, bool) const {
            return pc == end || self->cpu_.exception_counts != counts_before;
        }
        QuietSteps quiet_steps(DiffBus&) const { return {&self->code_cache_, nullptr, end}; }
    };

    // Runs our processor from r15 to `end` (or to the first exception) as the run loop does:
    // straight runs, and a single step wherever a straight run cannot start.
    void run_to(u32 end, const std::array<u64, kExceptionKinds>& counts_before) {
        const InterruptLines quiet{false, false, false};
        // Every pass takes a step at least, and a drawn instruction comes with two loads at most.
        constexpr u32 kMostSteps = 3 * kProgramLength;
        u32 previous = end;  // any address but the first
        for (u32 pass = 0; pass <= kMostSteps; ++pass) {
            if (cpu_.regs[15] == end || cpu_.exception_counts != counts_before) return;
            // Stops at the end, and at an exception's vector (which lies outside RAM).
            // Every other program runs compiled, the rest through the straight run's own loop.
            const ProgramCheck check{this, end, counts_before};
            const StraightRun run = program_ % 2 ? run_straight(cpu_, bus_, u64{1} << 20, previous, check)
                                                 : run_straight(cpu_, bus_, u64{1} << 20, previous,
                                                                [&](DiffBus& bus, u32 pc, bool went_out) {
                                                                    return check(bus, pc, went_out);
                                                                });
            if (run.steps != 0) {
                previous = run.last_pc;
                continue;
            }
            previous = cpu_.regs[15];
            step(cpu_, bus_, quiet);
        }
        ADD_FAILURE() << "a program did not reach its end";
    }

    void note_program(bool thumb, const std::vector<std::string>& listing, const ArchState& before,
                      const std::string& problem) {
        ++mismatches_;
        std::ostringstream out;
        out << (thumb ? "Thumb" : "ARM") << " program (aiming loads left out):";
        for (const std::string& insn : listing) out << ' ' << insn;
        out << "\n   from state\n   " << describe(before) << "\n" << problem;
        reports_.push_back(out.str());
    }

    // What differs between the machines after a trial or a program: our accesses outside RAM,
    // the exception raised, and when none was, every register and the data window.
    std::string compare_outcome(Raised ours, Raised theirs, u32 stray_before) {
        std::string problem;
        if (bus_.stray != stray_before) problem = "   our access left RAM (generator fault)\n";
        if (ours != theirs) {
            problem += std::string("   raised: ours ") + raised_name(ours) + ", unicorn " + raised_name(theirs) + "\n";
            if (ours == Raised::MemoryError) {
                problem += "   our fault status " + hex(cpu_.fault_status) + " at " + hex(cpu_.fault_address) + "\n";
            }
            if (theirs == Raised::OtherError) problem += "   unicorn: " + uc_.last_outcome() + "\n";
            if (mmu_) problem += translation_report();
        } else if (ours == Raised::Nothing) {
            const ArchState after_ours = read_cpu(cpu_);
            ArchState after_theirs = uc_.read();
            if (!(after_theirs.cpsr & kFlagT)) after_theirs.pc &= ~3u;  // difference 14
            if (!(after_ours == after_theirs)) problem += differences(after_ours, after_theirs);
            problem += compare_data();
        }
        return problem;
    }

    Raised raised_by(const std::array<u64, kExceptionKinds>& before) const {
        const auto& after = cpu_.exception_counts;
        if (after[kUndefinedInstruction] != before[kUndefinedInstruction]) return Raised::Undefined;
        if (after[kSoftwareInterrupt] != before[kSoftwareInterrupt]) return Raised::SoftwareInterrupt;
        if (after[kPrefetchAbort] != before[kPrefetchAbort]) return Raised::Breakpoint;
        if (after[kDataAbort] != before[kDataAbort]) return Raised::MemoryError;
        return Raised::Nothing;
    }

    std::string compare_data() {
        const u8* a = bus_.ram();
        const u8* b = uc_.ram();
        if (std::memcmp(a, b, kDataSize) == 0) return {};
        u32 at = 0;
        while (a[at] == b[at]) ++at;
        at &= ~3u;
        u32 wa, wb;
        std::memcpy(&wa, a + at, 4);
        std::memcpy(&wb, b + at, 4);
        return "   memory at " + hex(kDataBase + at) + ": ours " + hex(wa) + ", unicorn " + hex(wb) + "\n";
    }

    // After an exception (or a difference) the two data windows are made equal again.
    void sync_data() { std::memcpy(uc_.ram(), bus_.ram(), kDataSize); }

    void note(bool thumb, u32 insn, bool pair, const ArchState& before, const std::string& problem) {
        ++mismatches_;
        std::ostringstream out;
        out << (thumb ? "Thumb " : "ARM ")
            << (thumb ? (pair ? hex(insn & 0xFFFF).substr(4) + " " + hex(insn >> 16).substr(4) : hex(insn).substr(4))
                      : hex(insn))
            << " in state\n   " << describe(before) << "\n"
            << problem;
        reports_.push_back(out.str());
    }

    Generator gen_;
    bool mmu_;
    DiffBus bus_;
    Unicorn uc_;
    Cpu cpu_{kCodeBase};
    CodeCache code_cache_;
    // The machine that runs compiled blocks against the interpreted one (blocks_trial).
    DiffBus compiled_bus_;
    Cpu compiled_cpu_{kCodeBase};
    u64 calls_before_ = 0;  // the calls logged before the program's run
    u64 compiled_runs_ = 0;
    u64 exception_ends_ = 0;
    u64 watched_programs_ = 0;  // whose accesses the watch recorder saw
    u64 rewritten_programs_ = 0;
    u64 compiled_steps_ = 0;
    u32 slot_ = 0;
    u32 program_ = 0;
    std::vector<bool> translated_ = std::vector<bool>(kSlots, false);
    u32 previous_ = 0;
    u64 mismatches_ = 0;
    std::vector<std::string> reports_;
};

u32 seed() { return u32(env_number("MIRLET_DIFF_SEED", 20261214)); }

// A million instructions per instruction set, in eight parts of their own so that each test
// stays short and ctest can spread them over the cores; and loads and stores with translation
// on in a part per instruction set.
constexpr u32 kParts = 8;
constexpr u64 kPerPart = 125'000;
constexpr u64 kPerTranslatedPart = 60'000;  // each trial also rebuilds tables and empties caches

struct Part {
    bool thumb;
    bool mmu;
    u32 index;
};

class DifferentialPart : public ::testing::TestWithParam<Part> {};

TEST_P(DifferentialPart, AgreesWithUnicorn) {
    const Part part = GetParam();
    Differential diff(seed() + 4 * part.index + (part.thumb ? 1 : 0) + (part.mmu ? 2 : 0), part.mmu);
    diff.run(scaled(part.mmu ? kPerTranslatedPart : kPerPart), part.thumb);
    EXPECT_EQ(diff.mismatches(), 0u) << diff.report();
}

std::vector<Part> parts() {
    std::vector<Part> all;
    for (bool thumb : {false, true}) {
        for (u32 i = 0; i < kParts; ++i) all.push_back({thumb, false, i});
        all.push_back({thumb, true, 0});
    }
    return all;
}

// Random programs: a part per instruction set, with translation off and on.
constexpr u64 kProgramsPerPart = 5'000;

class DifferentialPrograms : public ::testing::TestWithParam<Part> {};

TEST_P(DifferentialPrograms, AgreeWithUnicorn) {
    const Part part = GetParam();
    Differential diff(seed() + 1000 + (part.thumb ? 1 : 0) + (part.mmu ? 2 : 0), part.mmu);
    diff.run_programs(scaled(kProgramsPerPart), part.thumb);
    EXPECT_EQ(diff.mismatches(), 0u) << diff.report();
}

// The same programs through compiled blocks and through the interpreter alone, compared after
// every compiled run: a part per instruction set, with translation off and on.
constexpr u64 kBlockProgramsPerPart = 3'000;

class CompiledBlocks : public ::testing::TestWithParam<Part> {};

// Part index 1: an address is compiled only at its third lookup, so that each program's three
// runs go over from interpreted steps to compiled blocks part of the way through.
TEST_P(CompiledBlocks, AgreeWithTheInterpreterAfterEveryBlock) {
    const Part part = GetParam();
    Differential diff(seed() + 2000 + (part.thumb ? 1 : 0) + (part.mmu ? 2 : 0) + 4 * part.index, part.mmu);
    if (part.index == 1) diff.compile_after(2);
    diff.run_programs_in_blocks(scaled(kBlockProgramsPerPart), part.thumb);
    EXPECT_EQ(diff.mismatches(), 0u) << diff.report();
}

INSTANTIATE_TEST_SUITE_P(Random, CompiledBlocks,
                         ::testing::Values(Part{false, false, 0}, Part{true, false, 0}, Part{false, true, 0},
                                           Part{true, true, 0}, Part{false, false, 1}, Part{true, true, 1}),
                         [](const ::testing::TestParamInfo<Part>& info) {
                             return std::string(info.param.thumb ? "Thumb" : "Arm") +
                                    (info.param.mmu ? "Translated" : "") +
                                    (info.param.index == 1 ? "CompiledWhenHot" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Random, DifferentialPrograms,
                         ::testing::Values(Part{false, false, 0}, Part{true, false, 0}, Part{false, true, 0},
                                           Part{true, true, 0}),
                         [](const ::testing::TestParamInfo<Part>& info) {
                             return std::string(info.param.thumb ? "Thumb" : "Arm") +
                                    (info.param.mmu ? "Translated" : "");
                         });

INSTANTIATE_TEST_SUITE_P(Random, DifferentialPart, ::testing::ValuesIn(parts()),
                         [](const ::testing::TestParamInfo<Part>& info) {
                             return std::string(info.param.thumb ? "Thumb" : "Arm") +
                                    (info.param.mmu ? "Translated" : "") + std::to_string(info.param.index);
                         });

}  // namespace
}  // namespace arm::diff
