// Several tokens: the list of those present, and the open by serial number.
// Both walk the families as zm_open_key counts them and ask each token
// through the backend's visit, so that a device is listed once however the
// backend enumerates it.
#include "zm_internal.h"

#include <array>
#include <cstring>

namespace {

// The index of zm_open_key that reaches the n-th token of a family: the
// second family is searched only when the first has no n-th token.
int open_index(int family, int nth, int first_family_count) {
    if (family == ZM_FAMILY_PRIMARY) return nth;
    return nth >= first_family_count ? nth : -1;
}

// What one token says, opened without waiting for another holder.
void ask(zm_usb_found *found, zm_key_info *info) {
    int why = ZM_KEY_NO_ANSWER;
    zm_key *key = _zmusb_open_found(found, 0, &why);
    info->state = why;
    if (key == nullptr) return;
    zm_status status;
    if (zm_get_status(key, &status)) {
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
    zm_close_key(key);
}

struct listing {
    zm_key_info *keys;
    unsigned int capacity;
    unsigned int count;
    int family;
    int in_family;           // tokens of the family seen so far
    int first_family_count;  // tokens of the first family
};

void list_one(void *context, zm_usb_found *found) {
    auto *l = static_cast<listing *>(context);
    const int nth = l->in_family++;
    if (l->count++ >= l->capacity) return;
    zm_key_info &info = l->keys[l->count - 1];
    info = zm_key_info{};
    info.family = l->family;
    info.vendor_id = found->vendor_id;
    info.product_id = found->product_id;
    info.index = open_index(l->family, nth, l->first_family_count);
    std::memcpy(info.location, found->location, sizeof info.location);
    ask(found, &info);
}

// The tokens that could not be asked at first, by where they are: a later
// walk asks them again.
constexpr size_t kMostDevices = 128;  // a USB bus holds at most 127
struct places {
    std::array<std::array<char, ZM_LOCATION_SIZE>, kMostDevices> at;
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
    pass walk;
    zm_key *match;
    int matches;
    places busy;
    places refused;
    bool still_busy;
};

void search_one(void *context, zm_usb_found *found) {
    auto *s = static_cast<search *>(context);
    if (s->matches > 1) return;
    if (s->walk == pass::busy_ones && !s->busy.has(found->location)) return;
    if (s->walk == pass::refused_ones && !s->refused.has(found->location)) return;
    const unsigned int wait_ms = s->walk == pass::busy_ones ? ZM_BUSY_WAIT_MS : 0;
    int why = ZM_KEY_NO_ANSWER;
    zm_key *key = _zmusb_open_found(found, wait_ms, &why);
    if (key == nullptr) {
        if (s->walk != pass::every_token) {
            s->still_busy = s->still_busy || why == ZM_KEY_BUSY;
            return;
        }
        if (why == ZM_KEY_BUSY) s->busy.add(found->location);
        if (why == ZM_KEY_NO_ACCESS) s->refused.add(found->location);
        return;
    }
    zm_status status;
    uint32_t serial = 0;
    if (!zm_get_status(key, &status) || !zm_get_serial(key, 1, 0, &serial) ||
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
    for (const zm_family &f : kFamilies) {
        if (_zmusb_each_device(f.vendor_id, f.product_ids, f.count, search_one, s)) continue;
        if (s->match != nullptr) _zmusb_discard_device(s->match);
        s->match = nullptr;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// see zemro.h
int zm_list_keys(zm_key_info *keys, unsigned int capacity, unsigned int *count) {
    const int entry_errno = zm_errno;
    listing l{keys, keys != nullptr ? capacity : 0, 0, 0, 0, 0};
    for (const zm_family &f : kFamilies) {
        l.family = f.family;
        l.in_family = 0;
        if (!_zmusb_each_device(f.vendor_id, f.product_ids, f.count, list_one, &l)) return 0;
        if (f.family == ZM_FAMILY_PRIMARY) l.first_family_count = l.in_family;
    }
    *count = l.count;
    // The tokens' own failures are told by their states.
    zm_errno = entry_errno;
    return 1;
}

// see zemro.h
zm_key *zm_open_key_by_serial(unsigned int serial) {
    const int entry_errno = zm_errno;
    search s{serial, pass::every_token, nullptr, 0, {}, {}, false};
    if (!walk_families(&s, pass::every_token)) return nullptr;
    // Only when no token that answered has the serial is a held one waited
    // for, and a refused one's failure told.
    if (s.matches == 0 && s.busy.count > 0 && !walk_families(&s, pass::busy_ones))
        return nullptr;
    if (s.matches == 0 && !s.still_busy && s.refused.count > 0) {
        // Unless the token opens now, its refusal's code and text stay.
        if (!walk_families(&s, pass::refused_ones) || s.matches == 0) return nullptr;
    }
    if (s.matches > 1) {
        zm_errno = ZM_ERR_MORE_THAN_ONE;
        return nullptr;
    }
    if (s.match != nullptr) {
        zm_errno = entry_errno;
        return s.match;
    }
    if (s.still_busy) {
        _zmusb_refuse(ZM_USB_IN_USE);
        return nullptr;
    }
    zm_errno = ZM_ERR_NO_KEY;
    return nullptr;
}

}  // extern "C"
