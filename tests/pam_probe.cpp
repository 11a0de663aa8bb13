// A PAM application of the tests, run under zmemu: one login through the
// real libpam with a service file of the test's own.
//   zm_pam_probe CONFDIR SERVICE USER [INT|TERM]
// Prints each message of the conversation ("info TEXT", "error TEXT"), then
// "result N" (pam_authenticate's) and after a success "setcred N" on
// standard output, and "log TEXT" on standard error for each line the
// module logs: the probe's own syslog takes libpam's, so no system log is
// touched. With INT or TERM,
// the first info message is answered by that signal to the probe itself,
// as a user's Ctrl-C or a kill would come; its own handler, which the module
// must give back, prints "signal N" once the login is over.
#include <security/pam_appl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_send = 0;  // the signal the first info message brings, 0: none
volatile sig_atomic_t g_seen = 0;

void on_signal(int signal) { g_seen = signal; }

int converse(int count, const pam_message **messages, pam_response **responses, void *) {
    auto *out = static_cast<pam_response *>(std::calloc(size_t(count), sizeof(pam_response)));
    if (out == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const pam_message &m = *messages[i];
        if (m.msg_style == PAM_TEXT_INFO || m.msg_style == PAM_ERROR_MSG) {
            std::printf("%s %s\n", m.msg_style == PAM_TEXT_INFO ? "info" : "error", m.msg);
            std::fflush(stdout);
        } else {
            // Nothing here answers a prompt: the module asks for no secret.
            std::printf("prompt %s\n", m.msg);
            std::free(out);
            return PAM_CONV_ERR;
        }
        if (m.msg_style == PAM_TEXT_INFO && g_send != 0) {
            const int signal = g_send;
            g_send = 0;
            if (signal == SIGINT)
                raise(SIGINT);
            else
                kill(getpid(), signal);
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

void print_log(const char *format, va_list args) {
    std::fputs("log ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

}  // namespace

// libpam's pam_syslog comes here, the fortified form as libpam is built.
extern "C" {
void syslog(int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_log(format, args);
    va_end(args);
}
void vsyslog(int, const char *format, va_list args) { print_log(format, args); }
void __syslog_chk(int, int, const char *format, ...) {
    va_list args;
    va_start(args, format);
    print_log(format, args);
    va_end(args);
}
void __vsyslog_chk(int, int, const char *format, va_list args) { print_log(format, args); }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: zm_pam_probe CONFDIR SERVICE USER [INT|TERM]\n");
        return 2;
    }
    if (argc > 4) g_send = std::strcmp(argv[4], "INT") == 0 ? SIGINT : SIGTERM;
    struct sigaction own {};
    own.sa_handler = on_signal;
    sigemptyset(&own.sa_mask);
    sigaction(SIGINT, &own, nullptr);
    sigaction(SIGTERM, &own, nullptr);

    const pam_conv conv{converse, nullptr};
    pam_handle_t *pamh = nullptr;
    if (pam_start_confdir(argv[2], argv[3], &conv, argv[1], &pamh) != PAM_SUCCESS) {
        std::fprintf(stderr, "pam_start_confdir failed\n");
        return 2;
    }
    const int result = pam_authenticate(pamh, 0);
    std::printf("result %d\n", result);
    // As an application does, credentials only for a user who logged in.
    if (result == PAM_SUCCESS) std::printf("setcred %d\n", pam_setcred(pamh, PAM_ESTABLISH_CRED));
    pam_end(pamh, result);
    if (g_seen != 0) std::printf("signal %d\n", int(g_seen));
    return 0;
}
