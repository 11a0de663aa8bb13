// The status record: allocation and field readers.
#include "zm_internal.h"

#include <cstdlib>

namespace {

zm_status st{};

// The readers share one shape: a null record is an error, not a zero field.
template <typename Field>
int read_field(const zm_status *status, Field field) {
    if (status == nullptr) {
        zm_errno = ZM_ERR_NO_STATUS;
        return 0;
    }
    return static_cast<int>(field(*status));
}

}  // namespace

extern "C" {

// see zemro.h
zm_status *zmds_alloc(void) {
    auto *status = static_cast<zm_status *>(std::malloc(sizeof(zm_status)));
    if (status == nullptr) zm_errno = ZM_ERR_NO_MEMORY;
    return status;
}

// see zemro.h
void zmds_free(zm_status *status) { std::free(status); }

// see zemro.h
zm_status *zmds_static(void) { return &st; }

// see zemro.h
int zmds_version_major(const zm_status *status) {
    return read_field(status, [](const zm_status &s) { return s.version_major; });
}

// see zemro.h
int zmds_version_minor(const zm_status *status) {
    return read_field(status, [](const zm_status &s) { return s.version_minor; });
}

// see zemro.h
int zmds_version_build(const zm_status *status) {
    return read_field(status, [](const zm_status &s) { return s.version_build; });
}

// see zemro.h
int zmds_pgm_seq(const zm_status *status) {
    return read_field(status, [](const zm_status &s) { return s.pgm_seq; });
}

// see zemro.h
int zmds_touch_level(const zm_status *status) {
    return read_field(status, [](const zm_status &s) { return s.touch_level; });
}

}  // extern "C"
