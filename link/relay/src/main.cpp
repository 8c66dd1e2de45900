// pelko-link-relay -listen HOST:PORT: the mesh relay as a program of its own.
// It prints "pelko-link-relay: listening on ADDR" on standard error once it
// accepts connections, a line for each warning (refused connections,
// dropped messages), and runs until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/text.hpp"
#include "relay/relay.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Main hands data() to fputs, which needs a closing NUL: a view of a whole literal has one, a view
// of part of a string would not.
constexpr std::string_view usage = "usage: pelko-link-relay -listen HOST:PORT\n";

constexpr std::string_view help =
    "usage: pelko-link-relay -listen HOST:PORT\n"
    "The device link's relay, where the hub's link agent (pelko-link hub) and the devices\n"
    "that join it meet. HOST:PORT is where it listens: an address of this computer's that\n"
    "the hub's link and the devices both reach ([IPv6]:PORT for IPv6), the relay the hub's\n"
    "link is started on (pelko-link hub -relay HOST:PORT). It prints\n"
    "\"pelko-link-relay: listening on ADDR\" on standard error once it accepts connections,\n"
    "a line for each warning, and runs until SIGINT or SIGTERM.\n"
    "  --help     print this help\n"
    "  --version  print the version\n";

// A word of the command line as an error shows it.
constexpr std::size_t shown_word_limit = 100;

std::string shown_word(std::string_view word) {
    // Control characters go and the rest stays: bo, ESC, [2Jgus is shown as bo[2Jgus.
    return encoding::text::clean(word, shown_word_limit);
}

// What the command line asks for: the relay's address, help, or neither
// (a wrong command line, with what is wrong in it unless nothing was given).
struct Asked {
    // Set only when the whole command line was read with neither help nor an error in it; its form
    // is still unchecked.
    std::optional<std::string> listen;
    bool help = false;
    // Filled even when there are no arguments at all; main then leaves it unprinted by looking at
    // argc.
    std::string wrong;
};

// Reads left to right and returns at the first help or error, so "--help bogus" gives help while
// "bogus --help" names bogus.
Asked read_flags(int argc, char** argv) {
    std::optional<std::string> value;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // Dropping one dash lets the comparisons below serve both spellings; errors quote argv[i],
        // which still has both.
        if (a.starts_with("--")) {
            a.remove_prefix(1);
        }
        if (a == "-help" || a == "-h") {
            return Asked{std::nullopt, true, {}};
        }
        const bool listen = a == "-listen" || a.starts_with("-listen=");
        if (listen && value) {
            return Asked{std::nullopt, false, "-listen is given twice"};
        }
        if (a == "-listen" && i + 1 < argc) {
            // The next word is taken whatever it looks like: "-listen --help" makes --help the
            // address, which main refuses for want of a colon.
            value = argv[++i];
        } else if (a == "-listen") {
            return Asked{std::nullopt, false, "-listen needs its HOST:PORT"};
        } else if (listen) {
            value = std::string(a.substr(8));
        } else {
            return Asked{std::nullopt, false,
                         fmt::format("unknown {} {}", a.starts_with("-") ? "option" : "argument",
                                     shown_word(argv[i]))};
        }
    }
    return Asked{value, false, value ? std::string() : "-listen HOST:PORT is needed"};
}

// The brackets keep an IPv6 address's own colons apart from the port's, as in [::1]:7000, the form
// -listen takes too.
std::string shown(const tcp::endpoint& e) {
    if (e.address().is_v6()) {
        return fmt::format("[{}]:{}", e.address().to_string(), e.port());
    }
    return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace

// Ends with 0 after help, the version or a signal, 1 when the address cannot be listened on, and 2
// for a wrong or empty command line.
int main(int argc, char** argv) {
    // Known only as the sole argument: beside others, read_flags reports it as an unknown option.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("pelko-link-relay %s\n", PELKO_VERSION);
        return 0;
    }
    const Asked asked = read_flags(argc, argv);
    if (asked.help) {
        std::fputs(help.data(), stdout);
        return 0;
    }
    const std::optional<std::string>& listen = asked.listen;
    // The last colon divides host from port, so [::1]:7000 splits into [::1] and 7000.
    const auto colon = listen ? listen->rfind(':') : std::string::npos;
    if (!listen || colon == std::string::npos) {
        // Nothing given asks for the usage alone.
        if (argc > 1) {
            const std::string wrong =
                listen ? fmt::format("-listen takes HOST:PORT, not {}", shown_word(*listen))
                       : asked.wrong;
            std::fprintf(stderr, "pelko-link-relay: %s\n", wrong.c_str());
        }
        std::fputs(usage.data(), stderr);
        return 2;
    }
    std::string host = listen->substr(0, colon);
    const std::string port = listen->substr(colon + 1);
    // The size check also keeps front() and back() off an empty host, as in ":7000".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    asio::io_context io(1);
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    // An empty host listens on the IPv6 wildcard. The port must be a number: a service name such
    // as http is refused, not looked up.
    auto found = resolver.resolve(host.empty() ? "::" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
        std::fprintf(stderr, "pelko-link-relay: %s cannot be listened on\n", listen->c_str());
        return 1;
    }
    tcp::acceptor acceptor(io);
    const tcp::endpoint at = found.begin()->endpoint();
    acceptor.open(at.protocol(), ec);
    if (!ec) {
        // Must come before bind to have effect: it lets a restarted relay take its port again
        // while old connections linger in TIME_WAIT. Bind then overwrites ec, so its result alone
        // decides.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(at, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        std::fprintf(stderr, "pelko-link-relay: %s cannot be listened on: %s\n", listen->c_str(),
                     ec.message().c_str());
        return 1;
    }
    pelko::link::relay::Options options;
    // The relay calls this for dropped messages on its own thread, not the one in io.run(). The
    // view need not end in a NUL, hence the explicit length.
    options.warn = [](std::string_view text) {
        std::fprintf(stderr, "pelko-link-relay: %.*s\n", static_cast<int>(text.size()),
                     text.data());
        std::fflush(stderr);
    };
    // The relay takes the listening socket over to its own context and thread, so io is left with
    // just the signals to wait for.
    auto relay = pelko::link::relay::Relay::start(std::move(acceptor), std::move(options));
    // Asked of the relay, not taken from the command line: with port 0 this shows the port the
    // system chose.
    std::fprintf(stderr, "pelko-link-relay: listening on %s\n",
                 shown(relay->local_endpoint()).c_str());
    std::fflush(stderr);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // The pending wait is what keeps io.run() from returning at once. The references hold because
    // main stays in io.run() until this handler stops it.
    signals.async_wait([&](const boost::system::error_code&, int) {
        // Blocks until the relay's thread has been joined, so it must run on another thread, as it
        // does here on main's.
        relay->stop();
        io.stop();
    });
    // Otherwise a warning written after the reader of standard error has gone would end the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    io.run();
    return 0;
}
