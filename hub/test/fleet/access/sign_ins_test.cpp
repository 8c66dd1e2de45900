#include "fleet/access/sign_ins.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace sign_ins = hub::fleet::access::sign_ins;

// Sign-ins in progress are bounded per client, an IPv6 client by its /64
// (behind the link socket by its whole address, as its devices share one
// /64), and in all; a place given back is free again.
TEST(SignIns, BoundsThoseInProgressPerClientAndInAll) {
    struct Case {
        const char* what;
        std::vector<const char*> from;  // each takes a place, in turn
        sign_ins::Counting counting;
        std::size_t taken;  // how many of them got one
    };
    std::vector<const char*> one_slash64;
    std::vector<std::string> addresses;
    for (int i = 0; i < 6; ++i) {
        addresses.push_back("2001:db8:5:6::" + std::to_string(i + 1));
    }
    for (const auto& a : addresses) {
        one_slash64.push_back(a.c_str());
    }
    std::vector<std::string> many_text;
    for (std::size_t i = 0; i < sign_ins::at_once + 3; ++i) {
        many_text.push_back("10.0." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200));
    }
    std::vector<const char*> many;
    for (const auto& a : many_text) {
        many.push_back(a.c_str());
    }
    const Case cases[] = {
        {"one address",
         {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
         sign_ins::Counting::Network,
         sign_ins::at_once_per_client + 1},
        {"a mapped address as itself",
         {"10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1", "::ffff:10.0.0.1", "10.0.0.1"},
         sign_ins::Counting::Network,
         sign_ins::at_once_per_client},
        {"one /64", one_slash64, sign_ins::Counting::Network, sign_ins::at_once_per_client},
        {"devices of one /64 behind the link", one_slash64, sign_ins::Counting::Address,
         one_slash64.size()},
        {"many clients", many, sign_ins::Counting::Network, sign_ins::at_once},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sign_ins::Place> places;
        for (const char* from : c.from) {
            if (auto place = sign_ins::take(asio::ip::make_address(from), c.counting)) {
                places.push_back(std::move(*place));
            }
        }
        EXPECT_EQ(places.size(), c.taken);
        EXPECT_EQ(sign_ins::in_progress(), c.taken);
        if (!places.empty()) {
            places.erase(places.begin());
            auto again = sign_ins::take(asio::ip::make_address(c.from.front()), c.counting);
            EXPECT_TRUE(again) << "a place given back is free again";
        }
        places.clear();
    }
    EXPECT_EQ(sign_ins::in_progress(), 0u);
}

}  // namespace
