#include "fleet/access/listen/lanes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <set>
#include <thread>

#include "fleet/access/listen/harness.hpp"

namespace {

using namespace listen_test;
namespace lanes = hub::fleet::access::listen::lanes;

std::vector<asio::any_io_executor> executors_of(
    const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
    std::vector<asio::any_io_executor> out;
    for (const auto& c : contexts) {
        out.push_back(c->get_executor());
    }
    return out;
}

// Connections that a route keeps take a lane each, the first staying where
// it came in; the short ones after them still fill one lane; and a place
// that goes gives back what it held on the lane it was moved to.
TEST(LaneBoard, KeptConnectionsTakeALaneEachWhileShortOnesStillPack) {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (int i = 0; i < 4; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    auto board = std::make_shared<lanes::Board>(executors_of(contexts));

    std::vector<lanes::Placement> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(lanes::place(board));
        EXPECT_EQ(kept.back().place.lane(), 0u) << "accepted " << i;
    }
    std::set<std::size_t> taken;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto moved = kept[i].place.keep();
        EXPECT_EQ(moved.has_value(), i != 0) << "kept " << i;
        taken.insert(*kept[i].place.lane());
    }
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(board->held[0].load(), 1u);

    // Keeping twice moves nothing.
    EXPECT_FALSE(kept[1].place.keep());

    std::vector<lanes::Placement> short_ones;
    for (std::size_t i = 0; i < lanes::fill - 1; ++i) {
        short_ones.push_back(lanes::place(board));
        EXPECT_EQ(short_ones.back().place.lane(), 0u) << "short " << i;
    }

    // Lane 0 is full now: a fifth comes in on lane 1 and, kept, stays
    // there, since every lane holds one kept connection already.
    kept.push_back(lanes::place(board));
    EXPECT_EQ(kept.back().place.lane(), 1u);
    EXPECT_FALSE(kept.back().place.keep());
    const auto moved_lane = *kept[2].place.lane();
    kept.erase(kept.begin() + 2);
    EXPECT_EQ(board->held[moved_lane].load(), 0u);
    EXPECT_EQ(board->kept[moved_lane].load(), 0u);
    kept.clear();
    short_ones.clear();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(board->held[i].load(), 0u) << "lane " << i;
        EXPECT_EQ(board->kept[i].load(), 0u) << "lane " << i;
    }
}

// Long work the runtime counts on a lane (a session's SSH connection)
// moves a kept connection off that lane as a kept connection would, and
// the kept one holds its new lane in the runtime until it goes.
TEST(LaneBoard, AKeptConnectionLeavesALaneHeldForLongWork) {
    runtime::Runtime rt({.workers = 1, .lanes = 3});
    auto board = std::make_shared<lanes::Board>(rt.lanes());
    const auto ssh = runtime::hold_lane(rt.lanes()[0]);
    auto kept = lanes::place(board);
    ASSERT_EQ(kept.place.lane(), 0u);
    EXPECT_TRUE(kept.place.keep());
    const auto lane = *kept.place.lane();
    EXPECT_NE(lane, 0u);
    EXPECT_EQ(runtime::lane_holds(rt.lanes()[lane]), 1u);
    kept.place = lanes::Place();
    EXPECT_EQ(runtime::lane_holds(rt.lanes()[lane]), 0u);
    EXPECT_EQ(board->held[lane].load(), 0u);
}

std::string thread_mark() {
    return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Answers with the thread it runs on, then echoes one read until the
// client goes.
asio::awaitable<void> kept_answer(std::shared_ptr<hub::http::AnyStream> stream) {
    const std::string mark = thread_mark();
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mark.size()) + "\r\n\r\n" + mark;
    auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(answer),
                                                asio::as_tuple(asio::use_awaitable));
    if (wec) {
        co_return;
    }
    std::array<char, 64> buf{};
    auto [rec, got] =
        co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) {
        co_return;
    }
    auto [eec, en] = co_await asio::async_write(*stream, asio::buffer(buf.data(), got),
                                                asio::as_tuple(asio::use_awaitable));
    (void)eec;
    co_await stream->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
}

// /keep takes the stream over as a WebSocket route does and answers on it
// from where the stream then lives; /thread answers where the request ran.
hub::http::Respond keeping_router() {
    return [](hub::http::Exchange& ex) -> asio::awaitable<hub::http::Response> {
        hub::http::Response res{boost::beast::http::status::ok, 11};
        const std::string target(ex.head.target());
        if (target == "/keep") {
            std::shared_ptr<hub::http::AnyStream> stream(ex.take_stream());
            if (stream) {
                asio::co_spawn(stream->get_executor(), kept_answer(stream), asio::detached);
            }
        } else if (target == "/thread") {
            res.body() = thread_mark();
        } else {
            res.result(boost::beast::http::status::not_found);
        }
        co_return res;
    };
}

// A blocking client over plain TCP or TLS.
class Line {
  public:
    Line(const tcp::endpoint& to, bool tls) : tls_(tls), context_(asio::ssl::context::tls_client) {
        stream_.emplace(io_, context_);
        stream_->next_layer().connect(to, ec);
        if (!ec && tls_) {
            stream_->handshake(asio::ssl::stream_base::client, ec);
        }
    }

    boost::system::error_code ec;

    void send(const std::string& bytes) {
        if (tls_) {
            asio::write(*stream_, asio::buffer(bytes), ec);
        } else {
            asio::write(stream_->next_layer(), asio::buffer(bytes), ec);
        }
    }

    // One answer with a Content-Length body: its body.
    std::string body() {
        std::string got;
        for (;;) {
            const auto end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto at = got.find("Content-Length: ");
                const auto length = std::stoul(got.substr(at + 16));
                if (got.size() >= end + 4 + length) {
                    return got.substr(end + 4, length);
                }
            }
            const auto more = some();
            if (more.empty()) {
                return {};
            }
            got += more;
        }
    }

    std::string some() {
        std::array<char, 4096> buf{};
        const auto n = tls_ ? stream_->read_some(asio::buffer(buf), ec)
                            : stream_->next_layer().read_some(asio::buffer(buf), ec);
        return std::string(buf.data(), n);
    }

  private:
    bool tls_;
    asio::io_context io_;
    asio::ssl::context context_;
    std::optional<asio::ssl::stream<tcp::socket>> stream_;
};

struct Kind {
    const char* name;
    bool tls;
};

void PrintTo(const Kind& kind, std::ostream* out) {
    *out << kind.name;
}

class KeptConnections : public ::testing::TestWithParam<Kind> {};

// Four connections come in one after the other and are taken over: they
// end up on four threads, the first where it came in, and they still carry
// bytes both ways there (under TLS too). Short requests made meanwhile all
// run on one lane: the kept ones do not spread them.
TEST_P(KeptConnections, SpreadOverTheLanesWhileShortRequestsPack) {
    const auto dir = temp_folder("kept-lanes");
    Hub::Options options;
    options.lanes = 4;
    options.router = keeping_router();
    if (GetParam().tls) {
        options.tls = make_certificate(dir, "hub");
    }
    Hub hub(options);
    ASSERT_TRUE(hub.error.empty()) << hub.error;

    std::vector<std::unique_ptr<Line>> lines;
    for (int i = 0; i < 4; ++i) {
        lines.push_back(std::make_unique<Line>(hub.endpoint, GetParam().tls));
        ASSERT_FALSE(lines.back()->ec) << lines.back()->ec.message();
    }
    std::vector<std::string> kept_on;
    for (auto& line : lines) {
        line->send(get("/keep", true));
        kept_on.push_back(line->body());
        ASSERT_FALSE(kept_on.back().empty()) << line->ec.message();
    }
    EXPECT_EQ(std::set<std::string>(kept_on.begin(), kept_on.end()).size(), 4u);

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string word = "echo " + std::to_string(i);
        lines[i]->send(word);
        EXPECT_EQ(lines[i]->some(), word) << "kept " << i;
    }

    std::set<std::string> short_on;
    for (int i = 0; i < 3; ++i) {
        Line line(hub.endpoint, GetParam().tls);
        ASSERT_FALSE(line.ec) << line.ec.message();
        line.send(get("/thread"));
        short_on.insert(line.body());
    }
    ASSERT_EQ(short_on.size(), 1u);
    EXPECT_EQ(*short_on.begin(), kept_on.front());
    lines.clear();
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Streams, KeptConnections,
                         ::testing::Values(Kind{"Plain", false}, Kind{"Tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
