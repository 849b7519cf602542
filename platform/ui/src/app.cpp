// The application object and the main of a dialog tool.
#include "ui/app.h"

#include "ui/front_end.h"
#include "ui/messages.h"
#include "ui/services.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace ui {

namespace {
// Keeps track of the process's application object and runs a dialog tool from its command line. An
// App registers itself on construction, so the tool's object must exist before AppMain looks it up
// through App::Current. AppMain picks a front end, installs it as the Services, calls InitInstance
// and then ExitInstance, and puts the former Services back before the front end is destroyed. The
// exit status is ExitInstance's, unless the start fails (2) or the transcript could not be written
// (1).
App* current = nullptr;
}

App::App(const std::string& name) : name_(name) {
    current = this;
}

App::~App() {
    // An older object that dies after a newer one took over leaves the newer one current.
    if (current == this)
        current = nullptr;
}

App* App::Current() {
    return current;
}

bool App::OnCmdMsg(unsigned id) {
    if (id == ID_HELP) {
        OnHelp();
        return true;
    }
    return false;
}

void App::OnHelp() {
    MessageBox("No help is available.");
}

int AppMain(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "dialog";
    std::string ui = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) ? "tui" : "script";
    for (int i = 1; i < argc; ++i) {
        // A bare --ui as the last argument has no value to take, so it ends in the usage and
        // status 2.
        if (std::strcmp(argv[i], "--ui") == 0 && i + 1 < argc) {
            ui = argv[++i];
        } else if (std::strncmp(argv[i], "--ui=", 5) == 0) {
            ui = argv[i] + 5;
        } else {
            // Asked for, the usage is the answer; else it says what was wrong.
            const bool help = std::strcmp(argv[i], "--help") == 0;
            std::fprintf(help ? stdout : stderr, "usage: %s [--ui script|tui]\n", program);
            return help ? 0 : 2;
        }
    }
    std::unique_ptr<Services> front;
    int transcriptError = 0;
    if (ui == "script")
        front = MakeScriptFrontEnd(stdin, stdout, &transcriptError);
    else if (ui == "tui")
        front = MakeTuiFrontEnd();
    else {
        std::fprintf(stderr, "%s: unknown front end \"%s\" (script or tui)\n", program, ui.c_str());
        return 2;
    }
    if (front == nullptr) {
        std::fprintf(stderr, "%s: this build has no terminal front end; use --ui script\n", program);
        return 2;
    }
    App* app = App::Current();
    if (app == nullptr) {
        std::fprintf(stderr, "%s: no application object\n", program);
        return 2;
    }
    Services* old = InstallServices(front.get());
    app->InitInstance();
    int status = app->ExitInstance();
    InstallServices(old);
    // A transcript that was not written whole is no record of the run.
    if (transcriptError != 0) {
        std::fprintf(stderr, "%s: the transcript could not be written: %s\n", program,
                     std::strerror(transcriptError));
        return 1;
    }
    return status;
}

} // namespace ui
