#pragma once
// The masters that --allow lets in, read from a list such as
// "127.0.0.1,10.0.0.0/8,::1,fd00::/8", and the check of --bind's text. The validator of the
// IP transports asks allows() once per accepted connection or received datagram with the
// master address text; a master outside a non-empty list is refused.
//
// An IPv4-mapped IPv6 entry (::ffff:10.0.0.0/104) is kept as the IPv4 entry it stands for,
// as a dual-stack listener shows IPv4 masters by their plain IPv4 address.

#include <cstdint>
#include <string_view>
#include <vector>

// The masters a listener can ever see, by the family of their address.
enum class MasterFamilies { IPV4, IPV6, BOTH };

// Why an entry of the list was refused.
enum class AllowListError {
    NONE,
    EMPTY_ENTRY,        // an empty list, or nothing between two commas
    BAD_ADDRESS,        // not a numeric IPv4 or IPv6 address
    BAD_PREFIX_LENGTH,  // not a decimal number after the '/'
    PREFIX_TOO_LONG,    // above 32 for IPv4, 128 for IPv6
};

class AllowList {
  public:
    // Comma-separated entries, each a numeric address (dotted decimal with four parts, or
    // IPv6 text) with an optional "/prefix length"; host bits beyond the prefix are ignored.
    // No blanks, no host names. On failure returns false, leaves the list as it was, and
    // sets error and badEntry (a view into text) when given.
    [[nodiscard]] bool parse(std::string_view text, AllowListError* error = nullptr,
                             std::string_view* badEntry = nullptr);

    [[nodiscard]] bool empty() const { return entries.empty(); }
    // The first entry as it was written that no master of these families can match (an
    // IPv6 entry where only IPv4 masters come, or the reverse); empty when there is none.
    [[nodiscard]] std::string_view firstEntryNeverSeen(MasterFamilies seen) const;
    // The first IPv6 entry as it was written, empty when there is none.
    [[nodiscard]] std::string_view firstIpv6Entry() const {
        return firstEntryNeverSeen(MasterFamilies::IPV4);
    }

    // Whether the master with this address text (IPv4 or IPv6, as the transports make it)
    // falls under an entry. An IPv4-mapped IPv6 text is judged as its IPv4 address; a text
    // that is no address matches nothing. Allocates nothing.
    [[nodiscard]] bool allows(const char* masterAddress) const;

    // What an error means, for the one line that refuses the list.
    [[nodiscard]] static const char* errorText(AllowListError error);

  private:
    struct Entry {
        bool ipv6 = false;
        std::uint8_t bytes[16] = {};  // network order; IPv4 uses the first 4
        unsigned prefixLength = 0;
        std::string_view text;  // as written, for messages; points into the option's text
    };
    [[nodiscard]] static bool parseEntry(std::string_view text, Entry& entry,
                                         AllowListError& error);
    [[nodiscard]] static bool matches(const Entry& entry, bool ipv6, const std::uint8_t bytes[]);

    std::vector<Entry> entries;
};

// Which masters a listener on the numeric local address sees: IPv4 ones on an IPv4 address
// (null: every IPv4 interface) or an IPv4-mapped IPv6 one, both on the IPv6 unspecified
// address (dual stack), IPv6 ones on any other IPv6 address. False for a text that is no
// numeric address, such as a host name not yet resolved.
[[nodiscard]] bool mastersSeenOn(const char* localAddress, MasterFamilies& seen);

// Whether text may name a local address for --bind: an IPv4 address in any form inet_aton
// takes, an IPv6 address, or something shaped like a host name (letters, digits, '-', '_'
// and '.', labels of 1 to 63 characters, 253 in all). A name is resolved only at start-up.
[[nodiscard]] bool isBindAddressText(std::string_view text);
