#pragma once

// The browser of a relay route in tests: hub/test/fleet/sessions/upgrade/
// ws_client.mjs on the ws peer in tools/peers, played from a JSON script on
// the blocking pool, so that the hub's side runs meanwhile. Header only:
// the source folder comes from the test program's build.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "runtime/blocking.hpp"
#include "testing/node.hpp"

namespace hub::test_support {

// What the client saw, as the JSON object it printed ({"unreadable": ...}
// when it printed anything else).
inline boost::asio::awaitable<boost::json::object> play_relay_client(boost::json::object script) {
    std::string input = boost::json::serialize(script);
    auto run = [input = std::move(input)] {
        return pelko::testing::run_node_file(
            std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/sessions/upgrade/ws_client.mjs",
            input);
    };
    auto call = runtime::blocking(std::move(run));
    auto out = co_await std::move(call);
    boost::system::error_code ec;
    auto value = boost::json::parse(out.value_or(""), ec);
    if (ec || !value.is_object()) {
        co_return boost::json::object{{"unreadable", out.value_or("")}};
    }
    co_return value.get_object();
}

}  // namespace hub::test_support
