#pragma once

// The browser of a relay route in tests: hub/test/fleet/sessions/upgrade/
// ws_client.mjs on the ws peer in tools/peers, played from a JSON script on
// the blocking pool, so that the hub's side runs meanwhile. Header only:
// the source folder comes from the test program's build.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "fleet/sessions/model.hpp"
#include "runtime/blocking.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/time.hpp"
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

// A script for the client of `path` on the loopback port with the ticket.
inline boost::json::object relay_script(unsigned short port, std::string_view path,
                                        const std::string& token, boost::json::array steps = {},
                                        boost::json::array protocols = {}) {
    return boost::json::object{
        {"url", "ws://127.0.0.1:" + std::to_string(port) + std::string(path) + "?token=" + token},
        {"protocols", std::move(protocols)},
        {"steps", std::move(steps)}};
}

// The end reason the session's row received, from the registry's change
// feed (at most 10 s); none when it did not end.
inline boost::asio::awaitable<std::optional<fleet::sessions::EndReason>> session_end(
    runtime::BroadcastReceiver<fleet::sessions::SessionChange>& changes, std::string session) {
    for (;;) {
        auto next = runtime::timeout(std::chrono::seconds(10), changes.recv());
        auto got = co_await std::move(next);
        if (!got || !*got) {
            co_return std::nullopt;
        }
        const fleet::sessions::Session& s = (**got).session;
        if (s.id.to_string() == session && s.end_reason) {
            co_return s.end_reason;
        }
    }
}

}  // namespace hub::test_support
