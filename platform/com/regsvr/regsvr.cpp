// regsvr [-u] [-i[:TEXT]] MODULE: registers an in-process server module of
// the machine by calling one of its exports.
//   (none)  DllRegisterServer        -u     DllUnregisterServer
//   -i      DllInstall(TRUE, TEXT)   -u -i  DllInstall(FALSE, TEXT)
// Prints "<export> in MODULE succeeded." or "<export> in MODULE failed:
// 0x%08X" and exits 0 or 1; a module that cannot be loaded or lacks the
// export also exits 1 with one line saying so, and so does a module to be
// registered that COM would refuse to load (its file's check, with the
// cause).  A wrong command line prints the usage on standard error and exits
// 2; --help prints it on standard output.
#include <com_internal.h>
#include <objbase.h>

#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUsage[] = "usage: regsvr [-u] [-i[:TEXT]] MODULE\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    bool install = false;
    std::u16string commandLine;
    const char* module = nullptr;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-u") == 0) {
            unregister = true;
        } else if (std::strcmp(arg, "-i") == 0 || std::strncmp(arg, "-i:", 3) == 0) {
            install = true;
            // 7-bit text only: the module sees it as UTF-16.
            for (const char* p = arg[2] == ':' ? arg + 3 : arg + 2; *p != '\0'; ++p) {
                if (static_cast<unsigned char>(*p) > 0x7F)
                    return Usage();
                commandLine += static_cast<char16_t>(*p);
            }
        } else if (arg[0] == '-' || module != nullptr) {
            return Usage();
        } else {
            module = arg;
        }
    }
    if (module == nullptr)
        return Usage();

    // The module by its full path: dlopen searches for a bare name, and the
    // module registers the path it was loaded from.
    char path[PATH_MAX];
    if (::realpath(module, path) == nullptr) {
        std::fprintf(stderr, "regsvr: %s: %s\n", module, std::strerror(errno));
        return 1;
    }
    // A registration COM would not honour is refused before any code of the
    // module runs: its classes could never be created.
    if (!unregister) {
        const char* cause = nullptr;
        if (FAILED(OstrelComCheckModuleFile(path, &cause))) {
            std::fprintf(stderr, "regsvr: %s: refused, COM would not load it: %s\n", module, cause);
            return 1;
        }
    }
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "regsvr: %s: cannot load: %s\n", module, ::dlerror());
        return 1;
    }
    const char* name = install ? "DllInstall" : unregister ? "DllUnregisterServer" : "DllRegisterServer";
    void* entry = ::dlsym(handle, name);
    if (entry == nullptr) {
        std::fprintf(stderr, "regsvr: %s: no entry point %s\n", module, name);
        ::dlclose(handle);
        return 1;
    }
    CoInitialize(nullptr);
    HRESULT hr;
    if (install)
        hr = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(entry)(unregister ? FALSE : TRUE,
                                                                 commandLine.c_str());
    else
        hr = reinterpret_cast<HRESULT (*)()>(entry)();
    CoUninitialize();
    ::dlclose(handle);
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s in %s failed: 0x%08X\n", name, module, static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("%s in %s succeeded.\n", name, module);
    return 0;
}
