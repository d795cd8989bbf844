/*
 * Composes one access-log line per call: the constructor writes the slave prefix once, each public
 * method rewinds to it, appends pieces, and finish adds the newline and hands the line to stdout's
 * buffer.
 */
#include "table/AccessLog.h"

#include <cstdio>

AccessLog::AccessLog(int slaveAddress) {
    const int n = std::snprintf(line, CAPACITY, "\rSlave %3d: ", slaveAddress);
    // A failed snprintf returns a negative count, which leaves an empty prefix.
    prefixLength = n > 0 ? static_cast<std::size_t>(n) : 0;
}

void AccessLog::finish() {
    // text and number stop at CAPACITY - 1, so one byte always remains for this newline.
    line[length++] = '\n';
    // One thread: the stream needs no lock.
    fwrite_unlocked(line, 1, length, stdout);
}

void AccessLog::range(std::string_view name, int startRef, int refCnt) {
    begin();
    text(name);
    text(" from ");
    number(startRef);
    text(", ");
    number(refCnt);
    text(" references");
    finish();
}

void AccessLog::fileRange(std::string_view name, int refType, int fileNo, int recordNo,
                          int refCnt) {
    begin();
    text(name);
    text(" type ");
    number(refType);
    text(", file ");
    number(fileNo);
    text(" from ");
    number(recordNo);
    text(", ");
    number(refCnt);
    text(" references");
    finish();
}

void AccessLog::event(const char* name, const char* detail) {
    begin();
    text(name);
    if (detail != nullptr) {
        text(" ");
        text(detail);
    }
    finish();
}
