/*
 * Hashes the firmware files a user chose, compares each digest with the one recorded for the
 * tested build, and words the warning for those that differ. unknown_files sends each file through
 * check and check_against down to sha256, and describe turns the list it returns into text. A read
 * failure leaves sha256 as std::system_error, and check_against turns it into a result that does
 * not match. No state is kept between calls.
 */
#include "wizard/firmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "quillan/sha256.h"
#include "quillan/tested_firmware.h"

namespace wizard {

std::string_view known_digest(Kind kind) {
    return kind == Kind::eboot ? quillan::kTestedEbootSha256 : quillan::kTestedKernelSha256;
}

std::string_view display_name(Kind kind) {
    return kind == Kind::eboot ? "bootloader (EBOOT.bin)" : "operating system (NK.bin)";
}

namespace {

// Closes the descriptor on every way out.
struct Descriptor {
    // Negative when open failed; the destructor then has nothing to close.
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string sha256(const std::filesystem::path& path) {
    // Plain descriptors so that every failure (missing file, a folder, a failing disk) keeps
    // the host's own reason.
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    // errno is read straight after the failed open, before another call can overwrite it.
    if (file.fd < 0) throw std::system_error(errno, std::generic_category());
    quillan::sha256::Hasher hasher;
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (;;) {
        const ssize_t got = ::read(file.fd, piece.data(), piece.size());
        if (got < 0) {
            // A signal interrupted the read before it delivered anything, so the same piece is
            // asked for again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category());
        }
        // Zero bytes means end of file. An empty file gets here on the first pass and yields the
        // digest of no data.
        if (got == 0) break;
        // Only the bytes just read are hashed: a short read leaves older data in the rest of the
        // buffer.
        hasher.update({piece.data(), static_cast<std::size_t>(got)});
    }
    const quillan::sha256::Digest digest = hasher.finish();
    return quillan::sha256::hex(digest);
}

Check check_against(std::string_view expected, const std::filesystem::path& path) {
    try {
        std::string digest = sha256(path);
        // With no tested build the expected digest is empty, so even a readable file counts as
        // unknown. The comparison has to come before the digest is moved out on the next line.
        const bool matches = !expected.empty() && digest == expected;
        return {matches, std::move(digest)};
    } catch (const std::system_error& error) {
        return {false, "could not be read (" + error.code().message() + ")"};
    }
}

Check check(Kind kind, const std::filesystem::path& path) { return check_against(known_digest(kind), path); }

Unknown unknown_files(const std::filesystem::path& bootloader, const std::filesystem::path& kernel) {
    Unknown unknown;
    // The array order is what puts the bootloader first in the result and in the warning.
    const std::pair<Kind, const std::filesystem::path*> files[] = {{Kind::eboot, &bootloader}, {Kind::kernel, &kernel}};
    for (const auto& [kind, path] : files) {
        std::error_code error;
        // The error_code overload reports a failed lookup as false instead of throwing, so such a
        // path is skipped like a missing file.
        if (path->empty() || !std::filesystem::exists(*path, error)) continue;
        Check result = check(kind, *path);
        // A file that exists but cannot be read lands here too, with the reason in place of a
        // digest.
        if (!result.matches) unknown.emplace_back(kind, std::move(result.text));
    }
    return unknown;
}

std::string describe(const Unknown& unknown) {
    std::string text = "These firmware files are not the build Mirlet was tested against.\n\n";
    for (const auto& [kind, found] : unknown) {
        const std::string_view expected = known_digest(kind);
        text += std::string(display_name(kind)) + ":\n";
        text += "    this file:  " + found + "\n";
        // Until a build has been tested there is no digest to show, and a made-up one would
        // claim a test that never happened.
        text += "    tested:     " +
                (expected.empty() ? std::string("none yet; no firmware build has been verified with Mirlet")
                                  : std::string(expected)) +
                "\n\n";
    }
    text +=
        "That does not mean they are wrong. Mirlet is tested against one build, Quenrix 8.0, because that is "
        "the one available to test with. Another build may work perfectly well.\n\n"
        "It does mean nobody has tried this one, so if the machine behaves oddly, this is worth mentioning "
        "when you report it.\n\n"
        "Do you want to go on?";
    return text;
}

}  // namespace wizard
