// The cryptsetup token plug-in's entry points (libcryptsetup-token-zemro.so):
// a LUKS2 token of type "zemro" unlocks its keyslot with the answer of an
// enrolled token to the challenge the header keeps (derive.h says how the
// passphrase comes from it). Only these six names are exported
// (plugin.map), and none of them waits beyond one exchange with the token
// and its touch: cryptsetup and systemd do the waiting for a token that is
// not there, which they are told by -EAGAIN.
//
// Results of the opens:
//   0          the passphrase, in a buffer for cryptsetup_token_buffer_free
//   -EINVAL    the token's JSON is not one this plug-in can use
//   -EAGAIN    the enrolled token is not plugged in, the USB stack could not
//              be started, or another program holds the token: as for one
//              not there, since a held token is free again in a moment and
//              any other errno would end cryptsetup's walk of the tokens,
//              where a backup token or the passphrase may follow
//   -ENOANO    the record mixes in a PIN and none was given
//   -EACCES    the token's device node refuses this user
//   -ETIMEDOUT the token asked for a touch that did not come in time
//   -EINTR     a cancel of the library (in this thread's scope) ended a wait
//   -ENOMEM    no memory
//   -EIO       any other failure of the token or its exchange
// A wrong PIN is not seen here: the passphrase then opens no keyslot and
// cryptsetup answers -EPERM.
#include "derive.h"
#include "token_record.h"

#include "zemro.h"

#include <libcryptsetup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zm::luks {
namespace {

// How long a token that asks for a touch is given for it, once asked.
constexpr unsigned int kTouchWaitMs = 30000;

int open_error(int code) {
    switch (code) {
    case ZM_ERR_NO_KEY: return -EAGAIN;
    case ZM_ERR_NO_MEMORY: return -ENOMEM;
    case ZM_ERR_CANCELLED: return -EINTR;
    case ZM_ERR_USB: {
        zm_key_info info{};
        if (zm_open_failure(&info) != 1) return -EIO;
        if (info.state == ZM_KEY_BUSY) return -EAGAIN;
        return info.state == ZM_KEY_NO_ACCESS ? -EACCES : -EIO;
    }
    default: return -EIO;
    }
}

int exchange_error(int code) {
    switch (code) {
    case ZM_ERR_WOULD_BLOCK:
    case ZM_ERR_TIMEOUT: return -ETIMEDOUT;
    case ZM_ERR_NO_MEMORY: return -ENOMEM;
    case ZM_ERR_CANCELLED: return -EINTR;
    default: return -EIO;
    }
}

// The token's answer to the record's challenge, or a negative errno. A
// token that asks for a touch is first asked without a wait, so that one
// that needs none answers at once and the line below shows only when a
// touch is wanted.
int ask_token(crypt_device *cd, const TokenRecord &record, bool pin_given,
              uint8_t (&answer)[kAnswerSize]) {
    zm_key *key = zm_open_key_by_serial_wait(record.serial, 0);
    if (key == nullptr) {
        const int code = zm_errno;
        crypt_logf(cd, CRYPT_LOG_DEBUG, "zemro: token %u not opened: %s\n", record.serial,
                   zm_strerror(code));
        return open_error(code);
    }
    int result = 0;
    if (record.pin && !pin_given) {
        result = -ENOANO;
    } else {
        const uint8_t command = record.slot == 1 ? ZM_CMD_CHALLENGE20_1 : ZM_CMD_CHALLENGE20_2;
        uint8_t response[ZM_CHALLENGE20_MIN_SIZE] = {};
        int ok = zm_challenge_response_wait(key, command, 0, unsigned(record.challenge_size),
                                            record.challenge.data(), sizeof response, response);
        if (!ok && zm_errno == ZM_ERR_WOULD_BLOCK) {
            crypt_logf(cd, CRYPT_LOG_NORMAL, "touch the token with serial %u\n", record.serial);
            ok = zm_challenge_response_wait(key, command, kTouchWaitMs,
                                            unsigned(record.challenge_size),
                                            record.challenge.data(), sizeof response, response);
        }
        if (ok) {
            std::memcpy(answer, response, kAnswerSize);
        } else {
            const int code = zm_errno;
            crypt_logf(cd, CRYPT_LOG_DEBUG, "zemro: token %u did not answer: %s\n", record.serial,
                       zm_strerror(code));
            result = exchange_error(code);
        }
        explicit_bzero(response, sizeof response);
    }
    zm_close_key(key);
    return result;
}

int unlock(crypt_device *cd, int token, const char *pin, size_t pin_size, char **buffer,
           size_t *buffer_len) {
    const char *json = nullptr;
    const int got = crypt_token_json_get(cd, token, &json);
    if (got < 0) return got;
    TokenRecord record;
    if (const char *why = parse_token(json, std::strlen(json), record)) {
        crypt_logf(cd, CRYPT_LOG_DEBUG, "zemro: token %d refused: %s\n", token, why);
        return -EINVAL;
    }
    if (zm_init() != 1) {
        crypt_logf(cd, CRYPT_LOG_DEBUG, "zemro: no USB: %s\n", zm_usb_strerror());
        return -EAGAIN;
    }
    uint8_t answer[kAnswerSize] = {};
    int result = ask_token(cd, record, pin != nullptr, answer);
    zm_release();
    if (result == 0) {
        auto *passphrase = static_cast<char *>(std::malloc(kPassphraseSize + 1));
        char derived[kPassphraseSize + 1];
        if (passphrase == nullptr) {
            result = -ENOMEM;
        } else if (!derive_passphrase(record, answer, pin, pin_size, derived)) {
            std::free(passphrase);
            result = -EIO;
        } else {
            std::memcpy(passphrase, derived, sizeof derived);
            *buffer = passphrase;
            *buffer_len = kPassphraseSize;
        }
        explicit_bzero(derived, sizeof derived);
    }
    explicit_bzero(answer, sizeof answer);
    return result;
}

}  // namespace
}  // namespace zm::luks

#define ZM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

ZM_PLUGIN_EXPORT int cryptsetup_token_open_pin(crypt_device *cd, int token, const char *pin,
                                               size_t pin_size, char **buffer, size_t *buffer_len,
                                               void * /*usrptr*/) {
    return zm::luks::unlock(cd, token, pin, pin_size, buffer, buffer_len);
}

ZM_PLUGIN_EXPORT int cryptsetup_token_open(crypt_device *cd, int token, char **buffer,
                                           size_t *buffer_len, void * /*usrptr*/) {
    return zm::luks::unlock(cd, token, nullptr, 0, buffer, buffer_len);
}

ZM_PLUGIN_EXPORT void cryptsetup_token_buffer_free(void *buffer, size_t buffer_len) {
    if (buffer == nullptr) return;
    explicit_bzero(buffer, buffer_len);
    std::free(buffer);
}

ZM_PLUGIN_EXPORT int cryptsetup_token_validate(crypt_device *cd, const char *json) {
    zm::luks::TokenRecord record;
    const char *why = json ? zm::luks::parse_token(json, std::strlen(json), record) : "no JSON";
    if (why == nullptr) return 0;
    crypt_logf(cd, CRYPT_LOG_ERROR, "zemro token refused: %s\n", why);
    return -EINVAL;
}

ZM_PLUGIN_EXPORT void cryptsetup_token_dump(crypt_device *cd, const char *json) {
    zm::luks::TokenRecord record;
    if (const char *why =
            json ? zm::luks::parse_token(json, std::strlen(json), record) : "no JSON") {
        crypt_logf(cd, CRYPT_LOG_NORMAL, "\tnot usable: %s\n", why);
        return;
    }
    char lines[512];
    zm::luks::format_dump(record, lines, sizeof lines);
    crypt_log(cd, CRYPT_LOG_NORMAL, lines);
}

ZM_PLUGIN_EXPORT const char *cryptsetup_token_version(void) { return zm_library_version(); }
