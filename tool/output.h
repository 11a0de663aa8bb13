// Standard output and error as the commands of the zminfo family write
// them. The first failure to write standard output is kept in an Output,
// so that the run ends with a write error whatever came after it.
#ifndef ZMINFO_OUTPUT_H
#define ZMINFO_OUTPUT_H

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zminfo {

struct Output {
    int error = 0;  // the first errno met writing standard output, or 0
};

// A run that ends once its options are read: what to write, where, and
// the status to end with.
struct Ending {
    bool to_stdout = false;  // --help's text; every other goes to standard error
    std::string text;
    int status = 0;
};

// A closed standard output or error would be taken by the first file the
// library opens, and the facts written into it; a read-only /dev/null holds
// the place instead, so that writing fails as it would have.
void hold_standard_streams();

void write_out(Output &out, std::string_view text);

// Writes a JSON document and a newline. The texts come from outside (a
// token's location, the library's words), so bytes that are no UTF-8 are
// replaced rather than stopping the program.
void print_json(Output &out, const nlohmann::ordered_json &document);

// The library's error line for zm_errno, without its newline.
std::string zm_error_text();

// The library's error line for zm_errno, if it is set, on standard error
// after the facts printed so far.
void report_zm_error(Output &out);

// Every way out of a run: closes standard output, and facts that did not
// reach it make the run a failure. Returns the status to end with. A
// broken pipe never gets here while SIGPIPE has its default action.
int finish(Output &out, int status, const char *program);
// The way out of a run that ended at its options: the text, then finish.
int finish_early(Output &out, const Ending &ending, const char *program);

}  // namespace zminfo

#endif
