// preload.cpp: see ensure_preload in emulator.h.
#include "emulator.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zmemu {

namespace {

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr char kMarker[] = "ZMEMU_PRELOAD_REEXEC";  // guards against a re-exec loop

bool preload_loaded() {
    void *handle = dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// value, then the old contents of the variable behind sep.
void prepend(const char *name, const std::string &value, const char *sep) {
    const char *old = std::getenv(name);
    setenv(name, (old && *old ? value + sep + old : value).c_str(), 1);
}

void append(const char *name, const std::string &value, const char *sep) {
    const char *old = std::getenv(name);
    setenv(name, (old && *old ? std::string(old) + sep + value : value).c_str(), 1);
}

}  // namespace

void ensure_preload(int, char **argv) {
    if (preload_loaded()) {
        unsetenv(kMarker);  // children that re-execute themselves may again
        return;
    }
    if (std::getenv(kMarker)) {
        std::fprintf(
            stderr,
            "zmemu: %s did not load after re-executing; is the umockdev package installed?\n",
            kPreload);
        return;
    }
    prepend("LD_PRELOAD", kPreload, ":");
    // AddressSanitizer wants to be first in the library list; the preload is.
    append("ASAN_OPTIONS", "verify_asan_link_order=0", ":");
    setenv(kMarker, "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("zmemu: cannot re-execute through /proc/self/exe");
}

}  // namespace zmemu
