// The LUKS2 header as zmcryptenroll reads and changes it, through
// libcryptsetup: its zemro tokens, the check of a passphrase, and the
// keyslot and token an enrolment adds or a removal takes away, never one
// without the other.
#ifndef ZM_LUKS_CRYPTENROLL_HEADER_H
#define ZM_LUKS_CRYPTENROLL_HEADER_H

#include "token_record.h"

#include <libcryptsetup.h>

#include <string>
#include <vector>

namespace zm::luks {

// The device's context, freed when it goes.
struct Header {
    crypt_device *cd = nullptr;
    Header() = default;
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;
    ~Header() {
        if (cd != nullptr) crypt_free(cd);
    }
};

// Loads the LUKS2 header of path. nullptr, or why not.
const char *load_header(const char *path, Header &header);

struct Enrolled {
    int token;
    TokenRecord record;
};

// The header's zemro tokens that the plug-in could use, by token id; one
// it could not is left out with a line on standard error.
std::vector<Enrolled> enrolled_tokens(crypt_device *cd, const char *program);

// The keyslot passphrase opens (checked only, nothing activated), or a
// negative errno. keyslot may be CRYPT_ANY_SLOT.
int check_passphrase(crypt_device *cd, int keyslot, const char *passphrase, size_t size);

// Whether keyslot is the header's last active one.
bool last_keyslot(crypt_device *cd, int keyslot);

// Why the token JSON of record would not be read back as it is (a label
// that is not printable UTF-8, say), or nullptr.
const char *record_fault(const TokenRecord &record);

// Adds a keyslot that derived opens, with the key derivation of the
// keyslot that unlock opens (unlock_keyslot), and the token JSON of
// record naming it. Returns the token id, or a negative errno with the
// header as it was and *why set.
int add_enrolment(crypt_device *cd, TokenRecord &record, int unlock_keyslot, const char *unlock,
                  size_t unlock_size, const char *derived, size_t derived_size, const char **why);

// Takes away the token and its keyslot: 0, or a negative errno with *why
// set (the token put back when the keyslot could not go).
int remove_enrolment(crypt_device *cd, const Enrolled &enrolled, const char **why);

}  // namespace zm::luks

#endif
