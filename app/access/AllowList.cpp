/*
 * Parses the --allow list into entries of address bytes and prefix length, matches a master's
 * address text against them, tells which address families a listener sees, and checks the text of
 * --bind. parse() builds every entry with parseEntry() before it replaces the list. allows() turns
 * an IPv4-mapped master address into plain IPv4, just as parseEntry() does with an entry, so
 * matches() only ever compares addresses of the same family. mastersSeenOn() and
 * firstEntryNeverSeen() let the command line refuse entries that a listener can never meet.
 */
#include "app/access/AllowList.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

constexpr unsigned IPV4_BITS = 32;
constexpr unsigned IPV6_BITS = 128;
// An IPv4-mapped IPv6 address: 80 zero bits, 16 one bits, then the IPv4 address.
constexpr unsigned MAPPED_PREFIX_BITS = 96;
// The IPv4 address of a mapped address sits in its last four bytes.
constexpr std::size_t MAPPED_IPV4_OFFSET = 12;

// A numeric address of either family, as inet_pton reads it; false for anything else.
bool parseNumericAddress(std::string_view text, bool& ipv6, std::uint8_t bytes[16]) {
    // inet_pton needs a terminated string. A text of INET6_ADDRSTRLEN characters or more cannot be
    // a numeric address, so it is refused before the copy. A colon picks IPv6; otherwise the text
    // is read as IPv4, which inet_pton takes only as four dotted decimal parts.
    char terminated[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof terminated ||
        text.find('\0') != std::string_view::npos)
        return false;
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    ipv6 = text.find(':') != std::string_view::npos;
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, terminated, bytes) == 1;
}

bool isIpv4Mapped(const std::uint8_t bytes[16]) {
    // The mapped form ::ffff:a.b.c.d has ten zero bytes, then two 0xFF bytes, then the IPv4
    // address.
    for (std::size_t i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return false;
    }
    return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

}  // namespace

bool AllowList::parseEntry(std::string_view text, Entry& entry, AllowListError& error) {
    // The text is set first, so a refused entry can still be reported as it was written.
    entry.text = text;
    if (text.empty()) {
        error = AllowListError::EMPTY_ENTRY;
        return false;
    }
    const std::size_t slash = text.find('/');
    // substr(0, npos) takes the whole text when there is no '/'. In that case the prefix stays at
    // the full 32 or 128 bits, so the entry matches a single address.
    if (!parseNumericAddress(text.substr(0, slash), entry.ipv6, entry.bytes)) {
        error = AllowListError::BAD_ADDRESS;
        return false;
    }
    const unsigned maxBits = entry.ipv6 ? IPV6_BITS : IPV4_BITS;
    entry.prefixLength = maxBits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        unsigned length = 0;
        // Digits only: from_chars would take no sign for unsigned, but neither blanks nor
        // a trailing rest may pass.
        const auto [next, failure] = std::from_chars(digits.data(), end, length);
        if (digits.empty() || failure == std::errc::invalid_argument || next != end ||
            digits.size() > 3) {
            error = AllowListError::BAD_PREFIX_LENGTH;
            return false;
        }
        if (failure != std::errc() || length > maxBits) {
            error = AllowListError::PREFIX_TOO_LONG;
            return false;
        }
        entry.prefixLength = length;
    }
    if (entry.ipv6 && isIpv4Mapped(entry.bytes) && entry.prefixLength >= MAPPED_PREFIX_BITS) {
        std::memmove(entry.bytes, entry.bytes + MAPPED_IPV4_OFFSET, 4);
        std::fill(entry.bytes + 4, entry.bytes + 16, std::uint8_t{0});
        entry.ipv6 = false;
        entry.prefixLength -= MAPPED_PREFIX_BITS;
    }
    return true;
}

bool AllowList::parse(std::string_view text, AllowListError* error, std::string_view* badEntry) {
    std::vector<Entry> parsed;
    for (;;) {
        // The last item needs no comma. An empty text, "a,,b" or a trailing comma yields an empty
        // item and EMPTY_ENTRY. The first bad entry stops the parse, and entries keep their old
        // contents.
        const std::size_t comma = text.find(',');
        Entry entry;
        AllowListError failure = AllowListError::NONE;
        if (!parseEntry(text.substr(0, comma), entry, failure)) {
            if (error != nullptr) *error = failure;
            if (badEntry != nullptr) *badEntry = entry.text;
            return false;
        }
        parsed.push_back(entry);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    entries = std::move(parsed);
    return true;
}

std::string_view AllowList::firstEntryNeverSeen(MasterFamilies seen) const {
    // A dual-stack listener sees both families, so every entry can be met.
    if (seen == MasterFamilies::BOTH) return {};
    const bool ipv6Seen = seen == MasterFamilies::IPV6;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& entry) { return entry.ipv6 != ipv6Seen; });
    return found == entries.end() ? std::string_view() : found->text;
}

bool mastersSeenOn(const char* localAddress, MasterFamilies& seen) {
    in_addr v4{};
    // A null address means every IPv4 interface. inet_aton also takes short forms such as 127.1,
    // so those count as IPv4 here.
    if (localAddress == nullptr || inet_aton(localAddress, &v4) != 0) {
        seen = MasterFamilies::IPV4;
        return true;
    }
    std::uint8_t v6[16] = {};
    if (inet_pton(AF_INET6, localAddress, v6) != 1) return false;
    // A dual-stack socket shows its IPv4 masters by their plain IPv4 address.
    if (std::all_of(v6, v6 + 16, [](std::uint8_t byte) { return byte == 0; })) {
        seen = MasterFamilies::BOTH;
    } else {
        seen = isIpv4Mapped(v6) ? MasterFamilies::IPV4 : MasterFamilies::IPV6;
    }
    return true;
}

bool AllowList::matches(const Entry& entry, bool ipv6, const std::uint8_t bytes[]) {
    if (entry.ipv6 != ipv6) return false;
    // Whole bytes of the prefix are compared first, then the remaining bits under a mask. For /20,
    // whole is 2 and rest is 4; 0xFF00 >> 4 is 0x0FF0, which the cast cuts to 0xF0, the top four
    // bits of the third byte. A prefix of 0 matches every address of the family.
    const unsigned whole = entry.prefixLength / 8;
    if (std::memcmp(entry.bytes, bytes, whole) != 0) return false;
    const unsigned rest = entry.prefixLength % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF00U >> rest);
    return ((entry.bytes[whole] ^ bytes[whole]) & mask) == 0;
}

bool AllowList::allows(const char* masterAddress) const {
    std::uint8_t bytes[16] = {};
    bool ipv6 = false;
    if (masterAddress == nullptr ||
        !parseNumericAddress(std::string_view(masterAddress), ipv6, bytes))
        return false;
    // Only the first four bytes are moved, so the rest keep their mapped contents. An IPv4 entry's
    // prefix is at most 32 bits, though, so matches() never reads past byte 4. With no entries,
    // any_of gives false.
    if (ipv6 && isIpv4Mapped(bytes)) {
        std::memmove(bytes, bytes + MAPPED_IPV4_OFFSET, 4);
        ipv6 = false;
    }
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& entry) { return matches(entry, ipv6, bytes); });
}

const char* AllowList::errorText(AllowListError error) {
    switch (error) {
        case AllowListError::EMPTY_ENTRY:
            return "empty entry";
        case AllowListError::BAD_ADDRESS:
            return "not an IPv4 or IPv6 address";
        case AllowListError::BAD_PREFIX_LENGTH:
            return "prefix length is not a number";
        case AllowListError::PREFIX_TOO_LONG:
            return "prefix length out of range";
        case AllowListError::NONE:
            break;
    }
    // NONE, and any value the switch does not name, give "no error".
    return "no error";
}

bool isBindAddressText(std::string_view text) {
    constexpr std::size_t MAX_NAME = 253;
    constexpr std::size_t MAX_LABEL = 63;
    if (text.empty() || text.size() > MAX_NAME || text.find('\0') != std::string_view::npos)
        return false;
    char terminated[MAX_NAME + 1];
    std::memcpy(terminated, text.data(), text.size());
    terminated[text.size()] = '\0';
    // Whoever writes a colon means an IPv6 address, and digits and dots an IPv4 one: such
    // text must be one, and is never looked up as a name.
    if (text.find(':') != std::string_view::npos) {
        in6_addr v6{};
        return inet_pton(AF_INET6, terminated, &v6) == 1;
    }
    if (text.find_first_not_of("0123456789.") == std::string_view::npos) {
        in_addr v4{};
        return inet_aton(terminated, &v4) != 0;
    }
    // label counts the characters since the last dot. A leading dot or two dots in a row are
    // refused. A trailing dot ends the loop with label at 0, and the text passes.
    std::size_t label = 0;
    for (const char c : text) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit && c != '-' && c != '_') return false;
        if (++label > MAX_LABEL) return false;
    }
    return true;
}
