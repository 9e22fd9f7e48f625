#include "gravelin/installer.h"

#include <optional>
#include <vector>

#include "gravelin/busy.h"
#include "gravelin/install.h"
#include "gravelin/messages.h"
#include "gravelin/package.h"
#include "gravelin/paths.h"
#include "gravelin/text.h"

namespace gravelin {

namespace {

constexpr unsigned delete_retry_ms = 100;
constexpr unsigned delete_attempts = 50;  // five seconds, for any refusal but "in use"
// A package caption with this text, in upper or lower case, means that its box is not shown.
constexpr const wchar_t* no_caption = L"none";

class Installer {
public:
    // The sound thread starts here even in silent mode, where set_busy keeps it idle.
    Installer(Platform& platform, std::wstring_view command_line)
        : platform_(platform), modes_(read_modes(command_line)), busy_(platform) {}

    int run();

private:
    std::wstring string(unsigned id) { return platform_.load_string(id + language_offset_).value_or(std::wstring()); }
    BoxAnswer show(const std::wstring& text, const std::wstring& caption, const std::wstring& argument,
                   BoxButtons buttons);
    BoxAnswer show(unsigned text, unsigned caption, const std::wstring& argument, BoxButtons buttons) {
        return show(string(text), string(caption), argument, buttons);
    }
    std::wstring title() { return platform_.from_multibyte(package_.title); }
    std::optional<std::wstring> caption_text(const CaptionText* caption) {
        if (!caption) return std::nullopt;
        return platform_.from_multibyte(caption->text);
    }
    void set_busy(bool busy) {
        if (!modes_.silent) busy_.set_busy(busy);
    }

    bool confirm_start();
    bool enough_space();
    bool install_all();
    Answer answer(const NoticeDetails& details);
    Answer check_application_not_running(const NoticeDetails& details);
    Answer ask_overwrite(const NoticeDetails& details);
    void report_error(const NoticeDetails& details);
    void run_helper_programs();
    void report_undeleted(const std::wstring& program, ErrorCode error);
    void record_success();
    void say_how_to_continue();

    Platform& platform_;
    Modes modes_;
    BusySound busy_;
    int machine_kind_ = 1;
    unsigned language_offset_ = 0;
    Package package_;
    // Points into package_.files, so that vector must not change once install_all has begun.
    std::vector<const FileRecord*> installed_helpers_;
};

BoxAnswer Installer::show(const std::wstring& text, const std::wstring& caption, const std::wstring& argument,
                          BoxButtons buttons) {
    std::wstring escape_name = string(has_qwerty_keyboard(machine_kind_) ? text_id::escape_qwerty
                                                                         : text_id::escape_braille);
    return platform_.message_box(fill_message(text, escape_name, argument),
                                 fill_message(caption, escape_name, argument), buttons);
}

int Installer::run() {
    platform_.create_registry_key(registry_key);
    platform_.set_registry_dword(registry_key, registry_installed, 0);
    language_offset_ = language_offset(platform_.default_language());
    machine_kind_ = platform_.machine_kind();

    auto package = load_package(platform_, machine_kind_);
    if (!package) {
        if (!modes_.silent) show(text_id::load_failed, text_id::title_only, L"", BoxButtons::ok);
        return status_load_failed;
    }
    package_ = std::move(*package);

    if (!modes_.silent && !confirm_start()) return status_done;
    if (!enough_space()) {
        if (!modes_.silent) show(text_id::not_enough_space, text_id::title_only, title(), BoxButtons::ok);
        return status_not_enough_space;
    }

    set_busy(true);
    bool completed = install_all();
    set_busy(false);
    // Runs after an abort too, for helpers that were installed before it. An aborted or cancelled
    // run still returns status_done; the registry value tells it from a finished one.
    run_helper_programs();
    if (!completed) return status_done;

    record_success();
    if (!modes_.silent) say_how_to_continue();
    return status_done;
}

bool Installer::confirm_start() {
    auto caption = caption_text(package_.start_caption());
    if (caption && equals_ignoring_case(*caption, no_caption)) return true;
    std::wstring caption_template = caption ? *caption : string(text_id::welcome);
    return show(string(text_id::start_prompt), caption_template, title(), BoxButtons::ok_cancel) == BoxAnswer::ok;
}

bool Installer::enough_space() {
    // Whole 64-bit figures: a large free space must not wrap round to a small one.
    u64 free = platform_.free_bytes(flash_disk).value_or(0);
    // If the free size is unknown it counts as 0, so only the reclaimed space can cover the need.
    return free + package_.reclaimed_space >= space_needed(package_, machine_kind_);
}

bool Installer::install_all() {
    auto executable = platform_.open_own_executable();
    if (!executable) return false;
    auto notify = [this](const NoticeDetails& details) { return answer(details); };
    // A skipped record does not stop the loop but an aborted one does, and files installed before
    // it stay in place.
    for (const auto& record : package_.files) {
        switch (install_file(platform_, *executable, record, machine_kind_, notify)) {
        case InstallOutcome::aborted: return false;
        case InstallOutcome::installed:
            if (record.header.flags & record_flag::run_and_delete) installed_helpers_.push_back(&record);
            break;
        case InstallOutcome::skipped: break;
        }
    }
    return true;
}

Answer Installer::answer(const NoticeDetails& details) {
    switch (details.notice) {
    case Notice::about_to_install: return check_application_not_running(details);
    case Notice::existing_is_newer: return ask_overwrite(details);
    case Notice::installed: {
        std::wstring_view destination = details.destination;
        std::wstring_view folder = flash_disk_windows_folder;
        // Marks only files directly in that folder. If Sub\x.dll, 9 characters, follows the folder
        // prefix, the last component x.dll has 5, so the sizes differ and the file is left alone.
        if (starts_with_ignoring_case(destination, folder) &&
            last_component(destination).size() == destination.size() - folder.size())
            platform_.set_read_only(details.destination, true);
        return Answer::proceed;
    }
    case Notice::error: report_error(details); return Answer::abort;
    }
    return Answer::proceed;
}

Answer Installer::check_application_not_running(const NoticeDetails& details) {
    if (modes_.silent || !equals_ignoring_case(last_component(details.destination), application_name))
        return Answer::proceed;
    // Only a sharing violation means the program is running; a read-only copy left by an
    // earlier installation is not in use and is replaced as any other file.
    if (platform_.try_open_exclusive(details.destination) != error::sharing_violation) return Answer::proceed;
    // The sound stops before the box opens and is not started again, as the answer aborts the
    // installation.
    set_busy(false);
    unsigned text = has_qwerty_keyboard(machine_kind_) ? text_id::reset_qwerty : text_id::reset_braille;
    show(text, text_id::title_only, title(), BoxButtons::ok);
    return Answer::abort;
}

Answer Installer::ask_overwrite(const NoticeDetails& details) {
    // With no user to ask, the package's older file replaces the newer one.
    if (modes_.silent) return Answer::overwrite;
    set_busy(false);
    BoxAnswer reply = show(text_id::existing_is_newer, text_id::warning, last_component(details.destination),
                           BoxButtons::ok_cancel);
    // The installation goes on whatever the reply, so the sound resumes.
    set_busy(true);
    return reply == BoxAnswer::ok ? Answer::overwrite : Answer::skip;
}

void Installer::report_error(const NoticeDetails& details) {
    set_busy(false);
    if (modes_.silent) return;
    std::wstring argument = last_component(details.destination);
    auto reason = platform_.error_text(details.error, platform_.default_language());
    argument += reason ? L".  " + *reason : L".";
    show(text_id::could_not_install, text_id::title_only, argument, BoxButtons::ok);
}

// Helper programs run once everything is in place and remove themselves afterwards.
// Only copies this run wrote are started: a file the user kept or another package
// left behind is neither run nor deleted.
void Installer::run_helper_programs() {
    for (const FileRecord* record : installed_helpers_) {
        std::wstring program = platform_.from_multibyte(record->name);
        // A program that does not start is left on the device and not deleted.
        if (!platform_.start_process(program)) continue;
        // The copy may carry the read-only mark from its record or from answer(), and that could
        // make the delete fail.
        platform_.set_read_only(program, false);
        // Attempts count during sharing violations too, so a program that holds its file for 50
        // tries or more gets no further grace if a different error follows. Before the 50th try,
        // other errors are retried every 100 ms.
        for (unsigned attempt = 1;; ++attempt) {
            ErrorCode error = platform_.delete_file(program);
            if (error == error::success || error == error::file_not_found || error == error::path_not_found) break;
            // A file still held by the running program goes once the program ends, so that
            // is waited for; any other refusal may be for good, and is given a few seconds
            // (a program that is only starting may hold its file in other ways) before the
            // user is told and the installation goes on.
            if (error != error::sharing_violation && attempt >= delete_attempts) {
                report_undeleted(program, error);
                break;
            }
            platform_.sleep_ms(delete_retry_ms);
        }
    }
}

void Installer::report_undeleted(const std::wstring& program, ErrorCode error) {
    if (modes_.silent) return;
    std::wstring argument = last_component(program);
    auto reason = platform_.error_text(error, platform_.default_language());
    argument += reason ? L".  " + *reason : L".";
    show(text_id::title_only, text_id::warning, argument, BoxButtons::ok);
}

void Installer::record_success() {
    set_busy(false);
    platform_.set_registry_dword(registry_key, registry_no_reset_required, package_.no_reset_required() ? 1 : 0);
    platform_.set_registry_dword(registry_key, registry_installed, 1);
}

void Installer::say_how_to_continue() {
    auto caption = caption_text(package_.finish_caption());
    if (caption && equals_ignoring_case(*caption, no_caption)) return;
    // A remote run takes precedence; only otherwise does the package decide between the
    // press-enter and press-reset texts.
    unsigned text = modes_.remote                  ? text_id::activesync_next
                    : package_.no_reset_required() ? text_id::press_enter
                                                   : text_id::press_reset;
    std::wstring caption_template = caption ? *caption : string(text_id::installation_complete);
    show(string(text), caption_template, title(), BoxButtons::ok);
}

}  // namespace

// Looks for the words anywhere in the case-folded line and not as separate arguments, so /S and
// /silent both turn silent mode on.
Modes read_modes(std::wstring_view command_line) {
    std::wstring lowered;
    for (wchar_t c : command_line) lowered.push_back(fold_case(c));
    return {lowered.find(L"/s") != std::wstring::npos, lowered.find(L"remoteexecuted") != std::wstring::npos};
}

// The installer lives only for this call; its destructor joins the sound thread before control
// returns to the caller.
int run_installer(Platform& platform, std::wstring_view command_line) {
    Installer installer(platform, command_line);
    return installer.run();
}

}  // namespace gravelin
