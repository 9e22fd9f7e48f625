// Installing one file record of the package onto the device.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gravelin/package.h"
#include "gravelin/platform.h"

namespace gravelin {

enum class Notice { about_to_install, existing_is_newer, installed, error };
// What the caller answers: go on, abort (about to install), skip or overwrite (newer).
enum class Answer { proceed, abort, skip, overwrite };

struct NoticeDetails {
    Notice notice;
    const FileRecord& record;
    const std::wstring& destination;
    ErrorCode error = error::success;
};

using NoticeHandler = std::function<Answer(const NoticeDetails&)>;

enum class InstallOutcome { installed, skipped, aborted };

// Whether the record's conditions let it be installed on this machine now.
bool should_install(Platform& platform, const FileRecord& record, const std::wstring& destination, int machine_kind);

// The file's bytes, inflated when compressed and checked against its size and checksum.
// On failure the error is the system code to report.
bool read_file_data(Reader& executable, const FileRecord& record, std::vector<u8>& data, ErrorCode& error);

// Installs one record. The data is read and verified before the destination is touched,
// so a damaged package never destroys the file it would have replaced.
InstallOutcome install_file(Platform& platform, Reader& executable, const FileRecord& record, int machine_kind,
                            const NoticeHandler& notify);

}  // namespace gravelin
