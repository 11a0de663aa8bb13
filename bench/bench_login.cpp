// Usage: zm_login_bench [runs]   (medians; the hash at kEnrolIterations)
//
// What a login with the token costs, and where the time goes: the hash of
// an answer at the count a new record takes (a login spends it twice: the
// answer checked, the rolled one hashed), and whole logins (log_in, as the
// PAM module makes them) against an emulated token on the in-process bus,
// the record in a folder of its own. What a login takes beyond its two
// hashes is the exchanges with the token (two challenges), the device
// search and the record's rewrite. Prints the median of each.
#include "emulator.h"
#include "login.h"
#include "login_file.h"
#include "login_hash.h"
#include "zemro.h"
#include "zemro_crypto.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The emulator's default key of slot 2 (zmemu --help).
constexpr uint8_t kSlot2Key[] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
                                 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30, 0x31, 0x32, 0x33};

// What goes wrong, not each step.
void print_line(void *, int priority, const std::string &line) {
    if (priority <= LOG_WARNING) std::fprintf(stderr, "zm_login_bench: %s\n", line.c_str());
}

template <class Body>
double median_ms(int runs, Body &&body) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    zmemu::ensure_preload(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    using namespace zm::login;

    uint8_t answer[kAnswerSize] = {};
    LoginRecord record;
    record.serial = 1234567;  // the emulator's default
    record.slot = 2;
    if (!draw_challenge(record) ||
        !zm_hmac_sha1(kSlot2Key, sizeof kSlot2Key, record.challenge.data(), record.challenge_size,
                      answer, sizeof answer) ||
        !set_hash(record, answer)) {
        std::fprintf(stderr, "zm_login_bench: no record could be made\n");
        return 1;
    }
    const double hash_ms = median_ms(runs, [&] {
        uint8_t out[kHashSize];
        hash_answer(answer, record.salt.data(), record.salt_size, record.iterations, out);
    });

    char folder[] = "/tmp/zmloginbench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    LoginSettings settings;
    settings.path = std::string(folder) + "/login";
    settings.user_id = getuid();
    std::string why;
    if (!create_records(settings.path, {record}, why)) {
        std::fprintf(stderr, "zm_login_bench: %s\n", why.c_str());
        return 1;
    }
    int failed = 0;
    double login_ms = 0;
    {
        zmemu::Bus bus({"--token"});
        LoginHooks hooks;
        hooks.log = print_line;
        login_ms = median_ms(runs, [&] { failed += log_in(settings, hooks) != Outcome::success; });
    }
    std::remove(settings.path.c_str());
    rmdir(folder);

    std::printf("%-52s %8.2f ms\n", "hash of an answer (PBKDF2-HMAC-SHA256)", hash_ms);
    std::printf("%-52s %8.2f ms\n",
                ("a whole login, rolled (" + std::to_string(failed) + " of " +
                 std::to_string(runs) + " failed)")
                    .c_str(),
                login_ms);
    std::printf("%-52s %8.2f ms\n", "  of which its two hashes", 2 * hash_ms);
    std::printf("%-52s %8.2f ms\n", "  the rest: the search, two exchanges, the rewrite",
                login_ms - 2 * hash_ms);
    return failed != 0;
}
