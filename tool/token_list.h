// zminfo's list of the tokens plugged in (--list) and the hint it gives
// when a token is there but this user may not open it.
#ifndef ZMINFO_TOKEN_LIST_H
#define ZMINFO_TOKEN_LIST_H

#include "zemro.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zminfo {

// The tokens present now, from zm_list_keys; false with zm_errno set when
// the library could not make the list.
bool list_tokens(std::vector<zm_key_info> &tokens);

// One line per token under a header line (none when header is false),
// columns aligned: family, ids, index, location, serial, version or why
// there is none.
std::string list_text(const std::vector<zm_key_info> &tokens, bool header);

// The same as an array of objects, every key in each (null when unknown).
nlohmann::ordered_json list_json(const std::vector<zm_key_info> &tokens);

// The line to add below a failed open's error when that open found a token
// whose device node this user may not open, else empty; program starts
// it. Asks no token anything: the failed open told where it was refused.
std::string access_hint(const char *program);

}  // namespace zminfo

#endif
