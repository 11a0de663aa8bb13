// Several tokens: the list of those present, and the open by serial number.
// Both take the walk that zm_open_key takes (zm::token_walk), so that a
// token is listed with the index that opens it.
#include "zm_internal.h"

#include <array>
#include <cstring>

namespace {

// What one token says, opened without waiting for another holder: false
// when a cancel ended an exchange with it, which leaves its answer unknown.
bool ask(const zm::usb::entry &token, zm_key_info *info) {
    int why = ZM_KEY_NO_ANSWER;
    zm_key *key = zm::open_listed(token, zm::kNoWait, &why);
    info->state = why;
    if (key == nullptr) return true;  // an open that waits for nothing
    zm_status status;
    if (zm::idle_status(key, &status)) {
        info->state = ZM_KEY_READY;
        info->version_major = status.version_major;
        info->version_minor = status.version_minor;
        info->version_build = status.version_build;
        uint32_t serial = 0;
        if (zm_get_serial(key, 1, 0, &serial)) {
            info->has_serial = 1;
            info->serial = serial;
        }
    }
    // Either read failed unless the serial came, and so set zm_errno.
    const bool answered = info->has_serial == 1 || zm_errno != ZM_ERR_CANCELLED;
    zm_close_key(key);
    return answered;
}

// The tokens that could not be asked at first, by where they are: a later
// walk asks them again; a bus has no more devices than a list holds.
struct places {
    std::array<std::array<char, ZM_LOCATION_SIZE>, zm::usb::kMostDevices> at;
    size_t count = 0;
    void add(const char *location) {
        if (count < at.size() && location[0] != '\0')
            std::memcpy(at[count++].data(), location, ZM_LOCATION_SIZE);
    }
    bool has(const char *location) const {
        for (size_t i = 0; i < count; ++i)
            if (std::strcmp(at[i].data(), location) == 0) return true;
        return false;
    }
};

enum class pass { every_token, busy_ones, refused_ones };

struct search {
    unsigned int serial;
    zm::wait_limit limit;  // of the wait for a held token
    pass walk;
    zm_key *match;
    int matches;
    places busy;
    places refused;
    bool still_busy;
    const char *busy_text;  // the last held token's refusal: another program, or this one
};

void search_one(search *s, const zm::token_walk &tokens, size_t nth) {
    const zm::usb::entry &token = tokens.token(nth);
    if (s->matches > 1) return;
    if (s->walk == pass::busy_ones && !s->busy.has(token.location)) return;
    if (s->walk == pass::refused_ones && !s->refused.has(token.location)) return;
    if (zm::cancel_requested()) return;
    const zm::wait_limit limit = s->walk == pass::busy_ones ? s->limit : zm::kNoWait;
    int why = ZM_KEY_NO_ANSWER;
    zm_key *key = zm::open_listed(token, limit, &why);
    if (key == nullptr) {
        zm::open_failure::note(tokens.family(), token, tokens.index_of(nth), why);
        if (s->walk != pass::every_token) {
            if (why == ZM_KEY_BUSY) {
                s->still_busy = true;
                s->busy_text = zm_usb_strerror();
            }
            return;
        }
        if (why == ZM_KEY_BUSY) s->busy.add(token.location);
        if (why == ZM_KEY_NO_ACCESS) s->refused.add(token.location);
        return;
    }
    zm_status status;
    uint32_t serial = 0;
    if (!zm::idle_status(key, &status) || !zm_get_serial(key, 1, 0, &serial) ||
        serial != s->serial) {
        zm_close_key(key);
        return;
    }
    if (++s->matches == 1) {
        s->match = key;
        return;
    }
    zm_close_key(key);
    zm_close_key(s->match);
    s->match = nullptr;
}

// Walks both families for the search; false with zm_errno set, and no key
// kept, when a walk itself failed.
bool walk_families(search *s, pass walk) {
    s->walk = walk;
    zm::token_walk tokens(zm::token_walk::unreadable::usb_error);
    while (tokens.next_family())
        for (size_t nth = 0; nth < tokens.count(); ++nth) search_one(s, tokens, nth);
    if (!tokens.failed()) return true;
    if (s->match != nullptr) zm::discard_key(s->match);
    s->match = nullptr;
    return false;
}

}  // namespace

namespace zm {

zm_key *open_serial(unsigned int serial, const wait_limit &limit) {
    open_failure::forget();
    if (cancel_requested()) {
        zm::fail(ZM_ERR_CANCELLED);
        return nullptr;
    }
    const int entry_errno = zm_errno;
    search s{serial, limit, pass::every_token, nullptr, 0, {}, {}, false, nullptr};
    if (!walk_families(&s, pass::every_token)) return nullptr;
    // Only when no token that answered has the serial is a held one waited
    // for, and a refused one's failure told.
    if (s.matches == 0 && s.busy.count > 0 && !walk_families(&s, pass::busy_ones)) return nullptr;
    if (s.matches == 0 && !s.still_busy && s.refused.count > 0) {
        // Unless the token opens now, its refusal's code and text stay.
        if (!walk_families(&s, pass::refused_ones) || s.matches == 0) return nullptr;
    }
    if (s.match != nullptr) {
        zm_errno = entry_errno;
        open_failure::forget();
        return s.match;
    }
    if (s.matches > 1 || !s.still_busy) open_failure::forget();
    if (s.matches > 1) {
        zm_errno = ZM_ERR_MORE_THAN_ONE;
    } else if (cancel_requested()) {
        zm_errno = ZM_ERR_CANCELLED;
    } else if (s.still_busy) {
        keep_text(s.busy_text);
        zm_errno = ZM_ERR_USB;
    } else {
        zm_errno = ZM_ERR_NO_KEY;
    }
    return nullptr;
}

}  // namespace zm

extern "C" {

// see zemro.h
int zm_list_keys(zm_key_info *keys, unsigned int capacity, unsigned int *count) {
    const int entry_errno = zm_errno;
    if (keys == nullptr) capacity = 0;
    // Only the records filled ask a token anything, and may wait.
    if (capacity > 0 && zm::cancel_requested()) return zm::fail(ZM_ERR_CANCELLED);
    unsigned int found = 0;
    bool cancelled = false;
    zm::token_walk tokens(zm::token_walk::unreadable::usb_error);
    while (!cancelled && tokens.next_family()) {
        for (size_t nth = 0; nth < tokens.count() && !cancelled; ++nth) {
            if (found++ >= capacity) continue;
            const zm::usb::entry &token = tokens.token(nth);
            zm_key_info &info = keys[found - 1];
            info = zm_key_info{};
            info.family = tokens.family().family;
            info.vendor_id = token.vendor_id;
            info.product_id = token.product_id;
            info.index = tokens.index_of(nth);
            std::memcpy(info.location, token.location, sizeof info.location);
            cancelled = !ask(token, &info);
        }
    }
    if (tokens.failed()) return 0;
    // A list with a token's answer missing is no list.
    if (cancelled) return zm::fail(ZM_ERR_CANCELLED);
    *count = found;
    // The tokens' own failures are told by their states.
    zm_errno = entry_errno;
    return 1;
}

// see zemro.h
zm_key *zm_open_key_by_serial(unsigned int serial) {
    return zm::open_serial(serial, {ZM_BUSY_WAIT_MS, zm::kNoDeadline});
}

}  // extern "C"
