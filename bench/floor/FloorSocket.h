#pragma once
// Set-up and output shared by both floor servers.

#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// A non-blocking socket of `type` bound to 127.0.0.1:port (SO_REUSEADDR for streams);
// -1 after printing the reason.
int openBoundSocket(int type, std::uint16_t port);

// A stream socket of openBoundSocket listening with this backlog; -1 after printing why.
int openListener(std::uint16_t port, int backlog);

// One write(2) of the whole text to standard output, as kelvro writes its log: a short or
// failed write is not retried (standard output goes to /dev/null or a pipe here).
void writeLog(const void* text, std::size_t length);

// From now on writeLog writes nothing (option -q).
void silenceLog();

// One select() for input on the descriptors of `readable` below `limit`, bounded by
// kelvro's default master time-out (3 s); a wait that sees nothing prints the dot kelvro
// prints then. Returns the count of ready descriptors, 0 after a time-out or an interrupted
// wait, -1 after printing why select failed.
int waitReadable(fd_set& readable, int limit);
