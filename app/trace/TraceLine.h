#pragma once
// One line of the frame trace, built in a fixed buffer, in either of the two formats:
//
//   text:  08:31:02.123456 tcp 127.0.0.1:50512 slot 0 RX length 12 hex 00 01 ... unit 1
//   json:  {"time":"08:31:02.123456","transport":"tcp","peer":"127.0.0.1",...}
//
// Every item is a key and a value: the text format prints the key as a word before its
// value (or only the value for the few items whose key goes without saying), the JSON
// format prints "key":value. Nothing allocates; a line that would overflow is cut short
// and still ends properly.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

class TraceLine {
  public:
    explicit TraceLine(bool asJson) : json(asJson) {}

    // Starts a line with the time of day, to the microsecond: the clock's, or *time while a
    // time is given (events replayed after they happened). time must outlive its use.
    void begin();
    void useTime(const timespec* time) { givenTime = time; }
    // A number, a word or a text (quoted and escaped in JSON), a boolean.
    void number(std::string_view key, std::int64_t value);
    void word(std::string_view key, std::string_view value);
    void text(std::string_view key, std::string_view value);
    void flag(std::string_view key, bool value);
    // A value printed without its key in the text format (the event, the endpoint).
    void bare(std::string_view key, std::string_view value);
    // Bytes as hex: "01 03 00" in text, "010300" in JSON.
    void hex(std::string_view key, const std::uint8_t bytes[], std::size_t length);
    // Milliseconds shown as seconds, with up to three decimals.
    void seconds(std::string_view key, std::int64_t milliseconds);
    // A 16-bit value as 0x1234 (an 8-bit one as 0x12) in text and as a number in JSON.
    void hex16(std::string_view key, unsigned value);
    void hex8(std::string_view key, unsigned value);
    // Up to shown numbers of a list, then in text "(N in all)"; in JSON an array, followed
    // by "<key>_total":N when it was cut.
    void numbers(std::string_view key, const std::int64_t values[], std::size_t shown,
                 std::size_t all);
    // Opens and closes a group: "key {" ... "}" in text, "key":{...} in JSON. In text a key
    // within a group that holds more than letters, digits, '_', '.' and '-' is quoted, with
    // '"' and '\\' escaped, so that a reader finds where it ends.
    void open(std::string_view key);
    void close();
    // After a list or group that was cut: in text "(N in all)", in JSON "<key>_total":N.
    void total(std::string_view key, std::int64_t all);
    // A number already written out, as JSON's grammar has numbers.
    void numeral(std::string_view key, std::string_view digits);
    // A value that is not known: ? in text, null in JSON.
    void unknown(std::string_view key);
    // A text that may hold anything: quoted, with '"' and '\\' escaped in text as in JSON.
    void escapedText(std::string_view key, std::string_view value);
    // Characters left before the line is cut.
    [[nodiscard]] std::size_t roomLeft() const { return CAPACITY - RESERVE - length; }
    [[nodiscard]] bool isJson() const { return json; }
    // Ends the line; the result is valid until the next begin().
    std::string_view finish();

  private:
    // Long enough for an ASCII frame's characters, its bytes in hex and the rest, and for the
    // points of a model that a long read names.
    static constexpr std::size_t CAPACITY = 16384;
    // Kept back for the line's end, so that a cut line still closes.
    static constexpr std::size_t RESERVE = 8;
    // The longest escape sequence: \u00HH.
    static constexpr std::size_t ESCAPE_LENGTH = 6;

    void raw(std::string_view piece);
    void rawChar(char c);
    void decimal(std::int64_t value);
    void separator();
    void key(std::string_view name);
    // escapeQuotes: '"' and '\\' escaped in text too (JSON always escapes them).
    void quoted(std::string_view value, bool escapeQuotes = false);
    void hexValue(std::string_view name, unsigned value, int bits);

    const bool json;
    const timespec* givenTime = nullptr;
    // localtime_r is costly and a line takes the time every time: the text of the current
    // second is kept and only the microseconds change within it.
    time_t cachedSecond = -1;
    char secondText[9] = {};  // "HH:MM:SS"
    char buffer[CAPACITY] = {};
    std::size_t length = 0;
    // No separator before the first item of a line or of a group.
    bool first = true;
    int depth = 0;
    // Inside a quoted string, which a cut line must still close.
    bool inString = false;
};
