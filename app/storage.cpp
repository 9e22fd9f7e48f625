#include "storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "ints.h"
#include "output.h"
#include "startup.h"

namespace app {

namespace {

using namespace ints;
constexpr u64 kMiB = 1'048'576;

// Step 6. Only a missing image makes a blank card: an image that exists but cannot be read
// must not be replaced, at the end of the run, by the blank card's blocks.
std::optional<StorageFailure> insert_sd_card(const std::string& path, u64 blank_mb, quillan::Quillan& board) {
    // Must come before the read, or memory would hold the image as it was before the interrupted
    // blocks were put in place.
    if (auto error = replay_card_journal(path)) {
        return StorageFailure{"cannot finish the last write-back to " + path + ": " + *error, 1};
    }
    FileBytes file = read_file(path, kCardFileLimit);
    std::vector<std::uint8_t> contents;
    if (!file.error.empty()) {
        struct stat info {};
        // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
        // existing and stops the start-up.
        const bool missing = ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
        if (!missing) return StorageFailure{"cannot read " + path + ": " + file.error, 1};
        // Checked before the multiplication below, so the byte count can neither wrap nor ask for
        // a huge buffer. The limit is 64 GiB / 1 MiB = 65536.
        if (blank_mb > kCardFileLimit / kMiB) {
            return StorageFailure{"a blank card of " + std::to_string(blank_mb) + " MB is larger than the " +
                                      std::to_string(kCardFileLimit / kMiB) + " MB a card can be",
                                  1};
        }
        contents.assign(blank_mb * kMiB, 0);
        write_out("sd card: " + std::to_string(blank_mb) + " MB, blank, will be saved to " + path + "\n");
    } else {
        write_out("sd card: " + std::to_string(file.size / kMiB) + " MB, from " + path + "\n");
        contents = std::move(file.bytes);
    }
    board.soc.mmc.insert(pxa270::SdCard(std::move(contents)));
    return std::nullopt;
}

}  // namespace

std::optional<StorageFailure> insert_sd_card(const Options& options, quillan::Quillan& board) {
    if (!options.sd_card) return std::nullopt;
    return insert_sd_card(*options.sd_card, options.sd_card_mb, board);
}

std::optional<CardFile> open_card_file(const Options& options, quillan::Quillan& board) {
    if (!options.sd_card || !board.soc.mmc.slot) return std::nullopt;
    auto opened = CardFile::open(*options.sd_card, board.soc.mmc.slot->data.size());
    if (const auto* error = std::get_if<std::string>(&opened)) {
        write_err("sd card: cannot open " + *options.sd_card + " for writing: " + *error + "\n");
        return std::nullopt;
    }
    return std::get<CardFile>(std::move(opened));
}

void write_back_card(std::optional<CardFile>& file, quillan::Quillan& board) {
    if (!file || !board.soc.mmc.slot) return;
    // A false result ends here without a closing line.
    if (!flush_card(*file, *board.soc.mmc.slot)) return;
    if (file->blocks > 0) {
        write_out("sd card: " + file->path + " wrote " + std::to_string(file->blocks) + " blocks in " +
                  std::to_string(file->flushes) + " flushes\n");
    } else {
        write_out("sd card: nothing written to it, leaving " + file->path + " alone\n");
    }
}

}  // namespace app
