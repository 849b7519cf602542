// The application object of a dialog tool and its main.  A tool defines one
// global object of a class derived from App; its main calls ui::AppMain,
// which picks the front end ("--ui script" or "--ui tui"; without it, tui
// when standard input and output are terminals, else script), installs it
// and runs InitInstance, which usually shows the tool's dialog modally.
#pragma once

#include <string>

namespace ui {

class App {
public:
    explicit App(const std::string& name);
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    virtual ~App();

    // The one application object, or nullptr.
    static App* Current();
    const std::string& GetName() const { return name_; }

    // True keeps a message loop running; a dialog tool shows its dialog and
    // answers false so that the program ends.
    virtual bool InitInstance() = 0;
    // The program's exit status.
    virtual int ExitInstance() { return 0; }
    // Where settings would be kept: nothing here records them.
    void SetRegistryKey(const std::string&) {}
    // Commands the dialog did not handle (ID_HELP).  True when handled.
    virtual bool OnCmdMsg(unsigned id);
    // No help file here: says so.
    virtual void OnHelp();

private:
    std::string name_;
};

// The main of a dialog tool: 0 after the usage for --help (on standard
// output), 2 for a bad command line, 1 when the script front end's
// transcript could not be written whole (the cause on standard error), else
// ExitInstance's.
int AppMain(int argc, char** argv);

} // namespace ui
