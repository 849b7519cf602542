// Opens each shared object named on its command line as a program that loads
// modules does (dlopen, every symbol bound at once), with none of the
// project's libraries loaded before: a library the object needs that cannot
// be found from where it lies, or a symbol left unresolved, is a refusal.
// Prints each refusal; exits 1 when there was one.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        if (dlopen(argv[i], RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "load_module: %s\n", dlerror());
            status = 1;
        }
    }
    return status;
}
