// The device and join forms: their start, serving and stop.

#include "device_form.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "control/control.hpp"
#include "flags.hpp"
#include "identity/identity.hpp"
#include "invites/invites.hpp"
#include "log.hpp"
#include "serving.hpp"
#include "statedir/statedir.hpp"

namespace pelko::link::program {

namespace {

namespace asio = boost::asio;
using control::VerbResult;

// The longest hub name, as DNS allows.
constexpr std::size_t longest_hub_name = 253;
// The buffer of the invite's line; a longer line is still read whole.
constexpr std::size_t invite_buffer = 4096;

FormError failure(std::string text) {
    return FormError{false, std::move(text)};
}

// A word as a POSIX shell takes it back.
std::string shell_word(const std::string& word) {
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_./:=@%+-") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// This program as the person who ran it may type it again: nothing when
// the PATH finds this very program as pelko-link, else its own path (a
// build folder's program, say, which nothing puts on the PATH).
std::optional<std::string> own_path_off_the_path() {
    std::error_code ec;
    const auto self = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        if (dir.empty()) {
            continue;
        }
        const std::filesystem::path candidate = std::filesystem::path(dir) / "pelko-link";
        if (::access(candidate.c_str(), X_OK) != 0) {
            continue;
        }
        // The first found is the one a shell runs.
        std::error_code missing;
        const auto found = std::filesystem::canonical(candidate, missing);
        if (!missing && found == self) {
            return std::nullopt;
        }
        break;
    }
    return self.string();
}

bool valid_hub_name(std::string_view name) {
    if (name.size() > longest_hub_name) {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Up to and including the first line feed, or to the end of the input; a
// read error ends the line.
std::string read_line(int fd) {
    std::string line;
    char buffer[invite_buffer];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return line;
        }
        const std::string_view part(buffer, static_cast<std::size_t>(n));
        const auto end = part.find('\n');
        if (end != std::string_view::npos) {
            line.append(part.substr(0, end + 1));
            return line;
        }
        line.append(part);
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

asio::awaitable<VerbResult> verb_status(std::shared_ptr<devicelink::Link> link, std::string) {
    co_return device_status(link->local_addr(), link->path());
}

asio::awaitable<std::expected<void, FormError>> serve_device(
    std::shared_ptr<const statedir::Dir> dir, std::shared_ptr<identity::Device> id,
    std::string listen, bool stop_with_stdin, Streams streams, std::shared_ptr<Log> log) {
    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<control::Stop>(executor);
    SignalStop signals(executor, stop);

    devicelink::Settings settings;
    settings.identity = id->clone();
    settings.listen = std::move(listen);
    settings.save = [dir](const identity::Device& d) { return d.save(*dir); };
    auto started = devicelink::Link::start(executor, std::move(settings));
    if (!started) {
        co_return std::unexpected(failure(started.error().text));
    }
    std::shared_ptr<devicelink::Link> link = *started;

    auto socket = dir->listen("control.sock");
    if (!socket) {
        co_await link->close();
        co_return std::unexpected(failure(socket.error().text));
    }
    auto listener = std::make_shared<control::unix_socket::acceptor>(executor);
    boost::system::error_code ec;
    listener->assign(control::unix_socket(), socket->get(), ec);
    if (ec) {
        co_await link->close();
        co_return std::unexpected(failure("the control socket cannot be served: " + ec.message()));
    }
    socket->release();
    std::optional<StopWithInput> input;
    if (stop_with_stdin) {
        input.emplace(streams.in, executor, stop);
    }

    log->info("the device link is ready", {{"local", endpoint_text(link->local_addr())},
                                           {"key", id->key.public_key().fingerprint()}});

    auto verbs = std::make_shared<control::Verbs>();
    (*verbs)["status"] = [link](std::string args) { return verb_status(link, std::move(args)); };
    // Named before the co_await: GCC 12 released the log that a lambda
    // temporary of the awaited expression held twice.
    control::FailureLog failures = [log](std::string_view verb, std::string_view text) {
        log->error("a control request failed",
                   {{"verb", std::string(verb)}, {"cause", std::string(text)}});
    };
    auto serving = control::serve(stop, listener, verbs, std::move(failures));
    auto served = co_await std::move(serving);
    log->info("the device link stopped");
    input.reset();
    stop->request();
    co_await link->close();
    if (!served) {
        co_return std::unexpected(
            failure("the control socket accepts no more: " + served.error().message()));
    }
    co_return std::expected<void, FormError>{};
}

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

json::Value device_status(const asio::ip::tcp::endpoint& local, const tunnel::Path& path) {
    json::Object o;
    o.insert("role", json::Value("device"));
    o.insert("local", json::Value(endpoint_text(local)));
    o.insert("path", json::Value(std::string(tunnel::text(path.kind))));
    // Milliseconds with microsecond resolution, without trailing zeros.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(path.latency).count();
    std::string ms = std::to_string(us / 1000);
    if (us % 1000 != 0) {
        std::string fraction = std::to_string(1000 + us % 1000).substr(1);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
        ms += "." + fraction;
    }
    o.insert("latencyMs", json::Value(*json::Number::from_text(ms)));
    return json::Value(std::move(o));
}

std::expected<void, FormError> run_device(std::vector<std::string> args, const Streams& streams) {
    catch_stop_signals();
    FlagSet flags = state_flags("device");
    flags.text("listen", "127.0.0.1:0");
    flags.boolean("stop-with-stdin");
    auto positional = flags.parse(args);
    if (!positional || flags.text_of("state").empty() || !positional->empty()) {
        return std::unexpected(wrong_use());
    }
    auto log = std::make_shared<Log>(streams.err);
    auto opened = statedir::open(flags.text_of("state"));
    if (!opened) {
        return std::unexpected(failure(opened.error().text));
    }
    auto dir = std::make_shared<statedir::Dir>(std::move(*opened));
    auto id = identity::load_device(*dir);
    if (!id) {
        (void)dir->close();
        return std::unexpected(failure(id.error().text));
    }
    asio::io_context io(1);
    // Named first: GCC 12 destroys a coroutine's by-value arguments twice
    // when they are temporaries of the calling expression.
    auto device = std::make_shared<identity::Device>(std::move(*id));
    std::string listen = flags.text_of("listen");
    const bool stop_with_stdin = flags.boolean_of("stop-with-stdin");
    auto serving = serve_device(dir, device, listen, stop_with_stdin, streams, log);
    auto ended = asio::co_spawn(io, std::move(serving), asio::use_future);
    io.run();
    auto result = ended.get();
    // The lock goes last, once everything started here has stopped.
    (void)dir->close();
    return result;
}

std::expected<void, FormError> run_join(std::vector<std::string> args, const Streams& streams) {
    FlagSet flags = state_flags("join");
    flags.text("hub-name");
    auto positional = flags.parse(args);
    if (!positional || flags.text_of("state").empty() || !positional->empty() ||
        !valid_hub_name(flags.text_of("hub-name"))) {
        return std::unexpected(wrong_use());
    }
    // The invite is a secret: it is neither echoed nor logged.
    std::string line = read_line(streams.in);
    auto invite = invites::Invite::parse(line);
    OPENSSL_cleanse(line.data(), line.size());
    if (!invite) {
        return std::unexpected(failure(invite.error().text));
    }
    auto opened = statedir::open(flags.text_of("state"));
    if (!opened) {
        return std::unexpected(failure(opened.error().text));
    }
    statedir::Dir dir = std::move(*opened);
    auto id = identity::load_device(dir);
    if (!id) {
        (void)dir.close();
        return std::unexpected(failure(id.error().text));
    }
    // A join that waits on a relay says which, and for how long at most.
    const int err = streams.err;
    devicelink::Trying trying = [err](const devicelink::Error::Relay& relay) {
        write_all(err, "pelko-link: joining the hub through the invite's relay " + relay.at +
                           ", for up to " + std::to_string(join_limit.count()) + " seconds\n");
    };
    asio::io_context io(1);
    auto joining = devicelink::join(*invite, std::move(*id), join_limit, std::move(trying));
    auto ended = asio::co_spawn(io, std::move(joining), asio::use_future);
    io.run();
    auto joined = ended.get();
    if (!joined) {
        (void)dir.close();
        return std::unexpected(failure(joined.error().text));
    }
    joined->hub_name = flags.text_of("hub-name");
    auto saved = joined->save(dir);
    (void)dir.close();
    if (!saved) {
        return std::unexpected(failure(saved.error().text));
    }
    const std::string state = flags.text_of("state");
    std::string said = "This device has joined the hub. Its key fingerprint is " +
                       joined->key.public_key().fingerprint() +
                       ".\nStart the link with: pelko-link device -state " + state + "\n";
    // Where the PATH has no pelko-link, or another one, the command the
    // person can type ends the message.
    if (const auto own = own_path_off_the_path()) {
        said += "pelko-link is not on the PATH here; start the link with: " + shell_word(*own) +
                " device -state " + shell_word(state) + "\n";
    }
    write_all(streams.out, said);
    return {};
}

}  // namespace pelko::link::program
