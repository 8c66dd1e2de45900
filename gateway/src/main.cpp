// pelko-gateway: `listen` runs the listener, the hidden `session` one session
// on standard input. Every line goes to standard error.

#include <fmt/core.h>
#include <sys/random.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "admission.hpp"
#include "listening.hpp"
#include "options.hpp"
#include "runtime/runtime.hpp"
#include "session/serve.hpp"

namespace {

namespace asio = boost::asio;
using gateway::Options;

// Turns the command line into one of two coroutines and the outcome into an exit status. The
// listening path checks the secret file, binds, and hands the program's own path to the listener
// so that it can start sessions. The session path loads the secret, leaves root and serves the hub
// connection found on standard input. Both coroutines return a text on failure and nullopt on
// success, so main prints the reason and chooses status 1. A session that has ended, whatever
// serve reports, counts as success.
constexpr std::size_t runtime_threads = 2;

void say(std::string_view line) {
    fmt::print(stderr, "pelko-gateway: {}\n", line);
}

// "$" and a fresh time-ordered UUID (version 7).
std::string connection_id() {
    std::uint8_t b[16];
    if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // Without randomness the identifier still has to be unique per
        // process: the time and the process id carry it.
        std::uint64_t pid = static_cast<std::uint64_t>(::getpid());
        for (int i = 0; i < 8; ++i) {
            b[8 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
        }
    }
    // The low 48 bits of the millisecond clock go first, highest byte first, so that identifiers
    // sort by time: 0x0123456789AB gives bytes 01 23 45 67 89 AB and a text starting
    // "$01234567-89ab-7".
    const auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    for (int i = 0; i < 6; ++i) {
        b[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
    }
    // The version nibble 7 here and the variant bits 10 in byte 8 overwrite part of what was
    // filled in above, so they have to come after it.
    b[6] = static_cast<std::uint8_t>(0x70 | (b[6] & 0x0F));
    b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
    std::string out = "$";
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out += '-';
        }
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0F];
    }
    return out;
}

std::string own_path() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink neither adds a terminator nor reports truncation, so a result that fills the buffer
    // may be cut short and counts as a failure; the caller sees an empty text.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

asio::awaitable<std::optional<std::string>> listen(std::string address, Options options) {
    auto ex = co_await asio::this_coro::executor;
    // A secret that cannot be read fails here rather than in every session.
    if (auto secret = gateway::admission::read_secret_file(options.secret_file); !secret) {
        co_return secret.error();
    }
    auto acceptor = gateway::listening::bind(ex, address);
    if (!acceptor) {
        co_return acceptor.error();
    }
    const std::string exe = own_path();
    if (exe.empty()) {
        co_return std::string("the program's own path could not be read");
    }
    boost::system::error_code ec;
    // Asked of the socket, not taken from the argument, so a requested port 0 would be shown as
    // the port the system chose.
    const auto bound = acceptor->local_endpoint(ec);
    if (ec) {
        co_return ec.message();
    }
    std::string shown = bound.address().is_v6()
                            ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                            : fmt::format("{}:{}", bound.address().to_string(), bound.port());
    say("listening on " + shown);
    // Filled by position: the order must follow the fields of Workers.
    gateway::listening::Workers workers{
        exe,          options.secret_file,   options.loopback_devices,
        options.pass, options.other_gateway, gateway::listening::session_limit};
    co_await gateway::listening::listen(std::move(*acceptor), std::move(workers));
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> work(Options options) {
    auto ex = co_await asio::this_coro::executor;
    // Loaded before leave_root, after which the file may no longer be readable to this process.
    auto secret = gateway::admission::read_secret_file(options.secret_file);
    if (!secret) {
        co_return secret.error();
    }
    // Before the first byte from the hub or a device is read.
    if (auto left = gateway::admission::leave_root(); !left) {
        co_return left.error();
    }
    auto hub = gateway::listening::hub_connection(ex);
    if (!hub) {
        co_return hub.error();
    }
    gateway::session::Settings settings;
    settings.secret = std::make_shared<const gateway::WipedBytes>(std::move(*secret));
    settings.loopback_devices = options.loopback_devices;
    settings.pass = options.pass;
    settings.other_gateway = options.other_gateway;
    auto serving = gateway::session::serve(std::move(*hub), connection_id(), settings);
    const auto ended = co_await std::move(serving);
    say(fmt::format("session ended: {}", gateway::session::display(ended)));
    co_return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // An argc of 0 gives an empty list rather than a range that starts past its end.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (words.size() == 1 && words[0] == "--version") {
        std::printf("pelko-gateway %s\n", PELKO_VERSION);
        return 0;
    }
    std::unique_ptr<runtime::Runtime> rt;
    try {
        rt = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{runtime_threads, 0});
    } catch (...) {
        say("the runtime did not start");
        return 1;
    }
    auto command = gateway::read_command(words);
    if (!command) {
        say(command.error().said);
        say(gateway::usage);
        return 1;
    }
    std::optional<std::string> failure;
    try {
        if (auto* l = std::get_if<gateway::ListenCommand>(&*command)) {
            failure = rt->block_on(listen(l->address, l->options));
        } else {
            failure = rt->block_on(work(std::get<gateway::SessionCommand>(*command).options));
        }
    } catch (const std::exception& e) {
        // An exception out of either coroutine ends like a returned failure: one line and status
        // 1.
        failure = e.what();
    }
    if (failure) {
        say(*failure);
        return 1;
    }
    return 0;
}
