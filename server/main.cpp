#include "pi_serv.h"

int main(int argc, char** argv) {
    return server_entry(argc, argv);
}
