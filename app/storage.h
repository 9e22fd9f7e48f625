#pragma once
// The machine's storage around a run: the cards and drives that go into the board before it
// starts, and what is written back when it stops.
#include <optional>
#include <string>

#include "cardfile.h"
#include "options.h"
#include "quillan/quillan.h"

namespace app {

// A start-up failure: the message (without the "mirlet: " prefix) and the exit status.
struct StorageFailure {
    std::string message;
    int status = 1;
};

// Upper bound on a card image read whole into memory.
inline constexpr std::uint64_t kCardFileLimit = std::uint64_t{64} << 30;

// The SD card, when `sd_card` is set: its image read whole, or a blank card when the image
// does not exist; an image that exists but cannot be read ends the start-up. A write-back a
// crash cut short is finished first.
std::optional<StorageFailure> insert_sd_card(const Options& options, quillan::Quillan& board);

// Opens the SD card's image for the write-back, when there is a card and an image path;
// prints why not when it cannot be opened.
std::optional<CardFile> open_card_file(const Options& options, quillan::Quillan& board);

// Shut-down: the final write-back of the SD card, with its closing line.
void write_back_card(std::optional<CardFile>& file, quillan::Quillan& board);

}  // namespace app
