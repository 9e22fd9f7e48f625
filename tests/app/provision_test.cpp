// Provisions the NOR flash from the project's own bootloader (flashboot) and kernel through the
// real `mirlet` program, boots the result, saves it, and boots the saved image again. The two
// guest programs run in place from flash: flashboot at physical 0 reads the image header at
// flash 0x40000 and jumps to the kernel at 0x41000, which says where it runs and stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kImageHeader = 0x40000;
constexpr std::uint32_t kKernelOffset = 0x41000;
constexpr std::uintmax_t kFlashSize = 64u << 20;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The program's bytes as linked, before they were wrapped as a B000FF image: what provisioning
// must place in flash.
std::string raw_program(const std::string& name) {
    return slurp(fs::path(MIRLET_BINARY_DIR) / "guest" / "obj" / (name + ".raw"));
}

std::uint32_t word_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
    return value;
}

std::string right9(std::size_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%9zu", value);
    return text;
}

// The kernel's own line names the address it found itself executing at: somewhere in its code,
// which provisioning put at flash 0x41000.
void expect_kernel_ran_from_flash(const std::string& out) {
    const std::string marker = "kernel: running at 0x";
    const auto at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const std::uint32_t address = std::stoul(out.substr(at + marker.size(), 8), nullptr, 16);
    EXPECT_GE(address, kKernelOffset) << out;
    EXPECT_LT(address, kKernelOffset + raw_program("kernel").size()) << out;
    // It halts in its own code, so the spin is in the kernel's part of the flash.
    EXPECT_TRUE(contains(out, "---- bring-up report ----\nstopped: spinning at 0x00041")) << out;
}

std::string bootloader_line() {
    return "  bootloader   " + right9(raw_program("flashboot").size()) + " bytes at flash 0x00000000\n";
}

std::string header_report(std::uint32_t start) {
    return "  image header        12 bytes at flash 0x00040000   id 0x45464748 start " + hex8(start) + " length " +
           hex8(static_cast<std::uint32_t>(raw_program("kernel").size())) + "\n";
}

std::string kernel_line() {
    return "  kernel       " + right9(raw_program("kernel").size()) + " bytes at flash 0x00041000\n";
}

std::string flashboot_found(std::uint32_t start) {
    return "flashboot: start\nflashboot: image header start " + hex8(start) + " length " +
           hex8(static_cast<std::uint32_t>(raw_program("kernel").size())) + "\nflashboot: jumping to 0x00041000\n";
}

// Provisioning with and without --start-va: the header's start keeps bit 31 only with it, and
// flashboot reaches the same flash bytes either way.
struct ProvisionCase {
    const char* name;
    std::vector<std::string> extra;
    std::uint32_t header_start;
};

class Provision : public testing::TestWithParam<ProvisionCase> {};

TEST_P(Provision, BootsTheKernelThroughTheBootloaderAndSavesTheImage) {
    const ProvisionCase& c = GetParam();
    ScratchDir dir;
    std::vector<std::string> args{guest_image("flashboot"),
                                  "--flash",
                                  "--nk",
                                  guest_image("kernel"),
                                  "--provision",
                                  "out.img",
                                  "--free-run",
                                  "--no-status"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Finished run = run_mirlet(args, dir.path);
    ASSERT_EQ(run.status, 0) << run.err << run.out;

    EXPECT_TRUE(contains(run.out, "\nprovisioning flash...\n")) << run.out;
    EXPECT_TRUE(contains(run.out, bootloader_line() + header_report(c.header_start) + kernel_line())) << run.out;
    EXPECT_TRUE(contains(run.out, "  saved to out.img\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "entering at physical 0x00000000\n\n")) << run.out;
    EXPECT_TRUE(contains(run.out, flashboot_found(c.header_start))) << run.out;
    expect_kernel_ran_from_flash(run.out);

    // The saved file is the whole flash: the bootloader at 0, the header, erased bytes up to the
    // kernel, the kernel at 0x41000 and erased flash above it.
    const std::string image = slurp(dir.path / "out.img");
    ASSERT_EQ(image.size(), kFlashSize);
    const std::string boot = raw_program("flashboot");
    const std::string kernel = raw_program("kernel");
    EXPECT_EQ(image.substr(0, boot.size()), boot);
    EXPECT_EQ(image.substr(boot.size(), kImageHeader - boot.size()), std::string(kImageHeader - boot.size(), '\xff'));
    EXPECT_EQ(word_at(image, kImageHeader), 0x45464748u);
    EXPECT_EQ(word_at(image, kImageHeader + 4), c.header_start);
    EXPECT_EQ(word_at(image, kImageHeader + 8), kernel.size());
    EXPECT_EQ(image.substr(kImageHeader + 12, kKernelOffset - kImageHeader - 12),
              std::string(kKernelOffset - kImageHeader - 12, '\xff'));
    EXPECT_EQ(image.substr(kKernelOffset, kernel.size()), kernel);
    EXPECT_EQ(image.find_first_not_of('\xff', kKernelOffset + kernel.size()), std::string::npos);

    // Booting the saved image finds the same header and the same kernel.
    Finished again = run_mirlet({"--flash-image", "out.img", "--free-run", "--no-status"}, dir.path);
    ASSERT_EQ(again.status, 0) << again.err << again.out;
    EXPECT_TRUE(contains(again.out, "  image header: start " + hex8(c.header_start) + " length " +
                                        hex8(static_cast<std::uint32_t>(kernel.size())) + "\n"))
        << again.out;
    EXPECT_FALSE(contains(again.out, "provisioning flash")) << again.out;
    EXPECT_TRUE(contains(again.out, "entering at physical 0x00000000\n\n")) << again.out;
    EXPECT_TRUE(contains(again.out, flashboot_found(c.header_start))) << again.out;
    expect_kernel_ran_from_flash(again.out);
}

INSTANTIATE_TEST_SUITE_P(Flash, Provision,
                         testing::Values(ProvisionCase{"physical_start", {}, 0x00041000},
                                         ProvisionCase{"virtual_start", {"--start-va"}, 0x80041000}),
                         [](const testing::TestParamInfo<ProvisionCase>& info) { return info.param.name; });

TEST(ProvisionFlash, BootloaderAloneLeavesTheHeaderErasedAndFindsNoKernel) {
    ScratchDir dir;
    Finished run = run_mirlet(
        {guest_image("flashboot"), "--flash", "--provision", "boot-only.img", "--free-run", "--no-status"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_TRUE(contains(run.out, bootloader_line() + "  no kernel given, so the image header is left erased\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "  image header ")) << run.out;
    EXPECT_TRUE(contains(run.out, "  saved to boot-only.img\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "flashboot: start\nflashboot: no kernel\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "kernel: running")) << run.out;
    // flashboot halts in its own code at the bottom of the flash.
    EXPECT_TRUE(contains(run.out, "stopped: spinning at 0x00000")) << run.out;

    const std::string image = slurp(dir.path / "boot-only.img");
    ASSERT_EQ(image.size(), kFlashSize);
    EXPECT_EQ(image.find_first_not_of('\xff', kImageHeader), std::string::npos);
}

// Saved images that do not carry a valid header: mirlet says so and boots them anyway, and
// flashboot refuses to jump.
struct DamagedImage {
    const char* name;
    std::size_t keep_bytes;   // the file is cut to this length (0: kept whole)
    std::uint32_t header_id;  // written over the id when the file still holds it
    const char* flashboot_says;
};

class DamagedHeader : public testing::TestWithParam<DamagedImage> {};

TEST_P(DamagedHeader, IsReportedAndTheBootloaderDoesNotJump) {
    const DamagedImage& c = GetParam();
    ScratchDir dir;
    Finished made = run_mirlet({guest_image("flashboot"), "--flash", "--nk", guest_image("kernel"), "--provision",
                                "good.img", "--free-run", "--no-status", "--cycles", "1"},
                               dir.path);
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    std::string image = slurp(dir.path / "good.img");
    ASSERT_EQ(image.size(), kFlashSize);
    if (c.keep_bytes) image.resize(c.keep_bytes);
    if (image.size() >= kImageHeader + 4)
        for (int i = 0; i < 4; ++i) image[kImageHeader + i] = static_cast<char>(c.header_id >> (8 * i));
    std::ofstream(dir.path / "bad.img", std::ios::binary) << image;

    Finished run = run_mirlet({"--flash-image", "bad.img", "--free-run", "--no-status"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_TRUE(contains(run.out, "  no valid image header; the bootloader will find no kernel\n")) << run.out;
    EXPECT_TRUE(contains(run.out, std::string("flashboot: start\n") + c.flashboot_says + "\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "kernel: running")) << run.out;
    EXPECT_TRUE(contains(run.out, "stopped: spinning at 0x00000")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    FlashImage, DamagedHeader,
    testing::Values(
        // Cut inside the header: too short to be a header for mirlet. The flash above the file
        // reads erased, so the bootloader sees the id and the start but an erased length.
        DamagedImage{"cut_inside_header", kImageHeader + 8, 0x45464748,
                     "flashboot: image header start 0x00041000 length 0xffffffff\n"
                     "flashboot: no kernel: the image header does not describe one inside the flash"},
        // Cut before the header: everything from 0x40000 up reads erased.
        DamagedImage{"cut_before_header", kImageHeader, 0, "flashboot: no kernel"},
        DamagedImage{"wrong_id", 0, 0x12345678, "flashboot: no kernel: image header id 0x12345678 is not 0x45464748"}),
    [](const testing::TestParamInfo<DamagedImage>& info) { return info.param.name; });

// A flash image longer than the 64 MiB device is refused before anything runs; exactly 64 MiB is
// the saved images' own size and boots (above).
struct OversizedImage {
    const char* name;
    std::uintmax_t size;
    const char* message;
};

class OversizedFlashImage : public testing::TestWithParam<OversizedImage> {};

TEST_P(OversizedFlashImage, IsRefusedWithStatusOne) {
    const OversizedImage& c = GetParam();
    ScratchDir dir;
    { std::ofstream(dir.path / "big.img", std::ios::binary) << ""; }
    fs::resize_file(dir.path / "big.img", c.size);
    Finished run = run_mirlet({"--flash-image", "big.img", "--free-run", "--no-status"}, dir.path);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, std::string("mirlet: ") + c.message + "\n");
    EXPECT_FALSE(contains(run.out, "entering at physical")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(FlashImage, OversizedFlashImage,
                         testing::Values(OversizedImage{"sixty_five_mib", 65u << 20,
                                                        "flash image is 65 MB, larger than the 64 MB device"},
                                         OversizedImage{"one_byte_over", (64u << 20) + 1,
                                                        "flash image is 64 MB, larger than the 64 MB device"},
                                         // Not read whole: only the header and the size count.
                                         OversizedImage{"a_hundred_gib", std::uintmax_t{100} << 30,
                                                        "flash image is 102400 MB, larger than the 64 MB device"}),
                         [](const testing::TestParamInfo<OversizedImage>& info) { return info.param.name; });

// Kernels that provisioning must refuse, before anything is saved or run: the bootloader's own
// image (its records at 0x80000000 would overwrite the bootloader and the header), a program
// linked for RAM (0xA0000000 lies beyond the 64 MiB flash window) and a kernel file that is
// not there at all.
struct RefusedKernel {
    const char* name;
    const char* kernel;  // a guest image name, or a file name in the scratch folder
    bool is_guest_image;
    const char* message;  // the whole standard error after "mirlet: <kernel path>" or "mirlet: "
    int status;
};

class RefusedKernelTest : public testing::TestWithParam<RefusedKernel> {};

TEST_P(RefusedKernelTest, EndsStartUpWithItsMessage) {
    const RefusedKernel& c = GetParam();
    ScratchDir dir;
    const std::string kernel = c.is_guest_image ? guest_image(c.kernel) : (dir.path / c.kernel).string();
    Finished run = run_mirlet(
        {guest_image("flashboot"), "--flash", "--nk", kernel, "--provision", "out.img", "--free-run", "--no-status"},
        dir.path);
    EXPECT_EQ(run.status, c.status) << run.out;
    const std::string expected = c.is_guest_image ? std::string("mirlet: ") + c.message + "\n"
                                                  : "mirlet: " + kernel + ": " + c.message + "\n";
    EXPECT_EQ(run.err, expected);
    EXPECT_FALSE(contains(run.out, "  saved to")) << run.out;
    EXPECT_FALSE(contains(run.out, "entering at physical")) << run.out;
    EXPECT_FALSE(fs::exists(dir.path / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(
    ProvisionFlash, RefusedKernelTest,
    testing::Values(RefusedKernel{"bootloader_as_kernel", "flashboot", true,
                                  "provisioning failed: kernel record at 0x80000000 maps to flash offset 0x0, "
                                  "below the expected start of 0x41000",
                                  1},
                    RefusedKernel{"ram_program_as_kernel", "hello", true,
                                  "provisioning failed: kernel record at 0xa0000000 runs past the end of a 64 MB "
                                  "device",
                                  1},
                    RefusedKernel{"missing_kernel", "NK.bin", false, "No such file or directory", 1}),
    [](const testing::TestParamInfo<RefusedKernel>& info) { return info.param.name; });

// Provisioning needs a bootloader. On the command line its absence is already caught by the
// parser, which wants an image to boot, so the run ends with the parser's message.
class FlashWithoutBootloader : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FlashWithoutBootloader, IsACommandLineError) {
    ScratchDir dir;
    std::vector<std::string> args = GetParam();
    if (args.size() > 1 && args[1] == "--nk") args.insert(args.begin() + 2, guest_image("kernel"));
    Finished run = run_mirlet(args, dir.path);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err, "mirlet: no image given; try --help\n");
    EXPECT_FALSE(contains(run.out, "provisioning flash")) << run.out;
    EXPECT_FALSE(fs::exists(dir.path / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(ProvisionFlash, FlashWithoutBootloader,
                         testing::Values(std::vector<std::string>{"--flash", "--free-run", "--no-status"},
                                         std::vector<std::string>{"--flash", "--nk", "--provision", "out.img"},
                                         std::vector<std::string>{"", "--flash", "--provision", "out.img"}));

// A patch directory that holds no ".nkp" file: empty, or with only other files in it.
class PatchDirectory : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PatchDirectory, WithoutPatchFilesEndsWithStatusTwo) {
    ScratchDir dir;
    fs::create_directory(dir.path / "patches");
    for (const std::string& name : GetParam()) std::ofstream(dir.path / "patches" / name) << "not a patch\n";
    const std::string folder = (dir.path / "patches").string();
    Finished run = run_mirlet({guest_image("flashboot"), "--flash", "--nk", guest_image("kernel"), "--patches", folder,
                               "--provision", "out.img", "--free-run", "--no-status"},
                              dir.path);
    EXPECT_EQ(run.status, 2) << run.out;
    // The registry step before it may have said its piece; the patch step's message ends it.
    const std::string message = "mirlet: no .nkp files in " + folder + "\n";
    ASSERT_GE(run.err.size(), message.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message);
    EXPECT_EQ(run.err.find("mirlet: "), run.err.size() - message.size()) << run.err;
    // The run never started and nothing was saved.
    EXPECT_FALSE(contains(run.out, "entering at physical")) << run.out;
    EXPECT_FALSE(fs::exists(dir.path / "out.img"));
}

INSTANTIATE_TEST_SUITE_P(ProvisionFlash, PatchDirectory,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"readme.txt", "patch.NKP", ".nkp"}));

}  // namespace
