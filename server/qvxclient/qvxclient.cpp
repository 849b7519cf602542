#include <cstdio>

int main() {
    std::fputs("usage: qvxclient [--host ADDR] [--port N] [--to HOST] COMMAND [ARGS]\n", stderr);
    return 2;
}
