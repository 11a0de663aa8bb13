// zmloginenroll's command line: what it does (enrol, list, remove, test),
// the token's slot and the record's label, whose records and in which
// file, and the options it shares with the family (common_options.h).
// Reading writes nothing and never ends the program.
#ifndef ZM_PAM_LOGINENROLL_OPTIONS_H
#define ZM_PAM_LOGINENROLL_OPTIONS_H

#include "common_options.h"
#include "runner.h"

#include <cstdint>
#include <span>

namespace zm::login {

enum class Action { enrol, list, remove, test };

struct LoginEnrolSettings {
    zminfo::CommonOptions common;
    Action action = Action::enrol;
    int slot = 2;                 // the token's slot that answers
    const char *label = nullptr;  // the record's label, or none
    bool replace = false;         // an enrolled serial's record is drawn anew
    const char *file = nullptr;   // the record file's pattern (expand_path), or the default
    const char *user = nullptr;   // whose records, or the caller's
    uint32_t remove_serial = 0;   // --remove's serial
};

zminfo::Parsed<LoginEnrolSettings> read_login_enrol_options(int argc, char **argv);

// The long options, for the completion's test.
std::span<const option> login_enrol_option_table();

}  // namespace zm::login

#endif
