#include "wizard/wizard.h"

#include <dlfcn.h>
#include <wx/filedlg.h>
#include <wx/gauge.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "wizard/firmware.h"
#include "wizard/provision.h"

namespace wizard {

namespace {

const wxString kTitle = "Mirlet Setup";
constexpr int kMargin = 8;

// The wizard that updates from the worker thread go to; null once it has closed. The worker
// posts under the lock, so it never reaches for the application object after the wizard has
// closed and the program is on its way out.
std::mutex g_open_lock;
// The wizard now open, for updates the worker thread posts; null once it is gone. Read and
// written on the user-interface thread only.
Wizard* g_open_wizard = nullptr;

void set_open_wizard(Wizard* wizard) {
    const std::lock_guard guard(g_open_lock);
    g_open_wizard = wizard;
}

// Hands `update` to the user-interface thread, which runs it if the wizard is still open then.
// Called on the worker thread.
void post(std::function<void(Wizard&)> update) {
    const std::lock_guard guard(g_open_lock);
    if (g_open_wizard == nullptr || wxTheApp == nullptr) return;
    wxTheApp->CallAfter([update = std::move(update)] {
        Wizard* wizard = nullptr;
        {
            const std::lock_guard guard(g_open_lock);
            wizard = g_open_wizard;
        }
        if (wizard != nullptr) update(*wizard);
    });
}

// wxWidgets has no portable call for a control's accessible name on GTK; the toolkit's own calls
// are used when present in the process (they are whenever wxWidgets runs on GTK), found at run
// time so that building the wizard needs no GTK headers of its own.
struct Gtk {
    using Widget = void*;
    Widget (*get_accessible)(Widget) = nullptr;                        // gtk_widget_get_accessible
    void (*set_name)(Widget, const char*) = nullptr;                   // atk_object_set_name
    void (*forall)(Widget, void (*)(Widget, void*), void*) = nullptr;  // gtk_container_forall
    int (*can_focus)(Widget) = nullptr;                                // gtk_widget_get_can_focus
    int (*is_a)(Widget, unsigned long) = nullptr;                      // g_type_check_instance_is_a
    unsigned long (*container_type)() = nullptr;                       // gtk_container_get_type

    static const Gtk* get() {
        static const Gtk found = [] {
            Gtk gtk;
            gtk.get_accessible = reinterpret_cast<decltype(gtk.get_accessible)>(
                dlsym(RTLD_DEFAULT, "gtk_widget_get_accessible"));
            gtk.set_name = reinterpret_cast<decltype(gtk.set_name)>(dlsym(RTLD_DEFAULT, "atk_object_set_name"));
            gtk.forall = reinterpret_cast<decltype(gtk.forall)>(dlsym(RTLD_DEFAULT, "gtk_container_forall"));
            gtk.can_focus = reinterpret_cast<decltype(gtk.can_focus)>(dlsym(RTLD_DEFAULT, "gtk_widget_get_can_focus"));
            gtk.is_a = reinterpret_cast<decltype(gtk.is_a)>(dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
            gtk.container_type = reinterpret_cast<decltype(gtk.container_type)>(
                dlsym(RTLD_DEFAULT, "gtk_container_get_type"));
            return gtk;
        }();
        const bool complete = found.get_accessible && found.set_name && found.forall && found.can_focus && found.is_a &&
                              found.container_type;
        return complete ? &found : nullptr;
    }

    void name(Widget widget, const char* text) const {
        if (Widget accessible = get_accessible(widget)) set_name(accessible, text);
    }

    // Names every widget inside `widget`, the toolkit's internal ones included, that can take
    // the focus: that is the one the screen reader announces when the user tabs to the control.
    // A multi-line text box focuses a text view inside a scrolled window, a choice a button
    // inside the combo box.
    void name_focusable_parts(Widget widget, const char* text) const {
        if (!is_a(widget, container_type())) return;
        struct Walk {
            const Gtk* gtk;
            const char* text;
        } walk{this, text};
        forall(
            widget,
            [](Widget child, void* data) {
                const auto* w = static_cast<const Walk*>(data);
                if (w->gtk->can_focus(child)) w->gtk->name(child, w->text);
                w->gtk->name_focusable_parts(child, w->text);
            },
            &walk);
    }
};

void set_accessible_name(wxWindow* window, const wxString& name) {
    window->SetName(name);
    const Gtk* gtk = Gtk::get();
    if (gtk == nullptr || window->GetHandle() == nullptr) return;
    const wxScopedCharBuffer text = name.utf8_str();
    gtk->name(window->GetHandle(), text.data());
    gtk->name_focusable_parts(window->GetHandle(), text.data());
}

wxStaticText* heading(wxWindow* parent, const wxString& text) {
    auto* label = new wxStaticText(parent, wxID_ANY, text);
    // GetFont returns a copy, so the bold weight has no effect until the font is set back on the
    // label.
    wxFont font = label->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    label->SetFont(font);
    return label;
}

wxTextCtrl* read_only_box(wxWindow* parent, const wxString& name, const wxString& text = "") {
    auto* box = new wxTextCtrl(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                               wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP);
    set_accessible_name(box, name);
    return box;
}

// Strips white space from both ends, right side first, and returns UTF-8. A field holding only
// spaces therefore counts as empty in problem().
std::string trimmed(const wxString& text) {
    wxString copy = text;
    copy.Trim(true).Trim(false);
    return copy.utf8_string();
}

// Takes a UTF-8 path. The error-code overload makes a path that cannot be examined come back as
// false instead of throwing out of an event handler.
bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::u8path(path), error);
}

const std::string kTerms =
    "Mirlet is an emulator of a discontinued notetaker, made by Velmarin. Before it is set up, two things need "
    "saying, and both are conditions of using it.\n\n"
    "This is not a Brontaxe product. It is an independent project. It is not affiliated with Brontaxe, not "
    "endorsed by them, and not supported by them.\n\n"
    "Do not contact Brontaxe about it. They did not make it and cannot support it. Questions about Mirlet belong "
    "with the Mirlet project.\n\n"
    "You also need the machine's firmware, which this software does not include and cannot obtain for you. You "
    "supply your own copy, from a machine you own.\n";

}  // namespace

// Shows the terms beside a tick box. The page does not enforce the consent itself:
// Wizard::on_changing reads the box when the user presses Next.
class TermsPage : public wxWizardPageSimple {
public:
    explicit TermsPage(wxWizard* parent) : wxWizardPageSimple(parent) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(heading(this, "Before you start"), 0, wxALL, kMargin);
        sizer->Add(read_only_box(this, "Terms, read only", kTerms), 1, wxEXPAND | wxLEFT | wxRIGHT, kMargin);
        agree = new wxCheckBox(this, wxID_ANY, "I understand and agree");
        set_accessible_name(agree, "I understand and agree");
        sizer->Add(agree, 0, wxALL, kMargin);
        SetSizer(sizer);
    }
    wxCheckBox* agree;
};

// The fixed texts for one file and the text field made for it. The filter alternates descriptions
// and patterns, separated by bars; the field is null until the FirmwarePage constructor fills it
// in.
struct FirmwareRow {
    const char* label;
    const char* dialog_title;
    const char* filter;
    wxTextCtrl* field = nullptr;
};

class FirmwarePage : public wxWizardPageSimple {
public:
    explicit FirmwarePage(wxWizard* parent) : wxWizardPageSimple(parent) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(heading(this, "Your firmware"), 0, wxALL, kMargin);
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    "Mirlet needs the bootloader and the operating system from a machine you own.\n"
                                    "They are not included and cannot be downloaded."),
                   0, wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
        auto* grid = new wxFlexGridSizer(3, kMargin, kMargin);
        grid->AddGrowableCol(1);
        for (FirmwareRow& row : rows) {
            const wxString label = row.label;
            grid->Add(new wxStaticText(this, wxID_ANY, label + ":"), 0, wxALIGN_CENTER_VERTICAL);
            // Wide enough to show a path, next to the long button labels.
            row.field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, FromDIP(wxSize(240, -1)));
            set_accessible_name(row.field, label);
            grid->Add(row.field, 1, wxEXPAND);
            auto* browse = new wxButton(this, wxID_ANY, "Browse for " + label + wxString::FromUTF8("…"));
            set_accessible_name(browse, "Browse for " + label);
            browse->Bind(wxEVT_BUTTON, [this, &row](wxCommandEvent&) { choose(row); });
            grid->Add(browse);
        }
        sizer->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, kMargin);
        sizer->Add(new wxStaticText(this, wxID_ANY, "Size of the drive for moving files:"), 0, wxLEFT | wxRIGHT | wxTOP,
                   kMargin);
        size = new wxChoice(this, wxID_ANY);
        for (const char* entry : {"64 MB", "256 MB", "1 GB", "4 GB", "16 GB"}) size->Append(entry);
        size->SetSelection(1);
        set_accessible_name(size, "Size of the drive for moving files");
        sizer->Add(size, 0, wxALL, kMargin);
        SetSizer(sizer);
    }

    std::uint64_t size_mb() const {
        constexpr std::array<std::uint64_t, 5> sizes = {64, 256, 1024, 4096, 16384};
        const int chosen = size->GetSelection();
        // With nothing selected GetSelection gives -1, which falls back to 256 instead of indexing
        // outside the array.
        return chosen >= 0 && chosen < static_cast<int>(sizes.size()) ? sizes[chosen] : 256;
    }

    // The first problem with the two rows, or nothing when both name existing files.
    std::string problem() const {
        for (const FirmwareRow& row : rows) {
            const std::string path = trimmed(row.field->GetValue());
            // The row's label goes into the sentence whole, as in "Please choose the Bootloader
            // file, EBOOT.bin."
            if (path.empty()) return "Please choose the " + std::string(row.label) + ".";
            if (!exists(path)) return "The " + std::string(row.label) + " was not found at " + path + ".";
        }
        return {};
    }

    std::string bootloader() const { return trimmed(rows[0].field->GetValue()); }
    std::string kernel() const { return trimmed(rows[1].field->GetValue()); }

    // The order is fixed: bootloader() reads row 0 and kernel() row 1. These initialisers run
    // before the constructor's body, which can therefore loop over finished rows.
    std::array<FirmwareRow, 2> rows = {{
        {"Bootloader file, EBOOT.bin", "Choose the bootloader, EBOOT.bin",
         "Bootloader (EBOOT.bin)|EBOOT.bin|All files|*.*"},
        {"Operating system file, NK.bin", "Choose the operating system, NK.bin",
         "Operating system (NK.bin)|NK.bin|All files|*.*"},
    }};
    wxChoice* size;

private:
    void choose(FirmwareRow& row) {
        wxFileDialog dialog(this, row.dialog_title, "", "", row.filter, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        // Cancelling the dialog leaves the path already in the field untouched.
        if (dialog.ShowModal() != wxID_OK) return;
        row.field->SetValue(dialog.GetPath());
        row.field->SetFocus();
    }
};

class ProvisionPage : public wxWizardPageSimple {
public:
    explicit ProvisionPage(wxWizard* parent) : wxWizardPageSimple(parent) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(heading(this, "Setting up your machine"), 0, wxALL, kMargin);
        sizer->Add(new wxStaticText(this, wxID_ANY,
                                    "This takes a few minutes. The machine is starting for the first time and\n"
                                    "answering its own setup questions."),
                   0, wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
        bar = new wxGauge(this, wxID_ANY, 1000);
        set_accessible_name(bar, "Setup progress");
        sizer->Add(bar, 0, wxEXPAND | wxLEFT | wxRIGHT, kMargin);
        sizer->Add(new wxStaticText(this, wxID_ANY, "Status:"), 0, wxLEFT | wxRIGHT | wxTOP, kMargin);
        log = read_only_box(this, "Setup status, read only");
        sizer->Add(log, 1, wxEXPAND | wxALL, kMargin);
        SetSizer(sizer);
    }

    void show(double fraction, const std::string& message) {
        // Truncated, less a hair of rounding: 0.35 + 0.5 * 0.2 is 45 per cent, not 44.
        constexpr double kRounding = 1e-9;
        const double clamped = std::clamp(fraction, 0.0, 1.0);
        bar->SetValue(static_cast<int>(clamped * 1000 + kRounding));
        if (message == last_message) return;
        last_message = message;
        log->AppendText(wxString::Format("%d%%  ", static_cast<int>(fraction * 100 + kRounding)) +
                        wxString::FromUTF8(message) + "\n");
    }

    wxGauge* bar;
    wxTextCtrl* log;
    bool done = false;
    std::string last_message;
};

class FinishPage : public wxWizardPageSimple {
public:
    explicit FinishPage(wxWizard* parent) : wxWizardPageSimple(parent) {
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(heading(this, "Ready"), 0, wxALL, kMargin);
        result = read_only_box(this, "Result, read only");
        sizer->Add(result, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, kMargin);
        SetSizer(sizer);
    }
    wxTextCtrl* result;
};

Wizard::Wizard(std::filesystem::path emulator, std::filesystem::path home)
    : wxWizard(nullptr, wxID_ANY, kTitle), emulator_(std::move(emulator)), home_(std::move(home)) {
    SetPageSize(wxSize(560, 340));
    terms_ = new TermsPage(this);
    firmware_ = new FirmwarePage(this);
    provision_ = new ProvisionPage(this);
    finish_ = new FinishPage(this);
    wxWizardPageSimple::Chain(terms_, firmware_);
    wxWizardPageSimple::Chain(firmware_, provision_);
    wxWizardPageSimple::Chain(provision_, finish_);
    GetPageAreaSizer()->Add(terms_);
    // The page area sizer holds only the first page, and wxWidgets counts a sizer whose items are
    // all hidden as hidden itself: once the first page is left, the next layout would fold the
    // page area to nothing and put the buttons over the page. An empty spacer keeps it shown.
    GetPageAreaSizer()->AddSpacer(0);
    // The buttons are made Next, Cancel, Back; the tab order follows the reading order instead.
    if (wxWindow* back = FindWindow(wxID_BACKWARD))
        if (wxWindow* next = FindWindow(wxID_FORWARD)) back->MoveBeforeInTabOrder(next);
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &Wizard::on_changing, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &Wizard::on_changed, this);
    set_open_wizard(this);
}

Wizard::~Wizard() { set_open_wizard(nullptr); }

void Wizard::run() {
    RunWizard(terms_);
    set_open_wizard(nullptr);
    // Closed while the machine is being built: the worker dies with the program, so the emulator
    // is asked to stop cleanly rather than left running with nobody to answer it.
    if (worker_running_) {
        std::ofstream stop(Provisioner(emulator_, {}, {}, home_).stop_file());
    }
}

void Wizard::enable_next(bool enable) {
    if (wxWindow* next = FindWindow(wxID_FORWARD)) next->Enable(enable);
}

// Runs before a page is left, with the event naming the page being left; a veto keeps the user on
// it. ShowPage passes through here as well as the Next button.
void Wizard::on_changing(wxWizardEvent& event) {
    if (!event.GetDirection()) return;  // going back is never stopped
    wxWizardPage* page = event.GetPage();
    if (page == terms_ && !terms_->agree->IsChecked()) {
        wxMessageBox("Please agree to the terms before continuing.", kTitle, wxOK | wxICON_INFORMATION, this);
        event.Veto();
    } else if (page == firmware_) {
        if (const std::string problem = firmware_->problem(); !problem.empty()) {
            wxMessageBox(wxString::FromUTF8(problem), kTitle, wxOK | wxICON_INFORMATION, this);
            event.Veto();
            return;
        }
        // Files that exist but are not recognised only raise a question. No is the default button,
        // so pressing Enter without reading stays on the page.
        const Unknown unknown = unknown_files(firmware_->bootloader(), firmware_->kernel());
        if (unknown.empty()) return;
        const int answer = wxMessageBox(wxString::FromUTF8(describe(unknown)), kTitle + ": unrecognised firmware",
                                        wxYES_NO | wxNO_DEFAULT | wxICON_WARNING, this);
        if (answer != wxYES) event.Veto();
    } else if (page == provision_ && !provision_->done) {
        event.Veto();
    }
}

void Wizard::on_changed(wxWizardEvent& event) {
    if (event.GetPage() != provision_) {
        // Next is held back only while the machine is being built: after a failed attempt the
        // user goes Back to the firmware page, and Next there must start the next attempt.
        enable_next(true);
        return;
    }
    if (event.GetDirection()) start_provisioning();
    // Arriving again while a worker is still running, Next waits for it as well.
    enable_next(provision_->done);
}

void Wizard::start_provisioning() {
    if (worker_running_) return;
    worker_running_ = true;
    provision_->done = false;
    enable_next(false);
    Provisioner provisioner(emulator_, firmware_->bootloader(), firmware_->kernel(), home_, firmware_->size_mb());
    // The worker never touches a window: each update is posted to the user-interface thread,
    // which drops it if the wizard has been closed meanwhile.
    std::thread([provisioner]() mutable {
        try {
            provisioner.run(
                [&](const Progress& p) { post([p](Wizard& w) { w.show_progress(p.fraction, p.message); }); });
            post([](Wizard& w) { w.finished(true, ""); });
        } catch (const std::exception& error) {
            const std::string reason = error.what();
            post([reason](Wizard& w) { w.finished(false, reason); });
        } catch (...) {
            post([](Wizard& w) { w.finished(false, "something went wrong that has no description"); });
        }
    }).detach();
}

void Wizard::show_progress(double fraction, const std::string& message) { provision_->show(fraction, message); }

void Wizard::finished(bool ok, const std::string& error) {
    worker_running_ = false;
    provision_->done = true;
    if (ok) {
        finish_->result->SetValue(wxString::FromUTF8(
            "The machine is ready.\n\nIts files are in " + home_.string() +
            ". Nothing else needs setting up: start Mirlet and it will boot to the main menu.\n\n"
            "The machine answered its own first-run questions with the default answers. Any of them can be changed "
            "on the machine itself, in the options menu."));
        show_progress(1.0, "Ready");
        enable_next(true);
        ShowPage(finish_);
        return;
    }
    show_progress(0.0, "Setup did not finish");
    // The reason goes into the log as well, where it stays readable after the message box is
    // gone and where the screen reader finds it with the rest of the progress.
    provision_->log->AppendText(wxString::FromUTF8(error) + "\n");
    wxMessageBox(wxString::FromUTF8("Setting up the machine did not finish.\n\n" + error + "\n\nNothing outside " +
                                    home_.string() + " was changed. You can close this and try again."),
                 kTitle, wxOK | wxICON_ERROR, this);
}

}  // namespace wizard
