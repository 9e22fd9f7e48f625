// mirlet: start-up, the run, and shut-down.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "arm/cpu.h"
#include "ce_image/ceromfs.h"
#include "options.h"
#include "output.h"
#include "quillan/quillan.h"
#include "report.h"
#include "run.h"
#include "startup.h"

int main(int argc, char** argv) {
    // A reader that goes away (mirlet ... | head) makes writes fail with EPIPE, which is
    // reported like any other failed write, instead of ending the process silently.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    app::ParseResult parsed = app::parse_args(args);
    if (std::holds_alternative<app::HelpRequested>(parsed)) {
        app::write_out(app::usage_text());
        app::flush_out();
        return 0;
    }
    if (std::holds_alternative<app::VersionRequested>(parsed)) {
        app::write_out("mirlet " MIRLET_VERSION "\n");
        app::flush_out();
        return 0;
    }
    if (const auto* error = std::get_if<app::ParseError>(&parsed)) {
        app::write_err("mirlet: " + error->message + "\n");
        return 2;
    }
    app::Options& options = std::get<app::Options>(parsed);
    const int status = app::start_up_and_run(options);
    app::flush_out();  // whatever is still buffered must not fail unnoticed at exit
    return status;
}
