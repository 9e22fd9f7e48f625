/*
 * Checks how a bootloader and an optional kernel are laid out in a flash image, and how that image
 * is described, saved and validated. Image records go through build_flash_image, which yields
 * either the finished bytes or a refusal text, and the tests compare both with exact offsets and
 * strings. The fixed points are the bootloader from offset 0, a 12-byte header at 0x40000 and the
 * kernel from 0x41000, while bytes that no record covers stay 0xFF. The save test works on real
 * files and changes process-wide limits for a moment, restoring them before its later saves.
 */
#include "quillan/provision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using ce_image::CeImage;
using ce_image::Record;
using quillan::FlashImage;
using quillan::ImageHeader;
using Bytes = std::vector<uint8_t>;

// 64 MB. Needed where a case reaches the last byte of the flash or tests the size limit.
constexpr size_t kDevice = quillan::kFlashDeviceSize;
// Most cases need nothing near the top of the flash; a smaller device keeps them quick.
constexpr size_t kSmall = 2u << 20;

Bytes filled(size_t count, uint8_t value) { return Bytes(count, value); }

// A bootloader record lands at its address minus start, so the choice of start decides the flash
// offset; the tests that pass 0 use record addresses as offsets directly.
CeImage image_of(uint32_t start, std::vector<Record> records) {
    CeImage image;
    image.start = start;
    image.entry = start;
    image.records = std::move(records);
    return image;
}

// The records land at offsets 0 and 0x1000 and hold 0x100 + 0x10 = 0x110 bytes (272), the figure
// the layout texts expect. The hole between them shows that gaps stay erased and are not counted.
const CeImage kBootloader = image_of(0xA0000000, {{0xA0000000, filled(0x100, 0x11)}, {0xA0001000, filled(0x10, 0x22)}});

FlashImage built(const CeImage& bootloader, const CeImage* kernel, bool keep_virtual_start = false,
                 size_t device = kSmall) {
    auto result = quillan::build_flash_image(device, bootloader, kernel, keep_virtual_start);
    if (auto* message = std::get_if<std::string>(&result)) {
        // The fatal ASSERT macros need a void function, so a refusal is recorded as a non-fatal
        // failure and the caller gets an empty image.
        ADD_FAILURE() << "refused: " << *message;
        return {};
    }
    // Getting from an rvalue moves the flash bytes out of the variant instead of copying
    // megabytes.
    return std::get<FlashImage>(std::move(result));
}

// Turns a successful build into the text "(built)", so a case that should have been refused fails
// the string comparison and says why.
std::string refusal(const CeImage& bootloader, const CeImage* kernel, size_t device = kSmall) {
    auto result = quillan::build_flash_image(device, bootloader, kernel, false);
    if (auto* message = std::get_if<std::string>(&result)) return *message;
    return "(built)";
}

// The range is half open: from is tested, to is not. Both must lie within data.
bool all_erased(const Bytes& data, size_t from, size_t to) {
    return std::all_of(data.begin() + from, data.begin() + to, [](uint8_t b) { return b == 0xFF; });
}

std::string layout(const FlashImage& image) {
    std::ostringstream out;
    quillan::print_flash_layout(out, image);
    return out.str();
}

TEST(Provision, BootloaderOnly) {
    const FlashImage image = built(kBootloader, nullptr, false, kDevice);
    ASSERT_EQ(image.data.size(), kDevice);
    // Counts record bytes only, so the 0xF00 erased bytes between the two records are left out.
    EXPECT_EQ(image.bootloader_bytes, 0x110u);
    EXPECT_EQ(image.kernel_bytes, 0u);
    EXPECT_FALSE(image.header);
    EXPECT_TRUE(std::all_of(image.data.begin(), image.data.begin() + 0x100, [](uint8_t b) { return b == 0x11; }));
    EXPECT_TRUE(all_erased(image.data, 0x100, 0x1000));
    EXPECT_TRUE(
        std::all_of(image.data.begin() + 0x1000, image.data.begin() + 0x1010, [](uint8_t b) { return b == 0x22; }));
    EXPECT_TRUE(all_erased(image.data, 0x1010, kDevice));
    EXPECT_EQ(layout(image),
              "  bootloader         272 bytes at flash 0x00000000\n"
              "  no kernel given, so the image header is left erased\n");
}

TEST(Provision, KernelHeaderAndLayout) {
    // The records are deliberately out of address order. The lowest one gives flash offset 0x41000
    // and the highest ends at 0x100010, so the header length is 0x100010 - 0x41000 = 0xBF010,
    // while the bytes really held are 0x1000 + 0x10 = 0x1010.
    const CeImage kernel = image_of(0x80041000, {{0x80100000, filled(0x10, 0x44)}, {0x80041000, filled(0x1000, 0x33)}});
    const FlashImage image = built(kBootloader, &kernel);
    ASSERT_TRUE(image.header);
    // The length covers the gap between the records.
    EXPECT_EQ(*image.header, (ImageHeader{0x45464748, 0x00041000, 0xBF010}));
    EXPECT_EQ(image.kernel_bytes, 0x1010u);
    // The header is three little-endian words in the order id, start, length, so id 0x45464748 is
    // stored as 48 47 46 45.
    const Bytes header_bytes(image.data.begin() + 0x40000, image.data.begin() + 0x4000C);
    EXPECT_EQ(header_bytes, (Bytes{0x48, 0x47, 0x46, 0x45, 0x00, 0x10, 0x04, 0x00, 0x10, 0xF0, 0x0B, 0x00}));
    EXPECT_TRUE(all_erased(image.data, 0x4000C, 0x41000));
    EXPECT_EQ(image.data[0x41000], 0x33);
    EXPECT_EQ(image.data[0x41FFF], 0x33);
    EXPECT_TRUE(all_erased(image.data, 0x42000, 0x100000));
    EXPECT_EQ(image.data[0x10000F], 0x44);
    EXPECT_TRUE(all_erased(image.data, 0x100010, image.data.size()));
    EXPECT_EQ(layout(image),
              "  bootloader         272 bytes at flash 0x00000000\n"
              "  image header        12 bytes at flash 0x00040000   id 0x45464748 start 0x00041000 length 0x000bf010\n"
              "  kernel            4112 bytes at flash 0x00041000\n");

    // By default the start field is the flash offset 0x00041000; with keep_virtual_start it keeps
    // the kernel's own address.
    EXPECT_EQ(built(kBootloader, &kernel, true).header->start, 0x80041000u);
}

TEST(Provision, RecordsAtTheEdgesOfTheirAreas) {
    // 0x3FF00 + 0x100 ends exactly at 0x40000, the last end the bootloader may have before it
    // touches the header.
    const CeImage boot_to_header = image_of(0, {{0x3FF00, filled(0x100, 0x55)}});
    const FlashImage a = built(boot_to_header, nullptr);
    EXPECT_EQ(a.data[0x3FFFF], 0x55);

    // The first record ends at 0x84000000, exactly the end of the 64 MB window that begins at
    // 0x80000000. The empty record adds nothing to kernel_bytes.
    const CeImage kernel_to_top = image_of(0, {{0x83FFFF00, filled(0x100, 0x66)}, {0x80041000, {}}});
    const FlashImage b = built(kBootloader, &kernel_to_top, false, kDevice);
    EXPECT_EQ(b.data[kDevice - 1], 0x66);
    EXPECT_EQ(b.kernel_bytes, 0x100u);
}

TEST(Provision, KernelOfEmptyRecordsWritesAHeaderButReportsNoKernel) {
    const CeImage kernel = image_of(0, {{0x80041000, {}}});
    const FlashImage image = built(kBootloader, &kernel);
    EXPECT_EQ(image.kernel_bytes, 0u);
    ASSERT_TRUE(image.header);
    EXPECT_EQ(image.data[0x40000], 0x48);
    EXPECT_EQ(layout(image),
              "  bootloader         272 bytes at flash 0x00000000\n"
              "  no kernel given, so the image header is left erased\n");
}

TEST(Provision, Refusals) {
    struct Case {
        const char* what;
        CeImage bootloader;
        std::optional<CeImage> kernel;
        std::string message;
        size_t device = kSmall;
    };
    // Each message carries the arithmetic of its check. For the bootloader, 0x3FF00 + 0x101 =
    // 0x40001. A record below start wraps in 32 bits but its length is added in more: 0xA0000FF0 -
    // 0xA0001000 gives 0xFFFFFFF0, and adding 0x20 gives 0x100000010, so the wrapped offset cannot
    // slip back into range.
    const std::vector<Case> cases = {
        {"bootloader one byte into the header", image_of(0, {{0x3FF00, filled(0x101, 0)}}), std::nullopt,
         "bootloader record at 0x0003ff00 reaches flash offset 0x40001, which would overwrite the image header at "
         "0x40000"},
        {"bootloader record below its start", image_of(0xA0001000, {{0xA0000FF0, filled(0x20, 0)}}), std::nullopt,
         "bootloader record at 0xa0000ff0 reaches flash offset 0x100000010, which would overwrite the image header at "
         "0x40000"},
        {"empty bootloader record below its start", image_of(0x1000, {{0xFF0, {}}}), std::nullopt,
         "bootloader record at 0x00000ff0 reaches flash offset 0xfffffff0, which would overwrite the image header at "
         "0x40000"},
        {"kernel without records", kBootloader, image_of(0x80041000, {}), "the kernel image has no records"},
        {"kernel below the window", kBootloader, image_of(0, {{0x80041000, filled(4, 0)}, {0x00041000, filled(4, 0)}}),
         "kernel record at 0x00041000 is below the flash window"},
        {"kernel just below its start", kBootloader, image_of(0, {{0x80040FFF, filled(1, 0)}}),
         "kernel record at 0x80040fff maps to flash offset 0x40fff, below the expected start of 0x41000"},
        {"kernel one byte past the device", kBootloader, image_of(0, {{0x83FFFF00, filled(0x101, 0)}}),
         "kernel record at 0x83ffff00 runs past the end of a 64 MB device", kDevice},
        {"past the end is tested before the start", kBootloader, image_of(0, {{0x80000000, filled(0x800001, 0)}}),
         "kernel record at 0x80000000 runs past the end of a 8 MB device", 8u << 20},
        {"a later record fails after earlier ones", kBootloader,
         image_of(0, {{0x80041000, filled(4, 0)}, {0x80040000, filled(4, 0)}}),
         "kernel record at 0x80040000 maps to flash offset 0x40000, below the expected start of 0x41000"},
        {"smaller device", kBootloader, image_of(0, {{0x807FFFF0, filled(0x20, 0)}}),
         "kernel record at 0x807ffff0 runs past the end of a 8 MB device", 8u << 20},
        {"device too small for the layout", kBootloader, std::nullopt,
         "a flash of 4096 bytes has no room for the image header at 0x40000", 4096},
    };
    // The optional becomes a null pointer when no kernel is given. EXPECT lets the remaining cases
    // run after a mismatch, and the case name is printed with it.
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.bootloader, c.kernel ? &*c.kernel : nullptr, c.device), c.message) << c.what;
}

TEST(Provision, SaveFlashImage) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("mirlet_save_flash_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const FlashImage image = built(kBootloader, nullptr);
    EXPECT_EQ(quillan::save_flash_image(image, dir / "flash.img"), std::nullopt);
    std::ifstream saved(dir / "flash.img", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, image.data);

    // The missing parent directory is not created; the system's error text comes back instead.
    EXPECT_EQ(quillan::save_flash_image(image, dir / "no" / "flash.img"), "No such file or directory");

    // A save that fails half way (here the process may not write files past 1 MiB) leaves the
    // image saved before untouched, and no partial file behind.
    FlashImage other = built(kBootloader, nullptr);
    // One changed byte is enough to tell which of the two images is on disk later.
    other.data[0] ^= 0xFF;
    {
        // The default action of SIGXFSZ ends the process. Ignored, the oversized write fails with
        // an error that the save can report.
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit previous{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
        rlimit small = previous;
        // The image is 2 MiB, so a 1 MiB limit stops the write part way. Only the soft limit is
        // lowered, which lets the process raise it again without privileges.
        small.rlim_cur = 1 << 20;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const auto failed = quillan::save_flash_image(other, dir / "flash.img");
        // Must be undone before the saves below, which write the full 2 MiB.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previous_handler);
        EXPECT_EQ(failed, "File too large");
    }
    std::ifstream kept(dir / "flash.img", std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), image.data);
    // One entry means that flash.img is alone in the directory, with no leftover from the failed
    // save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

    // A file of the user's named like a temporary file of the save is not touched.
    std::ofstream(dir / "flash.img.tmp") << "the user's";
    EXPECT_EQ(quillan::save_flash_image(other, dir / "flash.img"), std::nullopt);
    std::ifstream users(dir / "flash.img.tmp");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(users)), std::istreambuf_iterator<char>()), "the user's");
    // Removed so that the entry count below sees only what the save itself leaves.
    std::filesystem::remove(dir / "flash.img.tmp");

    // Saving again replaces the file whole and leaves nothing beside it.
    EXPECT_EQ(quillan::save_flash_image(image, dir / "flash.img"), std::nullopt);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
    std::filesystem::remove_all(dir);
}

TEST(Provision, SavedImageHeader) {
    auto header_line = [](Bytes file) {
        std::ostringstream out;
        quillan::print_saved_image_header(out, file);
        return out.str();
    };
    // 0x4000C bytes is the smallest file that holds the whole header at 0x40000.
    Bytes file(0x4000C, 0xFF);
    const Bytes header = {0x48, 0x47, 0x46, 0x45, 0x00, 0x10, 0x04, 0x00, 0x10, 0xF0, 0x0B, 0x00};
    std::copy(header.begin(), header.end(), file.begin() + 0x40000);
    EXPECT_EQ(header_line(file), "  image header: start 0x00041000 length 0x000bf010\n");

    const std::string none = "  no valid image header; the bootloader will find no kernel\n";
    file.pop_back();  // 0x4000B bytes: the id is there but the header is not whole
    EXPECT_EQ(header_line(file), none);
    EXPECT_EQ(header_line({}), none);
    // Long enough for a header, but the id reads as erased flash, so the refusal here comes from
    // the id and not from the length.
    Bytes wrong_id(0x50000, 0xFF);
    EXPECT_EQ(header_line(wrong_id), none);
}

TEST(Provision, FlashImageSizeLimit) {
    EXPECT_EQ(quillan::check_flash_image_size(0), std::nullopt);
    EXPECT_EQ(quillan::check_flash_image_size(kDevice), std::nullopt);
    // The size is shown in whole megabytes, rounded down, so one byte over the limit still prints
    // as 64 MB.
    EXPECT_EQ(quillan::check_flash_image_size(kDevice + 1), "flash image is 64 MB, larger than the 64 MB device");
    EXPECT_EQ(quillan::check_flash_image_size(100u << 20), "flash image is 100 MB, larger than the 64 MB device");
}

}  // namespace
