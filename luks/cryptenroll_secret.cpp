// Reading the unlock passphrase and the PIN (cryptenroll_secret.h).
#include "cryptenroll_secret.h"

#include "stop_signals.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

namespace zm::luks {
namespace {

// The file descriptor closed when it goes.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// The terminal's echo turned off while it lives, as it was afterwards.
struct EchoOff {
    termios saved{};
    bool changed = false;
    EchoOff() {
        // When standard input has no terminal settings to read, changed stays false, and the
        // destructor does not write the zeroed saved back.
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL still echoes the newline, so the cursor moves on after the hidden text.
        quiet.c_lflag |= ECHONL;
        changed = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (changed) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
};

}  // namespace

const char *read_key_file(const char *path, Secret &secret) {
    const Fd file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return "the unlock key file cannot be opened";
    secret.size = 0;
    for (;;) {
        // The buffer has one byte more than the limit. A file of 8192 bytes leaves room for one
        // more read, which returns 0 and ends the loop; one of 8193 is caught here, before a read
        // of length 0 could pass for the end of the file.
        if (secret.size > kMaxSecretSize) return "the unlock key file is over 8192 bytes";
        const ssize_t n =
            read(file.fd, secret.bytes.data() + secret.size, secret.bytes.size() - secret.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "the unlock key file cannot be read";
        if (n == 0) return nullptr;
        secret.size += size_t(n);
    }
}

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

const char *read_line(const char *prompt, Secret &secret) {
    const bool terminal = input_is_terminal();
    if (terminal) std::fputs(prompt, stderr);
    std::optional<EchoOff> echo_off;
    if (terminal) echo_off.emplace();
    secret.size = 0;
    for (;;) {
        uint8_t byte = 0;
        // A stop signal ends the wait for a line (and the run, with 128+N).
        const ssize_t n = zminfo::read_unless_stopped(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) return "stopped";
        if (n < 0) return "standard input cannot be read";
        // A last line without a newline is taken as it is; only an end with nothing read is a
        // failure. An empty line, by contrast, succeeds with size 0.
        if (n == 0) return secret.size == 0 ? "no line on standard input" : nullptr;
        if (byte == '\n') return nullptr;
        // Tested after the newline, so a line of exactly 8192 bytes still passes.
        if (secret.size == kMaxSecretSize) return "the line is over 8192 bytes";
        secret.bytes[secret.size++] = byte;
    }
}

// The whole buffers are compared, whatever the sizes, so the time does not tell the length either.
// Equal lines therefore compare equal only while the bytes past size match as well.
bool same_secret(const Secret &a, const Secret &b) {
    uint8_t differ = a.size == b.size ? 0 : 1;
    for (size_t i = 0; i < a.bytes.size(); ++i) differ |= a.bytes[i] ^ b.bytes[i];
    return differ == 0;
}

}  // namespace zm::luks
