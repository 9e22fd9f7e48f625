// Processor benchmark: boots a B000FF image from RAM exactly as `mirlet IMAGE --free-run
// --no-status` does (parse, board, load, processor, run loop) and reports how many guest
// instructions ran, in how many host seconds, and the rate in millions per second.
//
//   run_bench IMAGE [mirlet options...]
//
// Extra options go through mirlet's own parser, so `--tick-batch 1024` or `--cycles N` mean
// what they mean to mirlet. The guest's console output appears on standard output as usual.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "arm/cpu.h"
#include "ce_image/ceromfs.h"
#include "options.h"
#include "output.h"
#include "quillan/quillan.h"
#include "run.h"
#include "startup.h"
#include "stop_reason.h"

namespace {

int usage() {
    std::fputs("usage: run_bench IMAGE [mirlet options...]\n", stderr);
    return 2;
}

// What a run that ended by spinning spent in its final branch to itself, which is the
// emulator's way of seeing the end, not part of the guest's work.
std::uint64_t spin_steps(const app::StopReason& stop) {
    if (const auto* spinning = std::get_if<app::Spinning>(&stop)) return spinning->count;
    return 0;
}

// Processor time this process has used, user and system together: on a shared machine it
// says more about the emulator's own cost than the elapsed time does.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string stop_text(const app::StopReason& stop) {
    char text[64];
    if (const auto* spinning = std::get_if<app::Spinning>(&stop)) {
        std::snprintf(text, sizeof text, "spinning at 0x%08x", static_cast<unsigned>(spinning->pc));
        return text;
    }
    if (std::holds_alternative<app::BudgetExhausted>(stop)) return "cycle budget used up";
    if (const auto* asleep = std::get_if<app::Asleep>(&stop)) {
        std::snprintf(text, sizeof text, "asleep (power mode %u)", unsigned{asleep->power_mode});
        return text;
    }
    if (const auto* reached = std::get_if<app::Reached>(&stop)) {
        std::snprintf(text, sizeof text, "reached 0x%08x", static_cast<unsigned>(reached->pc));
        return text;
    }
    return "interrupted";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::vector<std::string> args{argv[1], "--free-run", "--no-status"};
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = app::parse_args(args);
    if (const auto* error = std::get_if<app::ParseError>(&parsed)) {
        std::fprintf(stderr, "run_bench: %s\n", error->message.c_str());
        return 2;
    }
    if (!std::holds_alternative<app::Options>(parsed)) return usage();
    const app::Options options = std::get<app::Options>(std::move(parsed));
    if (options.cpu_hz == 0) {
        // The run loop divides by the clock, as mirlet itself refuses this.
        std::fputs("run_bench: --cpu-mhz needs a clock of at least 1 MHz\n", stderr);
        return 2;
    }

    app::FileBytes file = app::read_file(options.bootloader, app::kImageFileLimit);
    if (!file.error.empty()) {
        std::fprintf(stderr, "run_bench: cannot read %s: %s\n", options.bootloader.c_str(), file.error.c_str());
        return 1;
    }
    auto image = ce_image::parse(file.bytes);
    if (const auto* error = std::get_if<ce_image::Error>(&image)) {
        std::fprintf(stderr, "run_bench: %s: %s\n", options.bootloader.c_str(), error->message().c_str());
        return 1;
    }
    const auto& bootloader = std::get<ce_image::CeImage>(image);

    quillan::Quillan board = quillan::Quillan::with_clock(options.cpu_hz);
    auto loaded = board.load_image(bootloader);
    if (const auto* error = std::get_if<std::string>(&loaded)) {
        std::fprintf(stderr, "run_bench: %s\n", error->c_str());
        return 1;
    }
    const app::BootSource boot{bootloader, std::get<std::uint32_t>(loaded)};
    arm::Cpu cpu(boot.entry);

    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const app::RunResult result = app::run(cpu, board, options, boot);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double cpu_used = cpu_seconds() - cpu_start;
    app::flush_out();

    const double seconds = elapsed.count() > 0 ? elapsed.count() : 1e-9;
    const std::uint64_t spin = spin_steps(result.stop);
    const std::uint64_t work = result.instructions - spin;
    std::printf("stopped: %s\n", stop_text(result.stop).c_str());
    std::printf("instructions: %llu (%llu of them the final spin)\n",
                static_cast<unsigned long long>(result.instructions), static_cast<unsigned long long>(spin));
    std::printf("work instructions: %llu\n", static_cast<unsigned long long>(work));
    std::printf("guest cycles: %llu\n", static_cast<unsigned long long>(result.total_cycles));
    std::printf("tick batch: %u\n", static_cast<unsigned>(options.tick_batch));
    std::printf("host seconds: %.3f\n", seconds);
    std::printf("host processor seconds: %.3f\n", cpu_used);
    std::printf("MIPS: %.2f\n", double(result.instructions) / seconds / 1e6);
    std::printf("MIPS by processor time: %.2f\n", double(result.instructions) / std::max(cpu_used, 1e-9) / 1e6);
    const double guest_seconds = double(result.total_cycles) / double(options.cpu_hz);
    std::printf("blocks compiled: %llu (%.0f per guest second), %llu pushed out, %llu code regions reused\n",
                static_cast<unsigned long long>(result.blocks_compiled),
                double(result.blocks_compiled) / std::max(guest_seconds, 1e-9),
                static_cast<unsigned long long>(result.blocks_evicted),
                static_cast<unsigned long long>(result.code_regions_emptied));
    std::printf("counted forms compiled: %llu\n", static_cast<unsigned long long>(result.counted_forms));
    if (result.blocks_compiled)
        std::printf("block size: %.0f bytes of host code on average (counted forms included)\n",
                    double(result.code_bytes) / double(result.blocks_compiled + result.counted_forms));
    return 0;
}
