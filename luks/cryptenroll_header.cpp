// The LUKS2 header's tokens and keyslots (cryptenroll_header.h).
#include "cryptenroll_header.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zm::luks {
namespace {

// LUKS2 has 32 token ids.
constexpr int kMaxTokens = 32;

// The new keyslot costs an attacker what the unlocking one does: its key
// derivation and parameters, taken as they are (no benchmark).
int copy_kdf(crypt_device *cd, int keyslot) {
    crypt_pbkdf_type pbkdf{};
    // crypt_set_pbkdf_type changes the context, not a keyslot: the settings apply to keyslots
    // added afterwards through cd. So this has to run before the keyslot is added.
    const int got = crypt_keyslot_get_pbkdf(cd, keyslot, &pbkdf);
    if (got < 0) return got;
    // With the flag set and no target time, libcryptsetup takes the iterations and memory as given
    // instead of measuring this machine.
    pbkdf.flags |= CRYPT_PBKDF_NO_BENCHMARK;
    pbkdf.time_ms = 0;
    return crypt_set_pbkdf_type(cd, &pbkdf);
}

// The record's JSON, written and read back as the plug-in reads it.
const char *round_trip(const TokenRecord &record, std::string &json) {
    // Null means the record can be written and parsed again; json then holds the text to store.
    // Otherwise the result says why.
    TokenRecord back;
    if (!write_token(record, json)) return "the token's JSON could not be written";
    return parse_token(json.data(), json.size(), back);
}

}  // namespace

const char *load_header(const char *path, Header &header) {
    if (crypt_init(&header.cd, path) < 0) {
        header.cd = nullptr;
        return "cannot be opened";
    }
    if (crypt_load(header.cd, CRYPT_LUKS2, nullptr) < 0) return "has no LUKS2 header";
    return nullptr;
}

// Goes through the ids from 0 to 31. Unused ids and other programs' tokens are passed over
// silently; one of our type that cannot be parsed is named on stderr and skipped, so it does not
// hide the rest.
std::vector<Enrolled> enrolled_tokens(crypt_device *cd, const char *program) {
    std::vector<Enrolled> found;
    for (int token = 0; token < kMaxTokens; ++token) {
        const char *type = nullptr;
        const crypt_token_info info = crypt_token_status(cd, token, &type);
        if (info == CRYPT_TOKEN_INACTIVE || info == CRYPT_TOKEN_INVALID || type == nullptr ||
            std::strcmp(type, kTokenType) != 0)
            continue;
        const char *json = nullptr;
        if (crypt_token_json_get(cd, token, &json) < 0) continue;
        Enrolled enrolled{token, {}};
        if (const char *why = parse_token(json, std::strlen(json), enrolled.record)) {
            std::fprintf(stderr, "%s: token %d left out: %s\n", program, token, why);
            continue;
        }
        found.push_back(enrolled);
    }
    return found;
}

// With a null device name nothing is mapped; the passphrase is only checked. Gives the number of
// the keyslot it opened, which may be 0, or a negative errno.
int check_passphrase(crypt_device *cd, int keyslot, const char *passphrase, size_t size) {
    return crypt_activate_by_passphrase(cd, nullptr, keyslot, passphrase, size, 0);
}

bool last_keyslot(crypt_device *cd, int keyslot) {
    return crypt_keyslot_status(cd, keyslot) == CRYPT_SLOT_ACTIVE_LAST;
}

const char *record_fault(const TokenRecord &record) {
    std::string json;
    return round_trip(record, json);
}

// Returns the new token's id, or a negative errno with *why set. record.keyslot is filled in here,
// since its number is known only once the keyslot exists.
int add_enrolment(crypt_device *cd, TokenRecord &record, int unlock_keyslot, const char *unlock,
                  size_t unlock_size, const char *derived, size_t derived_size, const char **why) {
    if (const int set = copy_kdf(cd, unlock_keyslot); set < 0) {
        *why = "the unlocking keyslot's key derivation could not be read";
        return set;
    }
    const int keyslot = crypt_keyslot_add_by_passphrase(cd, CRYPT_ANY_SLOT, unlock, unlock_size,
                                                        derived, derived_size);
    if (keyslot < 0) {
        *why = "no keyslot could be added";
        return keyslot;
    }
    record.keyslot = keyslot;
    std::string json;
    // Stands as the result when the keyslot number or the JSON is refused before
    // crypt_token_json_set is called, so the clean-up below runs for that case too.
    int token = -EINVAL;
    if (keyslot > kMaxKeyslot || round_trip(record, json) != nullptr) {
        *why = "the token's JSON could not be written";
    } else if ((token = crypt_token_json_set(cd, CRYPT_ANY_TOKEN, json.c_str())) < 0) {
        *why = "the token could not be added";
    }
    // The header never keeps a keyslot without its token.
    if (token < 0) crypt_keyslot_destroy(cd, keyslot);
    return token;
}

int remove_enrolment(crypt_device *cd, const Enrolled &enrolled, const char **why) {
    const char *json = nullptr;
    int result = crypt_token_json_get(cd, enrolled.token, &json);
    // A copy, made before the token is removed: the pointer leads into libcryptsetup's own data,
    // which the removal changes.
    const std::string kept = result >= 0 ? json : "";
    if (result >= 0) result = crypt_token_json_set(cd, enrolled.token, nullptr);
    if (result < 0) {
        *why = "the token could not be removed";
        return result;
    }
    // The token goes first and the keyslot second, so that a failure here can be undone by writing
    // the kept JSON back under the same id. A destroyed keyslot could not be restored.
    result = crypt_keyslot_destroy(cd, enrolled.record.keyslot);
    if (result < 0) {
        *why = "the token's keyslot could not be removed (the token was put back)";
        crypt_token_json_set(cd, enrolled.token, kept.c_str());
    }
    return result < 0 ? result : 0;
}

}  // namespace zm::luks
