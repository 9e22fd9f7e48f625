// mirlet_setup: the setup wizard. `--selftest` exits at once (for installers and packaging
// checks); `--home DIR` builds the machine in DIR instead of .Mirlet in the home folder.
#include <wx/wx.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wizard/provision.h"
#include "wizard/wizard.h"

namespace {

std::filesystem::path g_home;

class SetupApp : public wxApp {
public:
    bool OnInit() override {
        auto* window = new wizard::Wizard(wizard::default_emulator(), g_home);
        window->run();
        window->Destroy();
        return false;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(SetupApp);

int main(int argc, char** argv) {
    // --selftest wins wherever it stands, even where a folder is expected after --home.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--selftest") return 0;
    for (int i = 1; i < argc; ++i) {
        // A trailing --home with no folder after it is ignored.
        if (std::string_view(argv[i]) == "--home" && i + 1 < argc) g_home = argv[++i];
    }
    if (g_home.empty()) g_home = wizard::default_home();
    if (g_home.empty()) g_home = std::filesystem::current_path() / ".Mirlet";
    wxEntry(argc, argv);
    // Whatever happened, including a close during provisioning: a worker still running dies
    // with the program, so nothing is torn down under it.
    std::fflush(nullptr);
    std::_Exit(0);
}
