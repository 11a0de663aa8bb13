// options.h: the option words that describe an emulated bus (the device
// model of device_model.h), and the help text that lists them. The launcher
// and the in-process Bus read the same words, so a test written against one
// can be replayed with the other.
#ifndef ZMEMU_OPTIONS_H
#define ZMEMU_OPTIONS_H

#include "device_model.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zmemu {

struct OptionError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Reads the words in order; throws OptionError naming the bad word.
BusConfig parse_options(const std::vector<std::string> &words);

// The option list of `zmemu --help`, one entry per option word.
std::string options_help();

// text with each of its markers of a token default (@SERIAL@, @VERSION@,
// @PGM_SEQ@, @TOUCH_LEVEL@, @CAPABILITIES@ and the others of options.cpp's
// default_markers) replaced by that default, as the help writes it.
std::string with_defaults(std::string text);

// "open ENODEV, claim EBUSY, ...": the errno of a --fail rule that names none.
std::string fault_defaults_help();

// text's words in lines of at most width columns, each indented by indent.
std::string fill(std::string_view text, size_t indent, size_t width = 78);

// The whole `zmemu --help` text (help.cpp).
std::string help_text();

}  // namespace zmemu

#endif  // ZMEMU_OPTIONS_H
