// --allow lists through AllowList::parse and --bind texts through isBindAddressText, checked
// against a plain reading written out again here: entries split at commas, an address that
// inet_pton takes, an optional decimal prefix length of 1 to 3 digits within the family's
// bits. A refused list names an entry of the text and leaves the previous list in place; an
// accepted one allows exactly the masters whose first prefix bits equal an entry's, bit by
// bit, with IPv4-mapped addresses and entries judged as IPv4.
// The input is the list, then a newline and a master address text to judge.

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/access/AllowList.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Holds an address as inet_pton writes it, in network order: four bytes for IPv4 with the rest
// left zero, or all sixteen for IPv6.
struct Address {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};
};

struct Prefix {
    Address address;
    unsigned bits = 0;
};

// The text is copied so that inet_pton gets a terminated string. A text with a NUL inside is
// refused, since inet_pton would stop at the NUL and judge only the part before it. IPv4 is tried
// first.
std::optional<Address> readAddress(std::string_view text) {
    const std::string terminated(text);
    if (terminated.find('\0') != std::string::npos) return std::nullopt;
    Address address;
    if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
        address.ipv6 = true;
        return address;
    }
    return std::nullopt;
}

// True only for the ::ffff:a.b.c.d form: ten zero bytes, then 0xFF 0xFF, then the IPv4 address.
bool isMapped(const Address& address) {
    if (!address.ipv6) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        if (address.bytes[i] != 0) return false;
    }
    return address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
}

// The last four bytes become an IPv4 address, with ipv6 left false.
Address unmapped(const Address& address) {
    Address plain;
    for (std::size_t i = 0; i < 4; ++i) plain.bytes[i] = address.bytes[12 + i];
    return plain;
}

// An empty text or an empty entry, as in "a,,b" or a trailing comma, gives an address text that
// readAddress refuses, so the whole list is refused. For the last entry, comma is npos, and substr
// then takes the rest of the text.
std::optional<std::vector<Prefix>> readList(std::string_view text) {
    std::vector<Prefix> prefixes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view entry = text.substr(start, comma - start);
        const std::size_t slash = entry.find('/');
        const auto address = readAddress(entry.substr(0, slash));
        if (!address) return std::nullopt;
        Prefix prefix{*address, address->ipv6 ? 128U : 32U};
        if (slash != std::string_view::npos) {
            const std::string_view digits = entry.substr(slash + 1);
            // At most three digits keeps bits at or below 999, far from overflow, before it is
            // compared with the family's width.
            if (digits.empty() || digits.size() > 3) return std::nullopt;
            unsigned bits = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                bits = bits * 10 + static_cast<unsigned>(c - '0');
            }
            // Refuses a prefix wider than the family, such as /33 on IPv4 or /129 on IPv6.
            if (bits > prefix.bits) return std::nullopt;
            prefix.bits = bits;
        }
        if (isMapped(prefix.address) && prefix.bits >= 96) {
            prefix.address = unmapped(prefix.address);
            prefix.bits -= 96;
        }
        prefixes.push_back(prefix);
        if (comma == std::string_view::npos) return prefixes;
        start = comma + 1;
    }
}

// Bits are counted from the most significant bit of byte 0. For example, n = 9 reads bytes[1]
// shifted right by 6.
bool bit(const Address& address, unsigned n) {
    return ((address.bytes[n / 8] >> (7 - n % 8)) & 1) != 0;
}

// A prefix of zero bits covers every address of its own family. The families never match each
// other.
bool covers(const Prefix& prefix, const Address& master) {
    if (prefix.address.ipv6 != master.ipv6) return false;
    for (unsigned n = 0; n < prefix.bits; ++n) {
        if (bit(prefix.address, n) != bit(master, n)) return false;
    }
    return true;
}

}  // namespace

// The list is everything before the first newline. With no newline, the master text is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string_view text = input.substr(0, newline);
    const std::string master(newline == std::string_view::npos ? std::string_view()
                                                               : input.substr(newline + 1));

    AllowList list;
    fuzzCheck(list.parse("192.0.2.1"), "a single address refused");
    AllowListError error = AllowListError::NONE;
    std::string_view bad;
    const auto expected = readList(text);
    const bool accepted = list.parse(text, &error, &bad);
    fuzzCheck(accepted == expected.has_value(), "list accepted or refused against the format");
    if (!accepted) {
        fuzzCheck(error != AllowListError::NONE, "a refusal without a reason");
        fuzzCheck(AllowList::errorText(error) != nullptr, "a reason without a text");
        // The refused entry must be a view into the input's own bytes, lying within the list text.
        fuzzCheck(bad.data() >= text.data() && bad.data() + bad.size() <= text.data() + text.size(),
                  "the refused entry is not part of the list");
        fuzzCheck(bad.find(',') == std::string_view::npos, "the refused entry spans a comma");
        fuzzCheck(list.allows("192.0.2.1") && !list.allows("192.0.2.2"),
                  "a refused list changed the previous one");
    } else {
        bool anyIpv6 = false;
        for (const Prefix& prefix : *expected) anyIpv6 = anyIpv6 || prefix.address.ipv6;
        // firstIpv6Entry is empty exactly when no entry is still IPv6 after mapped entries have
        // been turned into IPv4.
        fuzzCheck(list.firstIpv6Entry().empty() == !anyIpv6, "IPv6 entries misreported");
        // A master with a NUL is skipped, since c_str() would cut it short.
        if (master.find('\0') == std::string::npos) {
            std::optional<Address> address = readAddress(master);
            bool allowed = false;
            if (address) {
                if (isMapped(*address)) address = unmapped(*address);
                for (const Prefix& prefix : *expected)
                    allowed = allowed || covers(prefix, *address);
            }
            fuzzCheck(list.allows(master.c_str()) == allowed, "master judged against the list");
        }
    }

    // The bind check: a colon means IPv6, digits and dots IPv4, never a name.
    const std::string bind(text);
    // A text with a NUL must never be taken as a bind address. A text without one is checked
    // against inet_pton when it has a colon.
    if (bind.find('\0') == std::string::npos) {
        const bool shaped = isBindAddressText(text);
        in6_addr v6{};
        if (bind.find(':') != std::string::npos)
            fuzzCheck(shaped == (inet_pton(AF_INET6, bind.c_str(), &v6) == 1),
                      "bind text with a colon judged against IPv6");
        if (shaped)
            fuzzCheck(bind.find_first_of(" /,%[]\n\t") == std::string::npos,
                      "bind text with a character no address or name has");
    } else {
        fuzzCheck(!isBindAddressText(text), "bind text with a NUL accepted");
    }
    return 0;
}
