// The secrets zmcryptenroll reads: the unlock passphrase (a key file's
// bytes, typed on the terminal without echo, or one line of standard input
// that is no terminal) and the PIN. Each lives in a Secret, wiped when it
// goes. A line ends at its newline, which is read byte by byte so that a
// second line stays for the next read: the one test on the secret's bytes
// is that for the newline, as any reader of a typed line makes.
#ifndef ZM_LUKS_CRYPTENROLL_SECRET_H
#define ZM_LUKS_CRYPTENROLL_SECRET_H

#include "wiped.h"

#include <cstddef>

namespace zm::luks {

// Far above any typed passphrase, and the size of a usual key file.
inline constexpr size_t kMaxSecretSize = 8192;

struct Secret {
    // One byte more than is taken, to tell a file of the most from a longer one.
    zminfo::WipedBytes<kMaxSecretSize + 1> bytes;
    size_t size = 0;
    const char *text() const { return reinterpret_cast<const char *>(bytes.data()); }
};

// Reads the whole of path. nullptr, or why not.
const char *read_key_file(const char *path, Secret &secret);

// Whether standard input is a terminal, where prompts are answered.
bool input_is_terminal();

// One line: typed after prompt (on standard error) with the echo off when
// standard input is a terminal, else read from standard input. nullptr, or
// why not (the end of the input before a line, a line too long).
const char *read_line(const char *prompt, Secret &secret);

// Whether a and b hold the same bytes, in a time that does not depend on
// where they differ.
bool same_secret(const Secret &a, const Secret &b);

}  // namespace zm::luks

#endif
