#include "quillan/tested_firmware.h"

#include "quillan/sha256.h"

namespace quillan {

void firmware_note(std::ostream& out, std::string_view name, const std::optional<std::filesystem::path>& path,
                   std::string_view tested_sha256) {
    if (!path) return;
    const std::optional<std::string> digest = sha256::file_hex(*path);
    if (!digest) return;
    if (!tested_sha256.empty() && *digest == tested_sha256) {
        out << "  " << name << " is the build Mirlet is tested against\n";
        return;
    }
    out << "  " << name << " is NOT the build Mirlet is tested against\n";
    out << "    this file  " << *digest << '\n';
    // With no tested build there is no digest to show, and showing a made-up one would claim
    // a test that never happened.
    if (tested_sha256.empty()) out << "    tested     none yet; no firmware build has been verified with Mirlet\n";
    else out << "    tested     " << tested_sha256 << '\n';
    out << "    It may work perfectly. Nobody has tried it.\n";
}

}  // namespace quillan
