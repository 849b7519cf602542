// regsvr [-u] [-i[:TEXT]] MODULE: registers an in-process server module.
#include <cstdio>

int main() {
    std::fprintf(stderr, "regsvr: not built yet\n");
    return 1;
}
