#pragma once
// Somewhere other than a file or standard output for trace lines to go (the event stream of
// the HTTP server). Called on the service thread: a sink must not block it.

#include <string_view>

class TraceSink {
  public:
    virtual ~TraceSink() = default;
    // One line, with its line end.
    virtual void line(std::string_view text) = 0;
    // The cycle ends or the server is about to wait: the lines so far may be handed on.
    virtual void flush() = 0;
};
