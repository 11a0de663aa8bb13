// zminfo's usage text and version line as its tests expect them, written
// out apart from the tool's own copies so that a change to either shows.
#ifndef EXPECTED_USAGE_H
#define EXPECTED_USAGE_H

#include <string>

inline const std::string kVersionLine = "1.20.0\n";

inline const std::string kUsage =
    "Usage: zminfo [options]\n\nOptions :\n\n"
    "\t-s        Get serial in decimal from Quastel\n"
    "\t-m        Get serial in modhex from Quastel\n"
    "\t-nkey     Read from nth key found\n"
    "\t-H        Get serial in hex from Quastel\n"
    "\t-v        Get version from Quastel\n"
    "\t-t        Get touchlevel from Quastel\n"
    "\t-1        Check if slot 1 is programmed\n"
    "\t-2        Check if slot 2 is programmed\n"
    "\t-p        Get programming sequence from Quastel\n"
    "\t-i        Get vendor id of Quastel\n"
    "\t-I        Get product id of Quastel\n"
    "\t-a        Get all information above\n"
    "\t-c        Get capabilities from Quastel\n\n"
    "\t-q        Only output information from Quastel\n\n"
    "\t-V        Get the tool version\n"
    "\t-h        help (this text)\n\n\n";

// What --help writes after the usage text.
inline const std::string kLongUsage =
    "Long options :\n\n"
    "\t--list             List the tokens plugged in, one line each\n"
    "\t--serial-number=N  Read from the key with serial number N (not with -n)\n"
    "\t--wait=SECONDS     Wait up to SECONDS for the key to be plugged in and free\n"
    "\t--json             Print the facts, or the list, as JSON\n"
    "\t--help             help (this text)\n\n";

#endif
