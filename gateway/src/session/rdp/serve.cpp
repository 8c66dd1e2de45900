// The RDP session driver.

#include "session/rdp/serve.hpp"

#include <fmt/core.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "rdp/sizing.hpp"
#include "runtime/time.hpp"
#include "session/opening.hpp"
#include "session/rdp/running.hpp"

namespace gateway::session::rdp {

namespace device = gateway::rdp::device;
using gateway::rdp::opening::OpenFailure;

namespace {

// FreeRDP will not make its settings without a home folder, and the
// session's environment is empty: a private one lives as long as the session.
std::string home_folder;

void remove_home() {
    if (!home_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(home_folder, ignored);
        home_folder.clear();
    }
}

struct Home {
    Home() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pelko-gateway-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {  // made 0700
            home_folder = pattern;
            ::setenv("HOME", pattern.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);
        }
    }
    ~Home() { remove_home(); }
    bool ok() const { return !home_folder.empty(); }
};

struct Outcome {
    std::uint16_t status;
    Ended reason;
};

Outcome outcome(OpenFailure f) {
    switch (f) {
        case OpenFailure::NotRdp:
            return {515, Ended::NotRdp};
        case OpenFailure::SecurityRefused:
            return {515, Ended::NoSecurity};
        case OpenFailure::CertificateRefused:
            return {515, Ended::CertificateMismatch};
        case OpenFailure::SignInRefused:
            return {769, Ended::SignInRefused};
        case OpenFailure::SignInUnfinished:
            // The device answered as an RDP server and the sign-in went no
            // further (a security choice the device does not take, say): to
            // the hub that is a sign-in the device did not accept, not a
            // fault of the gateway's.
            return {769, Ended::SignInUnfinished};
    }
    return {515, Ended::SignInUnfinished};
}

std::string end_line(Ended e) {
    return fmt::format("session ended: {}", display(e));
}

}  // namespace

asio::awaitable<Ended> serve(Hub& hub, std::unique_ptr<handshake::Opening> opening,
                             handshake::Rdp rdp, Settings settings) {
    if (rdp.security != handshake::SecurityOffer::Tls) {
        auto asking = opening::ask_for_missing(
            hub, {handshake::Credential::Username, handshake::Credential::Password},
            &opening->username, &opening->password, settings);
        auto asked = co_await std::move(asking);
        if (asked) {
            co_return *asked;
        }
    }
    auto connected = co_await opening::connect_within(opening->address, settings.connect_limit);
    if (!connected) {
        auto e = co_await opening::refuse(hub, 519, Ended::Unreachable);
        co_return e;
    }
    tcp::socket stream = std::move(*connected);
    boost::system::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);

    Home home;
    if (!home.ok()) {
        auto e = co_await opening::refuse(hub, 515, Ended::SignInUnfinished);
        co_return e;
    }
    const auto size = gateway::rdp::sizing::screen_for(opening->width, opening->height);
    gateway::rdp::opening::Terms terms;
    terms.domain = rdp.domain;
    terms.username = WipedBytes(opening->username ? opening->username->view() : std::string_view());
    terms.password = WipedBytes(opening->password ? opening->password->view() : std::string_view());
    terms.width = size.width;
    terms.height = size.height;
    terms.security = rdp.security;
    terms.certificate = rdp.certificate;
    const View view{opening->width, opening->height, opening->copy, opening->paste, opening->jpeg};
    opening.reset();

    auto ex = co_await asio::this_coro::executor;
    auto device = device::Connection::start(stream.native_handle(), std::move(terms), ex);
    auto waiting = device->wait();
    auto answered = co_await runtime::timeout(2 * settings.connect_limit, std::move(waiting));
    std::optional<device::Event> first;
    if (answered) {
        first = device->take();
    }
    auto* opened = first ? std::get_if<device::Opened>(&*first) : nullptr;
    if (!opened) {
        Outcome o{515, Ended::SignInUnfinished};
        if (first) {
            if (auto* failed = std::get_if<device::Failed>(&*first)) {
                o = outcome(failed->failure);
            }
        }
        auto e = co_await opening::refuse(hub, o.status, o.reason);
        device->finish(end_line(e), remove_home);
        co_return e;
    }
    auto loop = running::run(hub, *device, opened->width, opened->height, view, rdp.display_update,
                             settings);
    auto e = co_await std::move(loop);
    device->finish(end_line(e), remove_home);
    co_return e;
}

}  // namespace gateway::session::rdp
