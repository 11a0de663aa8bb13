// zmcryptenroll's command line: what it does (enrol, list, remove, test),
// the token's slot and the record's PIN and label, where the unlock
// passphrase comes from, and the options it shares with the family
// (common_options.h). Reading writes nothing and never ends the program.
#ifndef ZM_LUKS_CRYPTENROLL_OPTIONS_H
#define ZM_LUKS_CRYPTENROLL_OPTIONS_H

#include "common_options.h"
#include "runner.h"

#include <cstdint>
#include <span>

namespace zm::luks {

enum class Action { enrol, list, remove, test };

struct EnrolSettings {
    zminfo::CommonOptions common;
    Action action = Action::enrol;
    int slot = 2;                           // the token's slot that answers
    bool pin = false;                       // a PIN is mixed in (enrol), or given (test)
    const char *label = nullptr;            // the record's label, or none
    const char *unlock_key_file = nullptr;  // the unlock passphrase's file, or asked
    bool replace = false;                   // an enrolled serial's token and keyslot go
    uint32_t remove_serial = 0;             // --remove's serial
    const char *device = nullptr;           // the LUKS2 device or image
};

zminfo::Parsed<EnrolSettings> read_enrol_options(int argc, char **argv);

// The long options, for the completion's test.
std::span<const option> enrol_option_table();

}  // namespace zm::luks

#endif
