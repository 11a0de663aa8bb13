// SIGINT, SIGTERM and SIGHUP as a user's request to stop: the command
// ends what it waits for (the library's waits fail with ZM_ERR_CANCELLED),
// ends its exchange with the token and closes it, so that the token gets
// its driver back and its lock goes, then ends with 128 plus the signal's
// number, as a shell reports a program the signal ended.
#ifndef ZMINFO_STOP_SIGNALS_H
#define ZMINFO_STOP_SIGNALS_H

#include <sys/types.h>

#include <cstddef>

namespace zminfo {

// Installs the handlers; from then on a stop signal cancels the library's
// waits instead of ending the process.
void catch_stop_signals();
// status, or 128 + N when stop signal N came since catch_stop_signals.
int status_after_signals(int status);
// Whether a stop signal came.
bool stop_requested();

// read(2) that a stop signal ends, where one would otherwise wait on for
// its input: -1 with EINTR once a stop signal came (before the call too).
ssize_t read_unless_stopped(int fd, void *buffer, size_t size);

}  // namespace zminfo

#endif
