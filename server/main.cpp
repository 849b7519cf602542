#include "pi_serv.h"
#include "ps_thred.h"

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    int status = server_entry(argc, argv);
    // Threads that outlived the shutdown wait end with the process, before
    // any static destructor could run under them.
    if (ps_thread_count() > 0) {
        std::fflush(stdout);
        _exit(status);
    }
    return status;
}
