#pragma once
// The frame trace under the fuzz drivers: each event a driver reports goes through both
// formats of the trace at once, text and JSON, each written to a file of its own in memory
// (memfd) that the driver reads back at the end of an input. Checked for every line:
//  - text: one line of printable ASCII, starting with the time of day to the microsecond;
//  - JSON: one object per line in JSON's grammar, starting with "time", with an "event",
//    no key twice in one object and nothing but printable ASCII (so never invalid UTF-8);
//  - neither format loses, splits or adds a line: one line per event reported.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "app/SimulatorConfig.h"
#include "app/trace/FrameTrace.h"
#include "engine/FrameObserver.h"
#include "fuzz/FuzzSupport.h"

// The checks below are the driver's, not code under test: left out of the coverage that
// steers the fuzzer, and spared its comparison hooks, which would cost more than the trace.
#define FUZZ_NOT_STEERING __attribute__((no_sanitize("coverage")))

// A small JSON checker, strict where the trace promises more than JSON asks: printable
// ASCII only, and keys unique within their object. Returns null, or what is wrong.
class FuzzJsonCheck {
  public:
    FUZZ_NOT_STEERING
    static const char* line(std::string_view text) {
        FuzzJsonCheck check(text);
        if (text.substr(0, 9) != R"({"time":")") return "does not start with the time";
        const char* problem = check.value(0);
        if (problem == nullptr && check.at != check.end) problem = "text after the object";
        if (problem == nullptr && !check.sawEvent) problem = "no event";
        return problem;
    }

  private:
    explicit FuzzJsonCheck(std::string_view text)
        : at(text.data()), end(text.data() + text.size()) {}

    static constexpr int MAX_DEPTH = 8;
    // The counters line has a key for each exception code seen.
    static constexpr std::size_t MAX_KEYS = 300;

    [[nodiscard]] FUZZ_NOT_STEERING bool peek(char c) const { return at != end && *at == c; }

    FUZZ_NOT_STEERING
    const char* value(int depth) {
        if (depth > MAX_DEPTH) return "nested too deep";
        if (at == end) return "value missing";
        switch (*at) {
            case '{':
                return members(depth, '}');
            case '[':
                return members(depth, ']');
            case '"':
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    // An object's members, keyed, or an array's elements, up to the closing bracket.
    FUZZ_NOT_STEERING
    const char* members(int depth, char closing) {
        ++at;
        std::string_view keys[MAX_KEYS];
        std::size_t count = 0;
        if (peek(closing)) {
            ++at;
            return nullptr;
        }
        for (;;) {
            if (closing == '}') {
                std::string_view key;
                if (!peek('"')) return "object key is not a string";
                if (const char* problem = string(&key)) return problem;
                for (std::size_t i = 0; i < count; ++i)
                    if (keys[i] == key) return "key twice in one object";
                if (count == MAX_KEYS) return "too many keys";
                keys[count++] = key;
                if (depth == 0 && key == "event") sawEvent = true;
                if (!peek(':')) return "':' missing after a key";
                ++at;
            }
            if (const char* problem = value(depth + 1)) return problem;
            if (peek(',')) {
                ++at;
                continue;
            }
            if (!peek(closing)) return "',' or closing bracket missing";
            ++at;
            return nullptr;
        }
    }

    FUZZ_NOT_STEERING
    const char* string(std::string_view* content) {
        const char* start = ++at;
        while (at != end && *at != '"') {
            const auto c = static_cast<unsigned char>(*at);
            if (c < 0x20 || c > 0x7E) return "control or non-ASCII byte in a string";
            if (c != '\\') {
                ++at;
                continue;
            }
            if (++at == end) return "escape cut off";
            const char escaped = *at++;
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i, ++at)
                    if (at == end || std::isxdigit(static_cast<unsigned char>(*at)) == 0)
                        return "bad \\u escape";
            } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
                return "unknown escape";
            }
        }
        if (at == end) return "string not closed";
        if (content != nullptr)
            *content = std::string_view(start, static_cast<std::size_t>(at - start));
        ++at;
        return nullptr;
    }

    FUZZ_NOT_STEERING
    const char* literal(std::string_view word) {
        if (std::string_view(at, static_cast<std::size_t>(end - at)).substr(0, word.size()) != word)
            return "unknown literal";
        at += word.size();
        return nullptr;
    }

    FUZZ_NOT_STEERING
    bool digits() {
        const char* start = at;
        while (at != end && *at >= '0' && *at <= '9') ++at;
        return at != start;
    }

    FUZZ_NOT_STEERING
    const char* number() {
        if (peek('-')) ++at;
        if (peek('0')) {
            ++at;
        } else if (!digits()) {
            return "not a value";
        }
        if (peek('.')) {
            ++at;
            if (!digits()) return "no digits after '.'";
        }
        if (peek('e') || peek('E')) {
            ++at;
            if (peek('+') || peek('-')) ++at;
            if (!digits()) return "no exponent digits";
        }
        return nullptr;
    }

    const char* at;
    const char* end;
    bool sawEvent = false;
};

// A text line: "HH:MM:SS.uuuuuu " and then printable ASCII only. Returns null, or what is
// wrong.
FUZZ_NOT_STEERING inline const char* fuzzTextLineProblem(std::string_view text) {
    static constexpr std::string_view STAMP = "00:00:00.000000 ";
    if (text.size() <= STAMP.size()) return "shorter than its time stamp";
    for (std::size_t i = 0; i < STAMP.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (STAMP[i] == '0' ? !digit : text[i] != STAMP[i]) return "no time stamp";
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return "control or non-ASCII byte";
    }
    return nullptr;
}

// A file in memory that a trace writes to by its /proc/self/fd name.
class FuzzMemoryFile {
  public:
    explicit FuzzMemoryFile(const char* name) {
        fd = memfd_create(name, MFD_CLOEXEC);
        fuzzCheck(fd != -1, "memfd_create");
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    FuzzMemoryFile(const FuzzMemoryFile&) = delete;
    FuzzMemoryFile& operator=(const FuzzMemoryFile&) = delete;
    ~FuzzMemoryFile() { ::close(fd); }

    [[nodiscard]] const char* name() const { return path; }

    // Everything written so far; the file is empty again afterwards.
    FUZZ_NOT_STEERING
    std::string_view take() {
        const off_t size = lseek(fd, 0, SEEK_END);
        fuzzCheck(size >= 0, "memory file size");
        contents.resize(static_cast<std::size_t>(size));
        fuzzCheck(pread(fd, contents.data(), contents.size(), 0) == size, "memory file read back");
        fuzzCheck(ftruncate(fd, 0) == 0, "memory file emptied");
        return {contents.data(), contents.size()};
    }

  private:
    int fd = -1;
    char path[32] = {};
    std::vector<char> contents;
};

inline SimulatorConfig fuzzTraceConfig(SimulatorProtocol protocol, const char* fileName, bool json,
                                       std::int64_t idleTimeoutMs) {
    SimulatorConfig config;
    config.protocol = protocol;
    config.connectionTimeoutMs = idleTimeoutMs;
    config.trace.enabled = true;
    config.trace.fileName = fileName;
    config.trace.json = json;
    return config;
}

// The trace in one format, written to a memory file, counting the lines its events should
// write. A FrameTrace itself, so that whatever it watches reaches it unchanged.
class FuzzTracedFormat : private FuzzMemoryFile, public FrameTrace {
  public:
    FuzzTracedFormat(SimulatorProtocol protocol, bool json, const char* unitsServed,
                     std::int64_t idleTimeoutMs = SimulatorConfig().connectionTimeoutMs)
        : FuzzMemoryFile(json ? "trace.json" : "trace.txt"),
          FrameTrace(fuzzTraceConfig(protocol, name(), json, idleTimeoutMs), unitsServed),
          asJson(json) {
        fuzzCheck(open() == 0, "trace file did not open");
    }

    // A line that the driver asked for itself (the counters).
    void expectLine() { ++expected; }

    // Every line written since the last check passes its format's check, and there is one
    // per event.
    FUZZ_NOT_STEERING
    void check() {
        FrameTrace::endCycle();
        std::string_view rest = take();
        std::size_t lines = 0;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            fuzzCheck(end != std::string_view::npos, "trace line without its line end");
            const std::string_view text = rest.substr(0, end);
            const char* problem = asJson ? FuzzJsonCheck::line(text) : fuzzTextLineProblem(text);
            if (problem != nullptr) {
                std::fprintf(stderr, "%s trace line: %s\n%.*s\n", asJson ? "JSON" : "text", problem,
                             static_cast<int>(text.size()), text.data());
                fuzzCheck(false, "trace line malformed");
            }
            ++lines;
            rest.remove_prefix(end + 1);
        }
        if (lines != expected) {
            std::fprintf(stderr, "%s trace: %zu lines for %zu events\n", asJson ? "JSON" : "text",
                         lines, expected);
            fuzzCheck(false, "trace lines lost or added");
        }
        expected = 0;
    }

    void frameReceived(const FrameEndpoint& from, const std::uint8_t frame[],
                       std::size_t length) override {
        ++expected;
        FrameTrace::frameReceived(from, frame, length);
    }
    void frameDropped(const FrameEndpoint& from, DropReason reason, const std::uint8_t bytes[],
                      std::size_t length) override {
        ++expected;
        FrameTrace::frameDropped(from, reason, bytes, length);
    }
    void replySent(const FrameEndpoint& to, const std::uint8_t frame[], std::size_t length,
                   bool sent) override {
        ++expected;
        FrameTrace::replySent(to, frame, length, sent);
    }
    void connectionOpened(const FrameEndpoint& peer) override {
        ++expected;
        FrameTrace::connectionOpened(peer);
    }
    void connectionClosed(const FrameEndpoint& peer, CloseReason reason) override {
        ++expected;
        FrameTrace::connectionClosed(peer, reason);
    }
    void connectionsFull() override {
        ++expected;
        FrameTrace::connectionsFull();
    }
    void faultInjected(const FrameEndpoint& from, const FaultAction& action) override {
        ++expected;
        FrameTrace::faultInjected(from, action);
    }
    void replyHeld(const FrameEndpoint& to, std::uint32_t delayMs) override {
        ++expected;
        FrameTrace::replyHeld(to, delayMs);
    }
    void datagramsLost(std::uint32_t count) override {
        ++expected;
        FrameTrace::datagramsLost(count);
    }
    void upstreamRequestSent(std::uint64_t ticket, const std::uint8_t wire[],
                             std::size_t length) override {
        ++expected;
        FrameTrace::upstreamRequestSent(ticket, wire, length);
    }
    void upstreamReplyReceived(std::uint64_t ticket, const std::uint8_t wire[], std::size_t length,
                               std::uint64_t latencyUs) override {
        ++expected;
        FrameTrace::upstreamReplyReceived(ticket, wire, length, latencyUs);
    }
    void upstreamReplyRefused(ReplyRefusal reason, const std::uint8_t wire[],
                              std::size_t length) override {
        ++expected;
        FrameTrace::upstreamReplyRefused(reason, wire, length);
    }
    void upstreamTimeout(std::uint64_t ticket) override {
        ++expected;
        FrameTrace::upstreamTimeout(ticket);
    }
    void upstreamLink(UpstreamLinkEvent event) override {
        ++expected;
        FrameTrace::upstreamLink(event);
    }

  private:
    const bool asJson;
    std::size_t expected = 0;
};

// The trace in both formats for one server; each input picks one by a bit of its own, so
// that a finding replays alone. endCycle() goes after each served cycle, as the program
// has it, and check() at the end of the input.
class FuzzTrace {
  public:
    FuzzTrace(SimulatorProtocol protocol, const char* unitsServed)
        : text(protocol, false, unitsServed), json(protocol, true, unitsServed) {}

    FuzzTracedFormat& format(bool asJson) { return asJson ? json : text; }

  private:
    FuzzTracedFormat text;
    FuzzTracedFormat json;
};

// A TCP connection's end as the stream slaves report it: a peer on 127.0.0.1 in one of the
// 32 connection slots, both chosen by the driver.
class FuzzStreamPeer {
  public:
    FuzzStreamPeer(std::uint16_t port, int slot) {
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        endpoint.peer = reinterpret_cast<const sockaddr*>(&address);
        endpoint.slot = slot;
    }
    FuzzStreamPeer(const FuzzStreamPeer&) = delete;
    FuzzStreamPeer& operator=(const FuzzStreamPeer&) = delete;

    const FrameEndpoint& at() const { return endpoint; }

  private:
    sockaddr_in address{};
    FrameEndpoint endpoint;
};
