// The built pelko-hub behind the hub link: a device's stream reaches the
// hub's link socket behind the header, and the hub takes the device's link
// address as the client's: a sign-in attempt over it is recorded with that
// address.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fixtures/relay_host.hpp"
#include "hublink/hublink.hpp"
#include "testing/database.hpp"

namespace pelko::link::hublink {
namespace {

using fixtures::RelayHost;

using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Bounds three separate waits: the text `wait_for` looks for, the end of output in `wait_exit`,
// and the run of the io_context in the test.
constexpr auto hub_limit = std::chrono::seconds(60);
constexpr auto call_limit = std::chrono::seconds(10);

// The built hub with the environment given, its standard output and error
// read from one pipe.
class Hub {
  public:
    // Forks and runs the binary with exactly the variables in `env`: `execve` replaces the
    // environment, so nothing set for the test process reaches the hub. Both vectors are taken by
    // value, which gives the child strings of its own to hand out as mutable `char*`.
    Hub(std::vector<std::string> args, std::vector<std::string> env) {
        int out[2];
        // Both pipe ends close by themselves on exec. The copies that `dup2` makes at 1 and 2 do
        // not inherit that flag and stay open as the hub's output.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            // The path doubles as `argv[0]`. The pointers collected below stay valid because no
            // string is changed before `execve`.
            std::string binary = PELKO_HUB_BINARY;
            std::vector<char*> argv{binary.data()};
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : env) {
                envp.push_back(e.data());
            }
            envp.push_back(nullptr);
            ::execve(binary.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent's write end is closed by now, so reading reports the end of the output once
        // the hub's own copies are gone.
        out_ = out[0];
    }
    ~Hub() {
        // After `wait_exit` the process is reaped and its number may belong to another process, so
        // it must not be signalled again.
        if (!exited_) {
            ::kill(pid_, SIGTERM);
            wait_exit();
        }
        ::close(out_);
    }
    // Searches everything read so far, so a text split over two reads is found and one that
    // arrived earlier counts at once. Returns false on the deadline and also when the output ends
    // first, as when the hub exits early.
    bool wait_for(std::string_view text) {
        const auto deadline = SteadyClock::now() + hub_limit;
        while (output_.find(text) == std::string::npos) {
            if (!read_some(deadline)) {
                return false;
            }
        }
        return true;
    }
    // Drains the pipe before reaping: a hub blocked on writing to a full pipe would not get to
    // exit. Gives the exit code, or -1 when the process did not exit normally, for example when a
    // signal ended it.
    int wait_exit() {
        const auto deadline = SteadyClock::now() + hub_limit;
        while (read_some(deadline)) {
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }

  private:
    // Does one poll and at most one read of up to 4096 bytes. Timeout, end of output and error all
    // give false, and the callers do not tell them apart.
    bool read_some(SteadyClock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        pollfd p{out_, POLLIN, 0};
        // The check for time left has to come before `poll`, which takes a negative timeout as
        // waiting without limit.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    bool exited_ = false;
    std::string output_;
};

// The stream is a temporary, so the text is flushed and the file closed at the end of that
// statement, before the permissions change.
void write_private(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Sends the request over one stream to the hub and reads the whole answer.
asio::awaitable<std::string> ask(Settings settings, const tunnel::PrivateKey* key,
                                 std::string request) {
    auto ex = co_await asio::this_coro::executor;
    auto starting = Link::start(ex, std::move(settings), SteadyClock::now() + 30s);
    auto link = co_await std::move(starting);
    if (!link) {
        // `ADD_FAILURE` records without returning, which a coroutine needs; the empty answer then
        // also fails the test's check of the status line.
        ADD_FAILURE() << link.error().text;
        co_return "";
    }
    std::string answer;
    auto device = tunnel::Device::create(*key, (*link)->address().reveal(), {});
    auto s = co_await (*device)->dial(invites::stream_port, call_limit);
    if (s) {
        const auto out = asio::buffer(request);
        co_await s->write(out);
        std::array<std::uint8_t, 4096> buf{};
        // The request asks for `Connection: close`, so the end of the stream marks the end of the
        // answer. A failed read ends the loop too and leaves what came until then.
        for (;;) {
            const auto into = asio::buffer(buf);
            auto n = co_await s->read_some(into);
            if (!n || *n == 0) {
                break;
            }
            answer.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        s->close();
    } else {
        ADD_FAILURE() << "the dial failed";
    }
    (*device)->close();
    co_await (*link)->close();
    co_return answer;
}

TEST(HublinkHub, TheHubTakesTheDeviceAddressFromTheHeader) {
    char pattern[] = "/tmp/hublink-hub-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // `mkdtemp` wrote the name it chose over the X's in `pattern`, so the copy must be taken after
    // it.
    const std::string base = pattern;
    pelko::testing::TestDatabase db;
    write_private(base + "/owner.url", db.owner_url() + "\n");
    write_private(base + "/hub.url", db.runtime_url() + "\n");
    write_private(base + "/key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
    {
        // The schema is brought up under the owner's URL and has to be finished before the hub
        // starts with the runtime URL.
        Hub migrate({"migrate"}, {"PELKO_DATABASE_URL_FILE=" + base + "/owner.url"});
        ASSERT_EQ(migrate.wait_exit(), 0) << migrate.output();
    }
    std::filesystem::create_directory(base + "/hub");
    std::filesystem::permissions(base + "/hub", std::filesystem::perms::owner_all);
    const std::string socket = base + "/hub/link.sock";
    // Port 0 lets the system pick a free port. The test does not need to know it, since its
    // request goes through the link socket.
    Hub hub({}, {"PELKO_LISTEN=127.0.0.1:0", "PELKO_DATABASE_URL_FILE=" + base + "/hub.url",
                 "PELKO_LINK_SOCKET=" + socket, "PELKO_KEY_FILE=" + base + "/key"});
    ASSERT_TRUE(hub.wait_for("hub started")) << hub.output();

    auto dir = statedir::open(base + "/state");
    ASSERT_TRUE(dir) << dir.error().text;
    auto store = devices::Store::open(*dir, [] { return std::chrono::system_clock::now(); });
    ASSERT_TRUE(store);
    const auto key = tunnel::PrivateKey::generate();
    devices::Device d;
    d.key = key.public_key();
    d.name = "signing in";
    // `permit` gives back the stored device, whose address is the value expected in the database
    // at the end.
    auto permitted = (*store)->permit(d);
    ASSERT_TRUE(permitted);

    RelayHost relay;
    Settings settings;
    settings.identity.key = tunnel::PrivateKey::generate();
    settings.identity.psk = tunnel::PresharedKey::generate();
    settings.identity.relay = *tunnel::own_relay(relay.text());
    settings.target = socket;
    // A plain pointer: `store` keeps ownership and outlives the link, which `ask` closes before it
    // returns.
    settings.devices = store->get();
    settings.direct_host = "127.0.0.1";
    const std::string body =
        "{\"query\":\"mutation($input: LoginInput!) { login(input: $input) { token } }\","
        "\"variables\":{\"input\":{\"username\":\"nobody\",\"password\":\"not the one\"}}}";
    const std::string request =
        "POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::io_context io(1);
    auto asked = asio::co_spawn(io, ask(std::move(settings), &key, request), asio::use_future);
    io.run_for(hub_limit);
    // Nothing runs `io` after `run_for`, so `get()` on an unfinished future would block for good.
    ASSERT_EQ(asked.wait_for(0s), std::future_status::ready);
    const std::string answer = asked.get();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << "\n" << hub.output();
    // `string_agg` joins the addresses of all rows, so two attempts would read "a,b" and fail: the
    // comparison also shows that one address was recorded, not several.
    EXPECT_EQ(db.query_text(pelko::testing::Login::Owner,
                            "select string_agg(host(client_addr), ',') from access.login_attempts"),
              devices::address_text(permitted->address))
        << answer;

    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
}

}  // namespace
}  // namespace pelko::link::hublink
