/*
 * Unit tests for AllowList parsing and matching, for the family check between a listener's address
 * and the list's entries, and for the bind-address text check. Each list comes from the parsed
 * helper, so a list that fails to parse is reported with its text. Cases are tables checked in a
 * loop, and each failure message names the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/access/AllowList.h"

namespace {

// Parses text and expects success. On failure the test is marked failed but the list is still
// returned, so the remaining checks keep running.
AllowList parsed(std::string_view text) {
    AllowList list;
    EXPECT_TRUE(list.parse(text)) << text;
    return list;
}

}  // namespace

TEST(AllowList, PrefixesMatchOnTheirBitsOnly) {
    const AllowList list =
        parsed("127.0.0.1,10.0.0.0/8,192.168.1.128/25,::1,fd00::/8,2001:db8::/33");
    struct Case {
        const char* master;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"10.255.1.2", true},
        {"11.0.0.0", false},
        {"192.168.1.128", true},
        {"192.168.1.255", true},
        {"192.168.1.127", false},  // one bit short of the /25
        {"::1", true},
        {"::2", false},
        {"fd12:3456::1", true},
        {"fe00::1", false},
        {"2001:db8:7fff::1", true},  // the 33rd bit is 0
        {"2001:db8:8000::1", false},
        // A dual-stack listener's IPv4 master, should its text ever come mapped.
        {"::ffff:10.1.2.3", true},
        {"::ffff:11.1.2.3", false},
        // Not an address: nobody.
        {"", false},
        {"localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(list.allows(c.master), c.allowed) << c.master;
    // A null master is refused rather than dereferenced.
    EXPECT_FALSE(list.allows(nullptr));
}

TEST(AllowList, ZeroPrefixAllowsItsWholeFamilyAndHostBitsAreIgnored) {
    const AllowList v4 = parsed("0.0.0.0/0");
    EXPECT_TRUE(v4.allows("203.0.113.9"));
    EXPECT_FALSE(v4.allows("::1"));
    // With only an IPv4 entry there is no IPv6 entry to report, so firstIpv6Entry gives an empty
    // view.
    EXPECT_TRUE(v4.firstIpv6Entry().empty());

    const AllowList v6 = parsed("::/0");
    EXPECT_TRUE(v6.allows("2001:db8::1"));
    EXPECT_FALSE(v6.allows("127.0.0.1"));
    EXPECT_EQ(v6.firstIpv6Entry(), "::/0");

    // Host bits past the prefix are accepted at parse time and ignored: only the first 8 bits, 10,
    // are compared.
    EXPECT_TRUE(parsed("10.9.9.9/8").allows("10.0.0.1"));
}

// A mapped entry stands for the IPv4 masters that a dual-stack listener shows plainly.
TEST(AllowList, Ipv4MappedEntryIsAnIpv4Entry) {
    const AllowList list = parsed("::ffff:10.0.0.0/104,::ffff:127.0.0.1");
    EXPECT_TRUE(list.allows("10.20.30.40"));
    EXPECT_TRUE(list.allows("127.0.0.1"));
    EXPECT_FALSE(list.allows("11.0.0.1"));
    EXPECT_TRUE(list.firstIpv6Entry().empty());
}

// Which masters a listener can see decides which entries can never match.
TEST(AllowList, EntriesNeverSeenFollowTheListenersFamilies) {
    struct Case {
        const char* local;
        MasterFamilies seen;
        std::string_view neverSeen;
    };
    const AllowList list = parsed("10.0.0.0/8,::1,127.0.0.1");
    // A null, plain, shortened or mapped IPv4 listener sees IPv4 only. "::" sees both families,
    // and any other IPv6 literal sees IPv6 only. firstEntryNeverSeen names the first entry outside
    // those families, or is empty.
    const Case cases[] = {
        {nullptr, MasterFamilies::IPV4, "::1"},
        {"127.0.0.1", MasterFamilies::IPV4, "::1"},
        {"127.1", MasterFamilies::IPV4, "::1"},
        {"::ffff:127.0.0.1", MasterFamilies::IPV4, "::1"},
        {"::", MasterFamilies::BOTH, ""},
        {"::1", MasterFamilies::IPV6, "10.0.0.0/8"},
        {"fe80::1", MasterFamilies::IPV6, "10.0.0.0/8"},
    };
    for (const Case& c : cases) {
        MasterFamilies seen = MasterFamilies::BOTH;
        ASSERT_TRUE(mastersSeenOn(c.local, seen)) << (c.local ? c.local : "null");
        EXPECT_EQ(seen, c.seen) << (c.local ? c.local : "null");
        EXPECT_EQ(list.firstEntryNeverSeen(seen), c.neverSeen) << (c.local ? c.local : "null");
    }
    MasterFamilies seen = MasterFamilies::BOTH;
    // A host name is not a literal, so no family can be decided from it.
    EXPECT_FALSE(mastersSeenOn("localhost", seen));
    EXPECT_TRUE(parsed("::1").firstEntryNeverSeen(MasterFamilies::IPV6).empty());
}

TEST(AllowList, MalformedListsNameTheEntryAndKeepTheOldList) {
    struct Case {
        std::string_view text;
        AllowListError error;
        std::string_view entry;
    };
    // Any malformed prefix text is BAD_PREFIX_LENGTH: empty, signed, trailing space, leading
    // zeros, or too many digits to hold. A well-formed number wider than its family is
    // PREFIX_TOO_LONG. "127.1" is accepted as a listener above but refused here.
    const Case cases[] = {
        {"", AllowListError::EMPTY_ENTRY, ""},
        {"127.0.0.1,", AllowListError::EMPTY_ENTRY, ""},
        {"127.0.0.1,,::1", AllowListError::EMPTY_ENTRY, ""},
        {"127.0.0.1,localhost", AllowListError::BAD_ADDRESS, "localhost"},
        {"127.1", AllowListError::BAD_ADDRESS, "127.1"},
        {"256.0.0.1", AllowListError::BAD_ADDRESS, "256.0.0.1"},
        {" 127.0.0.1", AllowListError::BAD_ADDRESS, " 127.0.0.1"},
        {"fe80::1%lo", AllowListError::BAD_ADDRESS, "fe80::1%lo"},
        {"::1::2", AllowListError::BAD_ADDRESS, "::1::2"},
        {"/8", AllowListError::BAD_ADDRESS, "/8"},
        {"10.0.0.0/", AllowListError::BAD_PREFIX_LENGTH, "10.0.0.0/"},
        {"10.0.0.0/-1", AllowListError::BAD_PREFIX_LENGTH, "10.0.0.0/-1"},
        {"10.0.0.0/+8", AllowListError::BAD_PREFIX_LENGTH, "10.0.0.0/+8"},
        {"10.0.0.0/8 ", AllowListError::BAD_PREFIX_LENGTH, "10.0.0.0/8 "},
        {"10.0.0.0/0008", AllowListError::BAD_PREFIX_LENGTH, "10.0.0.0/0008"},
        {"10.0.0.0/33", AllowListError::PREFIX_TOO_LONG, "10.0.0.0/33"},
        {"::1,fd00::/129", AllowListError::PREFIX_TOO_LONG, "fd00::/129"},
        {"10.0.0.0/99999999999999999999", AllowListError::BAD_PREFIX_LENGTH,
         "10.0.0.0/99999999999999999999"},
    };
    for (const Case& c : cases) {
        AllowList list = parsed("192.0.2.1");
        AllowListError error = AllowListError::NONE;
        std::string_view entry = "unset";
        EXPECT_FALSE(list.parse(c.text, &error, &entry)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(entry, c.entry) << c.text;
        EXPECT_TRUE(list.allows("192.0.2.1")) << c.text;
    }
    // Limits themselves pass.
    EXPECT_TRUE(parsed("10.0.0.1/32,::1/128").allows("::1"));
}

TEST(BindAddressText, LiteralsAndNameShapes) {
    // Literals, including shortened and hexadecimal IPv4 forms, pass, and so do host-name shapes.
    // Scope ids, brackets, ports, spaces, slashes and empty labels fail.
    for (const char* good :
         {"127.0.0.1", "127.1", "0x7f.1", "::", "::1", "fd00::1:2", "::ffff:127.0.0.1", "localhost",
          "ip6-localhost", "a.b-c.example.", "host_1"}) {
        EXPECT_TRUE(isBindAddressText(good)) << good;
    }
    for (const char* bad : {"", "127.0.0.256", "1.2.3.4.5", "::1::", "fe80::1%lo", "a..b",
                            ".example", "bad host", "host/8", "[::1]", "127.0.0.1:502"}) {
        EXPECT_FALSE(isBindAddressText(bad)) << bad;
    }
    // A single 63-character label passes; one character more fails.
    EXPECT_FALSE(isBindAddressText(std::string(64, 'a')));
    EXPECT_TRUE(isBindAddressText(std::string(63, 'a')));
}
