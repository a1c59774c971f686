#include "net/address_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarnovex {
namespace {

constexpr std::uint32_t address(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

TEST(AddressFilter, ParsesBothHalvesOfTheRange) {
    // Each number padded to seven digits: 64 characters, far past the usual 35.
    const std::string padded = "0000192.0000168.0000000.0000001to0000192.0000168.0000000.0000254";
    // Eight numbers of seven digits make 56, six dots and the two letters of "to" make 64; the
    // length is asserted so that an edit can't quietly shorten the case.
    ASSERT_EQ(padded.size(), 64u);
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t low;
        std::uint32_t high;
    };
    // The halves are read independently, so a bad one gives 0 and leaves the other intact. Without
    // "to" the whole text serves as the low half. Read as octal, "010" would be 8 instead of 10.
    const Case cases[] = {
        {"default", "127.0.0.1to127.0.0.1", address(127, 0, 0, 1), address(127, 0, 0, 1)},
        {"forwards", "192.168.0.1to192.168.0.254", address(192, 168, 0, 1),
         address(192, 168, 0, 254)},
        {"backwards kept as written", "10.0.0.9to10.0.0.1", address(10, 0, 0, 9),
         address(10, 0, 0, 1)},
        {"leading zeros are decimal, not octal", "010.0.0.010to010.0.0.019", address(10, 0, 0, 10),
         address(10, 0, 0, 19)},
        {"long text read in full", padded, address(192, 168, 0, 1), address(192, 168, 0, 254)},
        {"bad first half gives 0", "nonsenseto1.2.3.4", 0, address(1, 2, 3, 4)},
        {"bad last half gives 0", "1.2.3.4to1.2.3", address(1, 2, 3, 4), 0},
        {"no separator", "1.2.3.4", address(1, 2, 3, 4), 0},
        {"empty", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AllowedRange range = parse_allowed_range(c.text.c_str());
        EXPECT_EQ(range.low, c.low);
        EXPECT_EQ(range.high, c.high);
    }
}

TEST(AddressFilter, AdmitsClientsInsideTheRangeInEitherOrder) {
    struct Case {
        const char* range;
        const char* client;
        int expected;
    };
    const Case cases[] = {
        {"192.168.0.1to192.168.0.254", "192.168.0.1", 1},
        {"192.168.0.1to192.168.0.254", "192.168.0.254", 1},
        {"192.168.0.1to192.168.0.254", "192.168.0.255", -1},
        {"192.168.0.1to192.168.0.254", "192.168.1.1", -1},
        {"192.168.0.1to192.168.0.254", "192.168.0.0", -1},
        {"10.0.0.9to10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.9to10.0.0.1", "10.0.0.5", 1},
        {"10.0.0.9to10.0.0.1", "10.0.0.9", 1},
        {"10.0.0.9to10.0.0.1", "10.0.0.10", -1},
        {"10.0.0.9to10.0.0.1", "10.0.0.0", -1},
        {"0.0.0.0to255.255.255.255", "255.255.255.255", 1},
        {"010.0.0.1to010.0.0.9", "10.0.0.8", 1},  // not the octal 8.0.0.x
        {"010.0.0.1to010.0.0.9", "8.0.0.8", -1},
        // The loopback prefix and the any-address pass whatever the range says; the prefix
        // is compared on its length only.
        {"192.168.0.1to192.168.0.254", "127.0.0.1", 1},
        {"192.168.0.1to192.168.0.254", "127.0.0.15", 1},
        {"192.168.0.1to192.168.0.254", "127.0.0.199", 1},
        {"192.168.0.1to192.168.0.254", "0.0.0.0", 1},
        {"192.168.0.1to192.168.0.254", "127.0.0.5", -1},
        {"192.168.0.1to192.168.0.254", "127.0.0.2", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " / " + c.client);
        const AllowedRange range = parse_allowed_range(c.range);
        EXPECT_EQ(client_address_allowed(c.client, range.low, range.high), c.expected);
    }
}

TEST(AddressFilter, AnUnreadableClientTextCountsAsAddressZero) {
    EXPECT_EQ(client_address_allowed("garbage", address(1, 0, 0, 0), address(2, 0, 0, 0)), -1);
    EXPECT_EQ(client_address_allowed("garbage", 0, address(2, 0, 0, 0)), 1);
    EXPECT_EQ(client_address_allowed(nullptr, 0, address(2, 0, 0, 0)), -1);
}

}  // namespace
}  // namespace tarnovex
