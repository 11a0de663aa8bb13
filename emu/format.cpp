// format.cpp: text forms of the bus's records (see emulator.h).
#include "emulator.h"

#include <cstdio>

namespace zmemu {

std::string to_string(const Transfer &t) {
    // The longest line is 26 characters up to the data, 16 hex digits for 8 bytes and 15 for the
    // result, 57 in all, so n stays below the buffer size and the subtractions cannot wrap.
    char line[128];
    int n = std::snprintf(line, sizeof line, "%s %02x %02x %04x %04x %u ", t.in ? "in " : "out",
                          t.request_type, t.request, t.value, t.index, t.length);
    for (uint8_t b : t.data)
        n += std::snprintf(line + n, sizeof line - n, "%02x", b);
    std::snprintf(line + n, sizeof line - n, " -> %d", t.result);
    return line;
}

std::string to_string(const Counters &c) {
    std::string text;
    for (int op = 0; op < kOpCount; ++op)
        text += std::string(op_name(Op(op))) + "=" + std::to_string(c.calls[op]) + " ";
    // Flags are spelled as words, as --help describes them for --stats; ioctls is not printed.
    text += "driver=" + std::string(c.driver_bound ? "bound" : "none");
    text += " claims_held=" + std::to_string(c.claims_held);
    text += " open_files=" + std::to_string(c.open_files);
    text += " configuration=" + std::to_string(c.configuration);
    text += " unplugged=" + std::string(c.unplugged ? "yes" : "no");
    return text;
}

}  // namespace zmemu
