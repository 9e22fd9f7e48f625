/*
 * Checks how the contents of an SD card in memory reach an image file on disk, and how that file
 * survives an interrupted write. The helper card_with_writes fills a card through its own write
 * command, so the set of dirty blocks comes about as it does for a guest. The tests open an image
 * at the card's size, flush the dirty blocks into it and read the bytes back from disk. A flush
 * goes through a journal beside the image, which is gone after success; one left behind has to be
 * replayed or dropped before the image is relied on.
 */
#include "cardfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace app {
namespace {

using testing_support::ScratchDir;
using testing_support::slurp;
using Bytes = std::vector<std::uint8_t>;

Bytes file_bytes(const std::filesystem::path& path) {
    const std::string text = slurp(path);
    // Copies char by char into unsigned bytes, so values above 0x7F such as 0xEE compare
    // correctly.
    return Bytes(text.begin(), text.end());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
    // Opening the stream this way empties an existing file first, so a shorter write leaves no old
    // tail behind.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The card as a guest leaves it: `blocks` written with their own number in every byte.
pxa270::SdCard card_with_writes(std::uint64_t size, std::initializer_list<std::uint64_t> blocks) {
    pxa270::SdCard card{Bytes(size, 0)};
    // Puts the card straight into the transfer state, without the start-up commands a guest would
    // send, so that it can take write commands.
    card.state = pxa270::SdCard::TRAN;
    for (const std::uint64_t block : blocks) {
        // Command 24 gets a byte offset here, not a block number: block 9 is sent as 4608.
        card.command(24, std::uint32_t(block * 512));
        for (int i = 0; i < 512; ++i) card.write_byte(std::uint8_t(block));
        card.end_transfer();
    }
    return card;
}

TEST(CardFile, OpenExtendsAShortImageAndKeepsItsBytes) {
    ScratchDir dir;
    const auto path = dir.path / "card.img";
    write_bytes(path, Bytes(1000, 0x33));
    auto opened = CardFile::open(path.string(), 8192);
    ASSERT_TRUE(std::holds_alternative<CardFile>(opened));
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
    // Index 999 is the last byte of the old 1000, next to where the extension begins.
    EXPECT_EQ(file_bytes(path)[999], 0x33);
    // A longer image is left at its length.
    auto again = CardFile::open(path.string(), 4096);
    ASSERT_TRUE(std::holds_alternative<CardFile>(again));
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
    // A new one is made.
    ASSERT_TRUE(std::holds_alternative<CardFile>(CardFile::open((dir.path / "new.img").string(), 1024)));
    EXPECT_EQ(std::filesystem::file_size(dir.path / "new.img"), 1024u);
    // The parent folder is missing, and the error is the bare system message without a path.
    EXPECT_EQ(std::get<std::string>(CardFile::open((dir.path / "no" / "card.img").string(), 1024)),
              "No such file or directory");
}

TEST(CardFile, FlushWritesTheChangedRunsOnly) {
    ScratchDir dir;
    const auto path = dir.path / "card.img";
    // The card holds zeros where nothing was written, so 0xEE in the file tells an untouched block
    // from one copied without need.
    write_bytes(path, Bytes(16 * 512, 0xEE));
    pxa270::SdCard card = card_with_writes(16 * 512, {5, 6, 7, 9});
    auto file = std::get<CardFile>(CardFile::open(path.string(), card.data.size()));
    // Counts blocks, not runs: 5 to 7 are adjacent and 9 stands alone, which makes two runs but
    // four blocks.
    EXPECT_EQ(std::get<std::uint64_t>(file.flush(card)), 4u);
    EXPECT_EQ(file.blocks, 4u);
    EXPECT_EQ(file.flushes, 1u);
    const Bytes image = file_bytes(path);
    for (std::uint64_t block = 0; block < 16; ++block) {
        const bool written = block == 5 || block == 6 || block == 7 || block == 9;
        EXPECT_EQ(image[block * 512], written ? block : 0xEE) << block;
        EXPECT_EQ(image[block * 512 + 511], written ? block : 0xEE) << block;
    }
    EXPECT_FALSE(std::filesystem::exists(card_journal_path(path.string())));
    // Nothing changed since: a flush writes nothing and still counts.
    EXPECT_EQ(std::get<std::uint64_t>(file.flush(card)), 0u);
    EXPECT_EQ(file.blocks, 4u);
    EXPECT_EQ(file.flushes, 2u);
}

TEST(CardFile, FailedFlushKeepsTheBlocksForTheNextOne) {
    ScratchDir dir;
    const auto path = dir.path / "card.img";
    pxa270::SdCard card = card_with_writes(8 * 512, {2, 3});
    auto file = std::get<CardFile>(CardFile::open(path.string(), card.data.size()));
    // The journal cannot be made where a folder stands in its way.
    std::filesystem::create_directory(card_journal_path(path.string()));
    const auto failed = file.flush(card);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed), "Is a directory");
    EXPECT_EQ(file.flushes, 0u);
    EXPECT_EQ(file_bytes(path), Bytes(8 * 512, 0));  // the image untouched
    // A failed flush must leave both blocks marked dirty, or the next flush would skip them and
    // the guest's data would be lost.
    EXPECT_EQ(card.dirty.size(), 2u);
    std::filesystem::remove(card_journal_path(path.string()));
    EXPECT_EQ(std::get<std::uint64_t>(file.flush(card)), 2u);
    EXPECT_EQ(file_bytes(path)[3 * 512], 3);
}

TEST(CardFile, FlushClipsRunsToTheCard) {
    ScratchDir dir;
    const auto path = dir.path / "card.img";
    pxa270::SdCard card = card_with_writes(4 * 512, {3});
    card.dirty.insert(4);  // past the end: nothing to write for it
    auto file = std::get<CardFile>(CardFile::open(path.string(), card.data.size()));
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(file.flush(card)));
    // Writing block 4 would have made the file 5 * 512 bytes long.
    EXPECT_EQ(std::filesystem::file_size(path), 4u * 512);
}

TEST(CardJournal, CompleteJournalIsFinishedTornOneIsDropped) {
    ScratchDir dir;
    const auto path = dir.path / "card.img";
    const Bytes old_image(8 * 512, 0xAA);
    pxa270::SdCard card = card_with_writes(8 * 512, {1, 2, 6});
    // Builds the journal directly, without a flush, so that the test can cut it off at any byte.
    const Bytes journal = card_journal(card, card.take_dirty_runs());
    // Just the three written blocks come from the card. Its other blocks are zero, so a replay
    // that copied more than the journal's runs would spoil the 0xAA around them.
    Bytes new_image = old_image;
    for (const std::size_t block : {1, 2, 6}) {
        std::copy_n(card.data.begin() + std::ptrdiff_t(block * 512), 512,
                    new_image.begin() + std::ptrdiff_t(block * 512));
    }

    struct Case {
        const char* name;
        std::size_t keep;  // bytes of the journal that reached the disk
        bool replayed;
    };
    // One missing byte at the end is enough to drop the journal. That keeps the image whole if
    // writing stops halfway through the journal, since the old blocks are then still in place.
    for (const Case& c : {Case{"complete", journal.size(), true}, Case{"end marker cut", journal.size() - 1, false},
                          Case{"half", journal.size() / 2, false}, Case{"empty", 0, false}}) {
        // Each case needs the old image again, because a replay changes it.
        write_bytes(path, old_image);
        write_bytes(card_journal_path(path.string()), Bytes(journal.begin(), journal.begin() + std::ptrdiff_t(c.keep)));
        // No value means no error: dropping a torn journal counts as success, just like finishing
        // a complete one.
        EXPECT_EQ(replay_card_journal(path.string()), std::nullopt) << c.name;
        EXPECT_FALSE(std::filesystem::exists(card_journal_path(path.string()))) << c.name;
        const Bytes image = file_bytes(path);
        if (c.replayed) {
            EXPECT_EQ(image, new_image) << c.name;
        } else {
            EXPECT_EQ(image, old_image) << c.name;
        }
    }
    // No journal: nothing to do.
    EXPECT_EQ(replay_card_journal(path.string()), std::nullopt);
}

}  // namespace
}  // namespace app
