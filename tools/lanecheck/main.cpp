// lanecheck on the process's console, files and current folder.
#include "lanecheck.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

int main(int argc, char** argv) {
    // The console is unbuffered: its lines keep their order among those of
    // the `system` children, and none is lost when the tool dies.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    lanecheck::Lanecheck lc;
    lc.io.out = stdout;
    lc.io.console = stdout;
    lc.io.err = stderr;
    lc.io.input = stdin;
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) != nullptr)
        lc.io.folder = folder;
    return lanecheck::lanecheck_main(lc, argc, argv);
}
