// The hub connection on its own: a burst larger than the queue loses
// nothing, instructions split anywhere are whole when handed on, the read
// buffer holds zeros where a password passed, and after the hub's end every
// call gives none.

#include "session/hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "support/guac_client.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using gateway::session::Hub;
using guac_protocol::Instruction;
using namespace std::chrono_literals;

struct Connected {
    runtime::Runtime rt{runtime::RuntimeOptions{2, 0}};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(rt.context());
    std::unique_ptr<gateway::testing::GuacClient> client;
    std::unique_ptr<Hub> hub;

    Connected() {
        tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client = std::make_unique<gateway::testing::GuacClient>("127.0.0.1",
                                                                acceptor.local_endpoint().port());
        tcp::socket s(strand);
        acceptor.accept(s);
        hub = asio::co_spawn(strand, make(std::move(s)), asio::use_future).get();
    }
    ~Connected() { asio::co_spawn(strand, drop(std::move(hub)), asio::use_future).get(); }
    static asio::awaitable<std::unique_ptr<Hub>> make(tcp::socket s) {
        co_return std::make_unique<Hub>(std::move(s), std::chrono::seconds(15));
    }
    static asio::awaitable<void> drop(std::unique_ptr<Hub> h) {
        h.reset();
        co_return;
    }
    static asio::awaitable<std::vector<std::optional<Instruction>>> take(Hub* h, std::size_t n) {
        std::vector<std::optional<Instruction>> out;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(co_await h->next());
        }
        co_return out;
    }
    std::vector<std::optional<Instruction>> next(std::size_t n) {
        return asio::co_spawn(strand, take(hub.get(), n), asio::use_future).get();
    }
};

TEST(HubConnection, LosesNothingOfABurstLargerThanTheQueue) {
    Connected c;
    std::string burst;
    for (int i = 0; i < 100; ++i) {
        burst += guac_protocol::encode(Instruction{"key", {std::to_string(i), "1"}});
    }
    // Split in the middle of an instruction.
    ASSERT_TRUE(c.client->send_raw(burst.substr(0, 501)));
    ASSERT_TRUE(c.client->send_raw(burst.substr(501)));
    c.client->close_writing();
    auto got = c.next(102);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ(got[i]->args[0], std::to_string(i));
    }
    EXPECT_FALSE(got[100]);
    EXPECT_FALSE(got[101]);
}

TEST(HubConnection, WipesWhatItReadOnceDecoded) {
    Connected c;
    const std::string password = "correct horse battery staple";
    ASSERT_TRUE(c.client->send(
        Instruction{"connect", {"VERSION_1_5_0", "127.0.0.1", "5900", "", password, "", ""}}));
    auto got = c.next(1);
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(got[0]->args[4], password);
    const auto buffer = c.hub->read_buffer();
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(HubConnection, EndsAtAMalformedReadButKeepsEarlierInstructions) {
    Connected c;
    ASSERT_TRUE(c.client->send_raw("3.nop;"));
    auto first = c.next(1);
    ASSERT_TRUE(first[0]);
    ASSERT_TRUE(c.client->send_raw("3.nop;x.nop;"));
    auto rest = c.next(2);
    EXPECT_FALSE(rest[0]);  // none of the read that held the error
    EXPECT_FALSE(rest[1]);
}

}  // namespace
