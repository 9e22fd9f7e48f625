// The setup wizard's window: four chained pages from the terms to a ready machine, built for a
// user who cannot see it. Every control has an accessible name, the tab order is the reading
// order, and progress is written as lines into a read-only text box as well as drawn on a bar.
#pragma once

#include <wx/wizard.h>
#include <wx/wx.h>

#include <filesystem>

namespace wizard {

class TermsPage;
class FirmwarePage;
class ProvisionPage;
class FinishPage;

class Wizard : public wxWizard {
public:
    Wizard(std::filesystem::path emulator, std::filesystem::path home);
    ~Wizard() override;

    // Shows the wizard from its first page; returns when it is closed.
    void run();

private:
    void on_changing(wxWizardEvent& event);
    void on_changed(wxWizardEvent& event);
    void start_provisioning();
    void show_progress(double fraction, const std::string& message);
    void finished(bool ok, const std::string& error);
    void enable_next(bool enable);

    std::filesystem::path emulator_;
    std::filesystem::path home_;
    bool worker_running_ = false;  // read and written on the user-interface thread only
    TermsPage* terms_;
    FirmwarePage* firmware_;
    ProvisionPage* provision_;
    FinishPage* finish_;
};

}  // namespace wizard
