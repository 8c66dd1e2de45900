#include "fleet/link/socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fleet/link/owned.hpp"
#include "support/program.hpp"
#include "testing/async.hpp"

namespace hub::fleet::link::socket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = Error::Kind;
using wire::Request;

constexpr auto kReady = 10s;

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned keeps those above 127 from turning into negative indexes: 0xc3
    // gives 12 and 3, so "c3".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string text(std::span<const std::uint8_t> bytes) {
    // Copies the bytes, so the text may outlive the reply that the span looks into.
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A private state folder below /tmp, as the agent makes it, and the python
// stand-in serving its control socket.
class Socket : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/link-socket-XXXXXX";
        // The folder comes with mode 0700, which the ownership check asks for before the client
        // connects.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        folder_ = tmpl;
    }
    void TearDown() override {
        agent_.reset();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    fs::path socket_path() const { return folder_ / "control.sock"; }

    // Starts the stand-in answering every connection with `reply`, or with
    // nothing when there is none.
    void serve(std::optional<std::string> reply, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            std::string(PELKO_SOURCE_DIR) + "/hub/test/fleet/link/stand_in.py",
            socket_path().native()};
        // An empty reply and no reply differ: the first is a connection that ends without a byte,
        // the second one that stays silent.
        if (reply) {
            const fs::path file = folder_ / "reply";
            std::ofstream(file, std::ios::binary) << *reply;
            args.insert(args.end(), {"--reply", file.native()});
        } else {
            args.push_back("--silent");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        agent_.emplace("/usr/bin/python3", args, std::vector<std::string>{});
        ASSERT_TRUE(
            agent_->wait_for_line([](const std::string& l) { return l == "ready"; }, kReady));
    }

    // The bytes the stand-in received on its next finished connection.
    std::optional<std::string> received() {
        auto line = agent_->wait_for_line(
            [](const std::string& l) { return l.starts_with("closed"); }, kReady);
        if (!line) {
            return std::nullopt;
        }
        // "closed " takes seven characters, so "closed 7b0a" gives "7b0a". A bare "closed" gives
        // an empty text: a connection came and brought nothing. No value at all means that no
        // connection ended in time.
        return line->size() > 7 ? line->substr(7) : std::string();
    }

    std::expected<std::string, Error> exchange(Control control, Request request) {
        return pelko::testing::run_async(
            [&](asio::any_io_executor) -> asio::awaitable<std::expected<std::string, Error>> {
                // The coroutine holds the parameters by reference. That works because run_async
                // hands back its result, so it has ended before this function returns.
                auto reply = co_await control.exchange(request);
                if (!reply) {
                    co_return std::unexpected(reply.error());
                }
                co_return text(reply->bytes());
            });
    }

    fs::path folder_;
    std::optional<test_support::Running> agent_;
};

TEST_F(Socket, ReadsOneBoundedReplyLine) {
    const std::string mib(longest_reply, 'x');
    struct Case {
        const char* name;
        std::string reply;
        std::expected<std::string, Error> want;
    };
    // The first two replies have the same length, longest_reply plus one byte, and differ in the
    // last: the line feed does not count towards the limit. The end of the stream may stand in for
    // a line feed, but an empty line is an error and is not skipped.
    const std::vector<Case> cases = {
        {"a line of exactly 1 MiB", mib + "\n", mib},
        {"one byte more without a line feed", mib + "x", std::unexpected(Error::of(K::Unreadable))},
        {"nothing before the end", "", std::unexpected(Error::of(K::Unreadable))},
        {"a line feed first", "\n{\"ok\":true}\n", std::unexpected(Error::of(K::Unreadable))},
        {"no line feed before the end", "{\"ok\":true}", std::string("{\"ok\":true}")},
        {"further lines", "first\nsecond\n", std::string("first")},
    };
    // The name has a quote to escape and a letter beyond ASCII, so the hex comparison covers both
    // on the real socket.
    const auto request = Request::invites_make("Büro \"3\"");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        const auto got = exchange(Control::of(socket_path()), request);
        // Stops here unless both sides agree on success, as the branches below read the value or
        // the error of both.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : debug(got.error()));
        if (got) {
            // EXPECT_EQ would print two texts of 1 MiB on a mismatch; the size is enough.
            EXPECT_TRUE(*got == *c.want) << got->size();
        } else {
            EXPECT_EQ(debug(got.error()), debug(c.want.error()));
        }
        // The request must arrive whole even in the cases where the reply is unreadable.
        EXPECT_EQ(received(), hex(request.line()));
    }
}

TEST_F(Socket, CallDecodesTheReply) {
    serve(R"({"ok":true,"result":{"streamsClosed":2}})"
          "\n");
    auto control = Control::of(socket_path());
    auto revoked = pelko::testing::run_async([&](asio::any_io_executor) {
        return control.call<model::Revoked>(Request::devices_revoke("k:01"));
    });
    ASSERT_TRUE(revoked) << debug(revoked.error());
    EXPECT_EQ(revoked->streams_closed, 2);
    // Read before the next serve, which replaces the process whose output holds this line.
    EXPECT_EQ(received(), hex(R"({"args":{"key":"k:01"},"verb":"devices.revoke"})"
                              "\n"));

    serve(R"({"ok":false,"error":{"code":"device_unknown","message":"no"}})"
          "\n");
    auto refused = pelko::testing::run_async([&](asio::any_io_executor) {
        return control.call<model::Revoked>(Request::devices_revoke("k:02"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(debug(refused.error()), "Refused(DeviceUnknown)");
}

TEST_F(Socket, GivesUpOnASilentAgentAtTheDeadlineAndHangsUp) {
    serve(std::nullopt);
    auto control = Control::of(socket_path());
    control.limit = 300ms;
    auto got = pelko::testing::run_async(
        [&](asio::any_io_executor) { return control.call<void>(Request::invites_list()); });
    ASSERT_FALSE(got);
    EXPECT_EQ(debug(got.error()), "TimedOut");
    // The stand-in sees its connection end: the abandoned call closed it.
    EXPECT_EQ(received(), hex(R"({"verb":"invites.list"})"
                              "\n"));
}

TEST_F(Socket, ASocketLeftBehindMeansTheLinkIsNotRunning) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has 23 bytes for the folder and 13 for "/control.sock", 36 in all, well within
    // sun_path.
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // With a umask of 022 bind leaves the file at 0755, and the client would report an exposed
    // socket before trying to connect. At 0600 it gets as far as the refused connection.
    ASSERT_EQ(::chmod(socket_path().c_str(), 0600), 0);
    auto left = exchange(Control::of(socket_path()), Request::devices_list());
    ASSERT_FALSE(left);
    EXPECT_EQ(debug(left.error()), "NotRunning");

    // With the file gone the answer stays the same, so a caller need not tell a stopped link from
    // one that was not started.
    ASSERT_EQ(::unlink(socket_path().c_str()), 0);
    auto missing = exchange(Control::of(socket_path()), Request::devices_list());
    ASSERT_FALSE(missing);
    EXPECT_EQ(debug(missing.error()), "NotRunning");
}

TEST_F(Socket, RefusesAnExposedSocketBeforeConnecting) {
    serve(R"({"ok":true,"result":[]})"
          "\n");
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    auto got = exchange(Control::of(socket_path()), Request::devices_list());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::exposed(owned::folder_reason));
}

TEST_F(Socket, RefusesAListenerRunningAsAnotherUserWithoutWriting) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can start a listener as another user";
    }
    serve(R"({"ok":true,"result":[]})"
          "\n",
          {"--drop", "65534"});
    auto got = exchange(Control::of(socket_path()), Request::devices_list());
    ASSERT_FALSE(got);
    // The text blames the process and not the file, so the socket's owner and mode must pass
    // first; whose process listens is a separate finding.
    EXPECT_EQ(display(got.error()),
              "the link's control socket is exposed: the socket's process runs as another user");
    // An empty text and not a missing one: the client did connect, and hung up before it sent a
    // byte of the request.
    EXPECT_EQ(received(), "");
}

}  // namespace
}  // namespace hub::fleet::link::socket
