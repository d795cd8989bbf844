/*
 * Builds each trace line in the fixed buffer. begin() resets the state and writes the time. Each
 * item method writes its key through key() and separator(), then its value through raw(),
 * rawChar(), decimal() or quoted(). finish() closes any open string and groups and adds the line
 * end. Every write stops at CAPACITY - RESERVE, so an item that does not fit is cut rather than
 * overflowing, and the reserved bytes are what finish() writes into. The fields first, depth and
 * inString carry the position within the line from one call to the next.
 */
#include "app/trace/TraceLine.h"

#include <charconv>
#include <cstring>
#include <ctime>

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// A key that a text line can show bare: it cannot be taken for a separator, '=' or a quote.
bool isPlainWord(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

// Resets the per-line state, so the previous line's text is overwritten from the start.
void TraceLine::begin() {
    length = 0;
    first = true;
    depth = 0;
    inString = false;
    timespec now{};
    if (givenTime != nullptr) {
        now = *givenTime;
    } else {
        clock_gettime(CLOCK_REALTIME, &now);
    }
    // Only a new second needs localtime_r and strftime; within the same second the cached
    // "HH:MM:SS" is reused, and cachedSecond starting at -1 makes the first line format it.
    if (now.tv_sec != cachedSecond) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        std::strftime(secondText, sizeof secondText, "%H:%M:%S", &local);
        cachedSecond = now.tv_sec;
    }
    char stamp[16];
    std::memcpy(stamp, secondText, 8);
    stamp[8] = '.';
    long micros = now.tv_nsec / 1000;
    // Six microsecond digits are written from position 14 back to 9, so leading zeros stay:
    // tv_nsec 5000000 gives micros 5000 and ".005000", for a 15-character stamp.
    for (int i = 14; i >= 9; --i) {
        stamp[i] = static_cast<char>('0' + micros % 10);
        micros /= 10;
    }
    if (json) rawChar('{');
    // In text, key() writes no name for "time" at the top level, so the line opens with the bare
    // stamp; the call still clears first so the next item gets its separator.
    key("time");
    if (json) {
        quoted(std::string_view(stamp, 15));
    } else {
        raw(std::string_view(stamp, 15));
    }
}

void TraceLine::raw(std::string_view piece) {
    // length never passes CAPACITY - RESERVE before finish(), so room does not underflow; a longer
    // piece is cut to room and truncated partway.
    const std::size_t room = CAPACITY - RESERVE - length;
    const std::size_t n = piece.size() < room ? piece.size() : room;
    std::memcpy(buffer + length, piece.data(), n);
    length += n;
}

void TraceLine::rawChar(char c) {
    if (length < CAPACITY - RESERVE) buffer[length++] = c;
}

void TraceLine::decimal(std::int64_t value) {
    char digits[24];
    // 24 characters hold any int64_t with its sign, so to_chars has room for every value.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    if (error == std::errc{}) raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TraceLine::separator() {
    if (!first) rawChar(json ? ',' : ' ');
    first = false;
}

void TraceLine::key(std::string_view name) {
    separator();
    if (json) {
        quoted(name);
        rawChar(':');
    } else if (depth > 0) {
        // Inside a group: "name=value", so that numeric names read unambiguously.
        if (isPlainWord(name)) {
            raw(name);
        } else {
            quoted(name, true);
        }
        rawChar('=');
    } else if (name != "time") {
        raw(name);
        rawChar(' ');
    }
}

void TraceLine::quoted(std::string_view value, bool escapeQuotes) {
    rawChar('"');
    inString = true;
    for (const char c : value) {
        // A line about to be cut ends here, never inside an escape sequence.
        if (length + ESCAPE_LENGTH > CAPACITY - RESERVE) break;
        const auto byte = static_cast<unsigned char>(c);
        // Printable ASCII other than '"' and '\\' is copied directly.
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            buffer[length++] = c;  // the room was checked above
            continue;
        }
        // With JSON or escapeQuotes, '"' and '\\' take a backslash; otherwise they reach the last
        // branch and are written as they are.
        if ((json || escapeQuotes) && (c == '"' || c == '\\')) {
            rawChar('\\');
            rawChar(c);
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Line noise and binary bytes stay readable (and the line valid JSON): \u00HH
            // in JSON, \xHH in text.
            raw(json ? "\\u00" : "\\x");
            rawChar(HEX_DIGITS[byte >> 4]);
            rawChar(HEX_DIGITS[byte & 0x0F]);
        } else {
            rawChar(c);
        }
    }
    rawChar('"');
    inString = false;
}

void TraceLine::number(std::string_view name, std::int64_t value) {
    key(name);
    decimal(value);
}

void TraceLine::word(std::string_view name, std::string_view value) {
    key(name);
    if (json) {
        quoted(value);
    } else {
        raw(value);
    }
}

void TraceLine::text(std::string_view name, std::string_view value) {
    key(name);
    quoted(value);
}

void TraceLine::flag(std::string_view name, bool value) { word(name, value ? "true" : "false"); }

void TraceLine::bare(std::string_view name, std::string_view value) {
    if (json) {
        word(name, value);
        return;
    }
    separator();
    raw(value);
}

void TraceLine::hex(std::string_view name, const std::uint8_t bytes[], std::size_t count) {
    key(name);
    if (json) rawChar('"');
    // Three characters a byte at most: shown only as far as they fit, a byte at a time.
    const std::size_t limit = CAPACITY - RESERVE - 1;  // one kept for the closing quote
    const std::size_t room = length < limit ? limit - length : 0;
    // The bound of three characters per byte allows for the text format's space between bytes: 10
    // characters of room show 3 bytes. No count of the bytes left out is written.
    const std::size_t shown = count < room / 3 ? count : room / 3;
    char* out = buffer + length;
    for (std::size_t i = 0; i < shown; ++i) {
        if (!json && i > 0) *out++ = ' ';
        *out++ = HEX_DIGITS[bytes[i] >> 4];
        *out++ = HEX_DIGITS[bytes[i] & 0x0F];
    }
    // The bytes were written through out, so length is taken from it.
    length = static_cast<std::size_t>(out - buffer);
    if (json) rawChar('"');
}

void TraceLine::seconds(std::string_view name, std::int64_t milliseconds) {
    key(name);
    // Whole seconds, then the fraction without trailing zeros: 1500 gives 1.5, 1005 gives 1.005,
    // and 2000 gives just 2.
    decimal(milliseconds / 1000);
    std::int64_t fraction = milliseconds % 1000;
    if (fraction == 0) return;
    rawChar('.');
    for (std::int64_t unit = 100; unit > 0 && fraction > 0; unit /= 10) {
        rawChar(static_cast<char>('0' + fraction / unit));
        fraction %= unit;
    }
}

void TraceLine::hex16(std::string_view name, unsigned value) { hexValue(name, value, 16); }

void TraceLine::hex8(std::string_view name, unsigned value) { hexValue(name, value, 8); }

void TraceLine::hexValue(std::string_view name, unsigned value, int bits) {
    key(name);
    if (json) {
        decimal(value);
        return;
    }
    raw("0x");
    // bits/4 digits from the top nibble down, with leading zeros: 0x12 with 16 bits shows 0x0012.
    for (int shift = bits - 4; shift >= 0; shift -= 4) rawChar(HEX_DIGITS[(value >> shift) & 0x0F]);
}

void TraceLine::numbers(std::string_view name, const std::int64_t values[], std::size_t shown,
                        std::size_t all) {
    key(name);
    if (json) rawChar('[');
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) rawChar(json ? ',' : ' ');
        decimal(values[i]);
    }
    if (json) rawChar(']');
    if (shown < all) total(name, static_cast<std::int64_t>(all));
}

void TraceLine::total(std::string_view name, std::int64_t all) {
    // In JSON the total is a sibling item named "<key>_total"; in text it follows the list
    // directly, with no separator.
    if (json) {
        // How many there were in all, where the list is cut: "<key>_total".
        separator();
        rawChar('"');
        raw(name);
        raw("_total\":");
        decimal(all);
        return;
    }
    raw(" (");
    decimal(all);
    raw(" in all)");
}

void TraceLine::numeral(std::string_view name, std::string_view digits) {
    key(name);
    raw(digits);
}

void TraceLine::unknown(std::string_view name) {
    key(name);
    raw(json ? "null" : "?");
}

void TraceLine::escapedText(std::string_view name, std::string_view value) {
    key(name);
    quoted(value, true);
}

void TraceLine::open(std::string_view name) {
    key(name);
    // A group's first item takes no separator; depth makes key() write name=value in text and
    // tells finish() how many braces to close.
    rawChar('{');
    first = true;
    ++depth;
}

void TraceLine::close() {
    // first is set to false so the item after the group gets a separator.
    rawChar('}');
    first = false;
    --depth;
}

std::string_view TraceLine::finish() {
    // The reserve always has room for a string's closing quote, the closing braces and
    // the line end, so a line cut short is still one valid JSON object.
    if (inString) {
        // These writes go into the reserve past rawChar's limit: an open string's quote, one brace
        // per depth, the JSON object's brace and the newline, 3 + depth characters of the 8 at
        // most.
        buffer[length++] = '"';
        inString = false;
    }
    while (depth > 0) {
        buffer[length++] = '}';
        --depth;
    }
    if (json) buffer[length++] = '}';
    buffer[length++] = '\n';
    return {buffer, length};
}
