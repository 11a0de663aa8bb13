// The one walk over the tokens present (zm::token_walk in zm_internal.h):
// the families in the order of zm_open_key's index, each family's tokens
// as the backend lists them, and the index that counts them.
#include "zm_internal.h"

#include <iterator>

namespace zm {

namespace {

bool in_family(const zm_family &f, int product_id) {
    for (int i = 0; i < f.count; ++i)
        if (f.product_ids[i] == product_id) return true;
    return false;
}

// Keeps the family's own products of the vendor's devices, in order.
void keep_family(const zm_family &f, usb::device_list &list) {
    size_t kept = 0;
    for (size_t i = 0; i < list.count; ++i)
        if (in_family(f, list.entries[i].product_id)) list.entries[kept++] = list.entries[i];
    list.count = kept;
}

}  // namespace

token_walk::~token_walk() { give_back(); }

void token_walk::give_back() {
    if (held_) usb::free_list(&list_);
    held_ = false;
    list_.count = 0;
}

bool token_walk::next_family() {
    give_back();
    if (failed_ || family_ == std::size(kFamilies)) return false;
    // Without a start the stack has no state to list from.
    if (!usb_started()) {
        failed_ = true;
        refuse(ZM_USB_NOT_STARTED);
        return false;
    }
    const zm_family &f = kFamilies[family_++];
    const char *kept_before = zm_usb_strerror();
    const usb::listing listed = usb::list(f.vendor_id, &list_);
    if (listed == usb::listing::listed) {
        held_ = true;
        keep_family(f, list_);
    } else if (rule_ == unreadable::usb_error) {
        // A search of every token cannot say that none has the serial, or
        // list what it could not see.
        failed_ = true;
        fail(ZM_ERR_USB);
        return false;
    } else {
        // The open by index finds no token of this family. A list the stack
        // could not give at all is not explained by its result: the result
        // kept before stays.
        list_.count = 0;
        if (listed == usb::listing::no_list) keep_text(kept_before);
    }
    if (f.family == ZM_FAMILY_PRIMARY) first_count_ = list_.count;
    return true;
}

const usb::entry *token_walk::token_at(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= list_.count) return nullptr;
    return &list_.entries[static_cast<size_t>(index)];
}

int token_walk::index_of(size_t nth) const {
    if (family().family == ZM_FAMILY_PRIMARY || nth >= first_count_) return static_cast<int>(nth);
    return -1;
}

}  // namespace zm
