#pragma once
// Where the trace lines go, and the rule for when they cannot.
//
// Standard output: each line goes into stdout's buffer as it is made, so that it stands
// between the log lines in the order of events; the polling loop's flush writes both. It
// shares the log's fate: it blocks when the log blocks.
//
// A file: lines gather in a buffer of our own and leave with one write() per cycle, before
// the simulator waits, so that `tail -f` shows them at once. The file is opened
// non-blocking for appending; the first write that fails or does not go out whole (a full
// disk, a pipe that would block) prints one warning on standard error and ends the trace,
// so that tracing never stops or slows the serving.
//
// A sink: each line is handed to it as it is made, and it is told when a cycle ends.

#include <cstddef>
#include <string_view>

#include "app/trace/TraceSink.h"

class TraceOutput {
  public:
    TraceOutput() = default;
    TraceOutput(const TraceOutput&) = delete;
    TraceOutput& operator=(const TraceOutput&) = delete;
    ~TraceOutput();

    // fileName null: standard output. Returns 0, or the errno of a failed open.
    int open(const char* fileName);
    // The lines go to sink, which must outlive the output.
    void openSink(TraceSink& sink);
    [[nodiscard]] bool isActive() const { return active; }

    void append(std::string_view line);
    // Before a wait: writes what has gathered (a file), or flushes standard output when a
    // line went into it since the last cycle ended.
    void flush();
    // The end of a cycle: a file's lines are written; standard output is left to the
    // polling loop, which flushes it after its dot.
    void endCycle();

  private:
    static constexpr std::size_t CAPACITY = 65536;

    void fail(int error);

    const char* fileName = nullptr;
    TraceSink* sink = nullptr;
    int fd = -1;
    bool active = false;
    // Standard output: lines appended since the last flush.
    bool stdoutPending = false;
    char buffer[CAPACITY] = {};
    std::size_t length = 0;
};
