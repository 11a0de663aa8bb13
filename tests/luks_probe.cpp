// The cryptsetup token plug-in as cryptsetup would load it, in a process of
// its own that a test runs under zmemu: dlopen the built plug-in, take its
// functions by their versioned names, register them as the "zemro" token
// handler and do one thing with a LUKS2 image.
//   zm_luks_probe PLUGIN IMAGE open TOKEN [PIN]   crypt_activate_by_token, and
//                                                 with the PIN when asked for one
//   zm_luks_probe PLUGIN IMAGE import JSON        crypt_token_json_set
//   zm_luks_probe PLUGIN IMAGE dump               crypt_dump
//   zm_luks_probe PLUGIN - version                cryptsetup_token_version
// TOKEN is a number or "any". Prints "result N" (each call's return) after
// every line cryptsetup logged ("log L text", debug lines left out); exits 0
// once the call was made, 2 when it could not be.
#include <dlfcn.h>
#include <libcryptsetup.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void print_log(int level, const char *msg, void * /*usrptr*/) {
    if (level >= 0) std::printf("log %d %s", level, msg);
}

template <typename Fn>
bool take(void *plugin, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlvsym(plugin, name, CRYPT_TOKEN_ABI_VERSION1));
    if (fn == nullptr) std::fprintf(stderr, "%s@%s missing\n", name, CRYPT_TOKEN_ABI_VERSION1);
    return fn != nullptr;
}

crypt_token_open_pin_func open_pin;

// The handler of this cryptsetup has no PIN entry: the open takes the PIN
// from crypt_activate_by_token's user pointer, as the PIN entry would get it.
int open_with_pin(crypt_device *cd, int token, char **buffer, size_t *size, void *usrptr) {
    const char *pin = static_cast<const char *>(usrptr);
    return open_pin(cd, token, pin, pin ? std::strlen(pin) : 0, buffer, size, usrptr);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    crypt_token_open_func open = nullptr;
    crypt_token_handler handler{};
    crypt_token_version_func version = nullptr;
    if (!take(plugin, CRYPT_TOKEN_ABI_OPEN, open) ||
        !take(plugin, CRYPT_TOKEN_ABI_OPEN_PIN, open_pin) ||
        !take(plugin, CRYPT_TOKEN_ABI_BUFFER_FREE, handler.buffer_free) ||
        !take(plugin, CRYPT_TOKEN_ABI_VALIDATE, handler.validate) ||
        !take(plugin, CRYPT_TOKEN_ABI_DUMP, handler.dump) ||
        !take(plugin, CRYPT_TOKEN_ABI_VERSION, version)) {
        return 2;
    }
    const std::string what = argv[3];
    if (what == "version") {
        std::printf("result %s\n", version());
        return 0;
    }
    const bool with_pin = what == "open" && argc > 5;
    handler.name = "zemro";
    handler.open = with_pin ? open_with_pin : open;
    crypt_set_log_callback(nullptr, print_log, nullptr);
    crypt_device *cd = nullptr;
    if (crypt_token_register(&handler) < 0 || crypt_init(&cd, argv[2]) < 0 ||
        crypt_load(cd, CRYPT_LUKS2, nullptr) < 0) {
        std::fprintf(stderr, "cannot load %s\n", argv[2]);
        return 2;
    }
    crypt_set_log_callback(cd, print_log, nullptr);
    int result = 0;
    if (what == "open" && argc > 4) {
        const int token = std::strcmp(argv[4], "any") == 0 ? CRYPT_ANY_TOKEN : std::atoi(argv[4]);
        result = crypt_activate_by_token(cd, nullptr, token, nullptr, 0);
        // Asked for a PIN, as cryptsetup is: again with it, in the same process.
        if (result == -ENOANO && with_pin) {
            std::printf("result %d\n", result);
            result = crypt_activate_by_token(cd, nullptr, token, argv[5], 0);
        }
    } else if (what == "import" && argc > 4) {
        result = crypt_token_json_set(cd, CRYPT_ANY_TOKEN, argv[4]);
    } else if (what == "dump") {
        result = crypt_dump(cd);
    } else {
        return 2;
    }
    std::printf("result %d\n", result);
    crypt_free(cd);
    return 0;
}
