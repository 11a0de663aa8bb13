// Writing standard output and error for the family (output.h).
#include "output.h"

#include "zemro.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zminfo {

namespace {

void note_error(Output &out) {
    // Zero in out.error means no failure yet, so a failure that left errno at 0 is recorded as
    // EIO.
    if (out.error == 0) out.error = errno != 0 ? errno : EIO;
}

}  // namespace

void hold_standard_streams() {
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Only EBADF marks a closed descriptor; an open one is left as it is.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = open("/dev/null", O_RDONLY);
        // open returns the lowest free descriptor: with only 1 closed it returns 1, already in
        // place. With 0 closed too it returns 0, which is copied to fd and closed again, so
        // standard input stays closed.
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

void write_out(Output &out, std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note_error(out);
}

void print_json(Output &out, const nlohmann::ordered_json &document) {
    // Indent -1 keeps the document on one line, and false leaves non-ASCII characters unescaped.
    write_out(out, document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
                       "\n");
}

std::string zm_error_text() {
    const int code = zm_errno;
    if (code == ZM_ERR_USB) return std::string("USB error: ") + zm_usb_strerror();
    return std::string("Quastel core error: ") + zm_strerror(code);
}

void report_zm_error(Output &out) {
    if (zm_errno == 0) return;
    // The facts printed so far come before the line, also in one stream.
    if (std::fflush(stdout) != 0) note_error(out);
    std::fprintf(stderr, "%s\n", zm_error_text().c_str());
}

int finish_early(Output &out, const Ending &ending, const char *program) {
    if (ending.to_stdout)
        write_out(out, ending.text);
    else
        std::fputs(ending.text.c_str(), stderr);
    return finish(out, ending.status, program);
}

int finish(Output &out, int status, const char *program) {
    // fclose flushes what is left; ferror keeps a failure met before.
    if (std::ferror(stdout) != 0) note_error(out);
    // Standard output is gone after this, so nothing may be written to it once finish has run.
    if (std::fclose(stdout) != 0) note_error(out);
    if (out.error != 0) {
        std::fprintf(stderr, "%s: write error: %s\n", program, std::strerror(out.error));
        // A status already set, such as 2, is kept; only 0 becomes 1.
        if (status == 0) status = 1;
    }
    return status;
}

}  // namespace zminfo
