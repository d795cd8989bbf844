/*
 * Sends finished trace lines to one of three places chosen when the output is opened: a sink,
 * standard output or a file. For a file, append() gathers lines in buffer, and flush() or
 * endCycle() writes them with one write(). A failed or partial write calls fail(), which ends
 * tracing and closes the file. Until open() or openSink() sets active, append() and flush() do
 * nothing.
 */
#include "app/trace/TraceOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

TraceOutput::~TraceOutput() {
    if (fd != -1) {
        flush();
        ::close(fd);
    }
}

int TraceOutput::open(const char* name) {
    fileName = name;
    if (name != nullptr) {
        // O_NONBLOCK makes a full pipe or disk fail the write rather than stall the caller.
        fd = ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd == -1) return errno;
    }
    active = true;
    return 0;
}

void TraceOutput::openSink(TraceSink& lineSink) {
    sink = &lineSink;
    active = true;
}

void TraceOutput::append(std::string_view line) {
    if (!active) return;
    if (fd == -1) {
        if (sink != nullptr) {
            sink->line(line);
            return;
        }
        // Like the log lines: back to the start of the line the dots are on.
        std::fputc('\r', stdout);
        std::fwrite(line.data(), 1, line.size(), stdout);
        stdoutPending = true;
        return;
    }
    // A line that does not fit flushes the buffer first; if that flush fails, active is false and
    // the line is dropped.
    if (line.size() > CAPACITY - length) {
        flush();
        if (!active) return;
    }
    // Lines are far shorter than the buffer.
    std::memcpy(buffer + length, line.data(), line.size());
    length += line.size();
}

void TraceOutput::flush() {
    if (!active) return;
    if (fd == -1) {
        if (sink != nullptr) {
            sink->flush();
            return;
        }
        if (stdoutPending) std::fflush(stdout);
        stdoutPending = false;
        return;
    }
    if (length == 0) return;
    ssize_t written = 0;
    do {
        written = ::write(fd, buffer, length);
    } while (written < 0 && errno == EINTR);
    // Anything short of the whole buffer ends the trace; a partial write is reported as EAGAIN.
    if (written == static_cast<ssize_t>(length)) {
        length = 0;
        return;
    }
    fail(written < 0 ? errno : EAGAIN);
}

void TraceOutput::endCycle() {
    if (sink != nullptr) {
        sink->flush();
        return;
    }
    if (fd == -1) {
        stdoutPending = false;
        return;
    }
    flush();
}

void TraceOutput::fail(int error) {
    active = false;
    length = 0;
    const char* reason = error == EAGAIN ? "it would block" : std::strerror(error);
    std::fprintf(stderr, "\nTrace file %s: %s! Tracing stopped.\n", fileName, reason);
    std::fflush(stderr);
    ::close(fd);
    fd = -1;
}
