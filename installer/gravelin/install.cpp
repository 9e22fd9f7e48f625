#include "gravelin/install.h"

#include <new>

#include "gravelin/inflate.h"
#include "gravelin/paths.h"
#include "gravelin/text.h"

namespace gravelin {

namespace {

// The two sizes of the system copy of the application that some files are made for.
constexpr u64 known_quenrix_sizes[] = {0xDAE00, 0xDC000};

bool windows_copy_matches(Platform& platform, const std::wstring& destination) {
    auto installed = platform.file_info(destination);
    if (!installed) return true;
    auto windows_copy = platform.file_info(windows_folder + last_component(destination));
    return windows_copy && installed->size == windows_copy->size && installed->last_write == windows_copy->last_write;
}

bool known_quenrix_present(Platform& platform) {
    auto quenrix = platform.file_info(system_application);
    if (!quenrix || quenrix->directory) return false;
    for (u64 size : known_quenrix_sizes)
        if (quenrix->size == size) return true;
    return false;
}

// Keeps only the low 8 bits: 0xFF + 0x02 = 0x101 gives 0x01.
u8 byte_sum(const std::vector<u8>& data) {
    unsigned sum = 0;
    for (u8 byte : data) sum += byte;
    return static_cast<u8>(sum);
}

bool read_exact(Reader& executable, u64 position, u64 length, std::vector<u8>& out) {
    // Written as a subtraction so that a huge position plus length cannot wrap round and pass the
    // test. It also bounds the resize by the size of the executable.
    if (position > executable.size() || length > executable.size() - position) return false;
    out.resize(static_cast<std::size_t>(length));
    return executable.read_at(position, out.data(), out.size()) == out.size();
}

// Creates every missing folder on the way to the destination.
ErrorCode create_parent_folders(Platform& platform, const std::wstring& destination) {
    // Tries each prefix that ends before a separator: \A\B\c.txt gives \A and then \A\B, but not
    // the file itself. Starting at 1 skips a leading separator, and the back() test below skips
    // the empty name between doubled ones.
    for (std::size_t i = 1; i < destination.size(); ++i) {
        if (!is_path_separator(destination[i])) continue;
        std::wstring folder = destination.substr(0, i);
        if (is_path_separator(folder.back())) continue;
        auto existing = platform.file_info(folder);
        if (existing && existing->directory) continue;
        ErrorCode error = platform.create_directory(folder);
        if (error != error::success && error != error::already_exists) return error;
    }
    return error::success;
}

ErrorCode write_contents(WriteFile& file, const RecordHeader& header, const std::vector<u8>& data) {
    ErrorCode error = error::success;
    if (!data.empty() && (error = file.write(data.data(), data.size())) != error::success) return error;
    // Set after the data, since a later write would move the file's time. close() comes last and
    // its result counts as well, so an error found only on closing is not lost.
    if ((error = file.set_times(header.time)) != error::success) return error;
    return file.close();
}

ErrorCode write_destination(Platform& platform, const std::wstring& destination, bool existed,
                            const RecordHeader& header, const std::vector<u8>& data) {
    ErrorCode error = create_parent_folders(platform, destination);
    if (error != error::success) return error;
    auto file = platform.create_file(destination, error);
    // A missing file object with no error code must still be reported as a failure, so it becomes
    // access_denied.
    if (!file) return error != error::success ? error : error::access_denied;
    error = write_contents(*file, header, data);
    file.reset();
    if (error != error::success) {
        // A half-written new file would pass for an installed one; an existing file
        // is already truncated and is left for the user to see.
        if (!existed) platform.delete_file(destination);
        return error;
    }
    return platform.set_read_only(destination, (header.flags & record_flag::read_only) != 0);
}

}  // namespace

bool should_install(Platform& platform, const FileRecord& record, const std::wstring& destination, int machine_kind) {
    u32 flags = record.header.flags;
    if (!passes_kind_rules(flags, machine_kind)) return false;
    if ((flags & record_flag::only_new_or_matching_windows_copy) && !windows_copy_matches(platform, destination))
        return false;
    if ((flags & record_flag::needs_known_quenrix) && !known_quenrix_present(platform)) return false;
    return true;
}

bool read_file_data(Reader& executable, const FileRecord& record, std::vector<u8>& data, ErrorCode& error) {
    const RecordHeader& header = record.header;
    try {
        std::vector<u8> stored;
        if (!read_exact(executable, record.data_position, header.data_length(), stored)) {
            error = error::handle_eof;
            return false;
        }
        if (header.stored()) {
            data = std::move(stored);
        } else if (!inflate_exact(stored, header.size, data)) {
            error = error::invalid_data;
            return false;
        }
    } catch (const std::bad_alloc&) {
        error = error::not_enough_memory;
        return false;
    }
    if (header.checksum() != 0 && byte_sum(data) != header.checksum()) {
        error = error::file_corrupt;
        return false;
    }
    return true;
}

InstallOutcome install_file(Platform& platform, Reader& executable, const FileRecord& record, int machine_kind,
                            const NoticeHandler& notify) {
    const std::wstring destination = platform.from_multibyte(record.name);
    auto fail = [&](ErrorCode error) {
        notify({Notice::error, record, destination, error});
        return InstallOutcome::aborted;
    };

    if (!should_install(platform, record, destination, machine_kind)) return InstallOutcome::skipped;
    if (notify({Notice::about_to_install, record, destination}) == Answer::abort) return InstallOutcome::aborted;

    auto existing = platform.file_info(destination);
    if (existing && existing->last_write > record.header.time &&
        notify({Notice::existing_is_newer, record, destination}) != Answer::overwrite)
        return InstallOutcome::skipped;

    std::vector<u8> data;
    ErrorCode error = error::success;
    if (!read_file_data(executable, record, data, error)) return fail(error);

    if (existing && existing->read_only) {
        error = platform.set_read_only(destination, false);
        if (error != error::success) return fail(error);
    }
    error = write_destination(platform, destination, existing.has_value(), record.header, data);
    if (error != error::success) return fail(error);

    notify({Notice::installed, record, destination});
    return InstallOutcome::installed;
}

}  // namespace gravelin
