#pragma once
// The SD card's image file, kept open through the run so that the blocks the guest changes
// reach the host every two guest seconds and at the end.
//
// The image is never left torn. Each flush first writes the changed runs to a journal beside
// the image ("<image>.journal") and syncs it, then writes them into the image and syncs that,
// then removes the journal. A flush cut short while writing the journal leaves the image as
// the previous flush left it; one cut short while writing the image leaves a complete journal,
// which `replay_card_journal` finishes before the next start reads the image. A failed flush
// puts its blocks back as changed, so the next flush tries them again.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pxa270/sdcard.h"

namespace app {

class CardFile {
public:
    // Opens (or creates, 0666 before the umask) the image for writing and extends it to
    // `card_length` bytes when it is shorter. The error is the host's description.
    static std::variant<CardFile, std::string> open(const std::string& path, std::uint64_t card_length);

    CardFile(CardFile&& other) noexcept;
    CardFile& operator=(CardFile&&) = delete;
    CardFile(const CardFile&) = delete;
    ~CardFile();

    // Writes the card's changed blocks back; returns how many were written, or the host's
    // description of the first failure.
    std::variant<std::uint64_t, std::string> flush(pxa270::SdCard& card);

    std::string path;
    std::uint64_t blocks = 0;   // 512-byte blocks written back so far
    std::uint64_t flushes = 0;  // successful flushes

private:
    CardFile(std::string path, int fd) : path(std::move(path)), fd_(fd) {}
    std::optional<std::string> write_journal(const pxa270::SdCard& card, const std::vector<pxa270::SdCard::Run>& runs);
    std::optional<std::string> write_runs(const pxa270::SdCard& card, const std::vector<pxa270::SdCard::Run>& runs);

    int fd_ = -1;
};

// The journal that goes with an image, and what a flush of `runs` of the card writes there.
std::string card_journal_path(const std::string& image_path);
std::vector<std::uint8_t> card_journal(const pxa270::SdCard& card, const std::vector<pxa270::SdCard::Run>& runs);

// Finishes the write-back a crash interrupted: a complete journal beside the image is written
// into it and removed; an incomplete one (the crash came before the image was touched) is
// removed. Returns the host's description of a failure, when the image could not be mended.
std::optional<std::string> replay_card_journal(const std::string& image_path);

// The periodic and final flush with their messages: "sd card: cannot write PATH: ERROR" on
// standard error when it fails. Returns whether it succeeded.
bool flush_card(CardFile& file, pxa270::SdCard& card);

}  // namespace app
