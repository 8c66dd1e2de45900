// The hub form's start, serving and stop, its relay choice, and its relay
// verbs.

#include "hub_form.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "devicelink/link.hpp"
#include "devices/devices.hpp"
#include "flags.hpp"
#include "hub_verbs.hpp"
#include "identity/identity.hpp"
#include "invites/invites.hpp"
#include "json/value.hpp"
#include "log.hpp"
#include "serving.hpp"
#include "tunnel/address.hpp"

namespace pelko::link::program {

namespace {

namespace asio = boost::asio;
using control::VerbError;
using control::VerbResult;

const char relay_taken[] =
    "this hub has a relay already; change it with the verbs relay.announce and relay.switch, so "
    "that its devices can follow. If the hub cannot start on its relay, start it with -relay and "
    "-replace-relay";

const char no_relay_yet[] =
    "this hub has no relay yet; start it with -relay HOST:PORT, the address of a "
    "pelko-link-relay that the hub and its devices reach (a later start keeps it)";

FormError failure(std::string text) {
    return FormError{false, std::move(text)};
}

// Whether two relay records name one relay: the same host and port on
// their first nodes.
bool same_relay(const tunnel::Relay& a, const tunnel::Relay& b) {
    if (!a.region() || !b.region() || a.region()->nodes.empty() || b.region()->nodes.empty()) {
        return false;
    }
    const auto& x = a.region()->nodes.front();
    const auto& y = b.region()->nodes.front();
    return x.host_name == y.host_name && x.derp_port == y.derp_port;
}

std::expected<void, FormError> choose_relay(const statedir::Dir& dir, std::string_view text,
                                            bool replace) {
    if (text.empty()) {
        return {};
    }
    auto relay = tunnel::own_relay(text);
    if (!relay) {
        return std::unexpected(failure(tunnel::display(relay.error())));
    }
    auto hub = identity::load_hub(dir);
    if (!hub) {
        return std::unexpected(failure(hub.error().text));
    }
    // Its relay already: nothing to replace, and a relay announced next
    // stays announced (the launcher asks for the replacement at every start
    // once it moved off a loopback relay).
    if (same_relay(hub->relay, *relay)) {
        return {};
    }
    if (!hub->relay.is_zero() && !replace) {
        return std::unexpected(failure(relay_taken));
    }
    hub->relay = *relay;
    hub->next_relay = tunnel::Relay();
    if (auto saved = hub->save(dir); !saved) {
        return std::unexpected(failure(saved.error().text));
    }
    return {};
}

hublink::Log link_log(std::shared_ptr<Log> log) {
    return [log](hublink::Level level, std::string_view message,
                 std::vector<hublink::Attribute> attributes) {
        std::vector<Attribute> as;
        as.reserve(attributes.size());
        for (auto& a : attributes) {
            as.push_back(Attribute{a.name, std::move(a.value)});
        }
        const Level l = level == hublink::Level::Info      ? Level::Info
                        : level == hublink::Level::Warning ? Level::Warning
                                                           : Level::Error;
        log->write(l, message, std::span<const Attribute>(as));
    };
}

// The address text without its pre-shared key: what may be published.
std::string public_text(const tunnel::Address& address) {
    auto facts = tunnel::parse_address(address.reveal());
    if (!facts) {
        return {};
    }
    facts->psk = tunnel::PresharedKey();
    return tunnel::address_text(*facts);
}

// The relays by their codes and where they are: an own relay's code is its
// host alone, and two relays of one host differ only by their ports.
json::Value relay_status(const tunnel::Relay& running, const tunnel::Relay& next) {
    json::Object o;
    o.insert("relay", json::Value(running.name()));
    o.insert("relayAt", json::Value(running.at()));
    if (!next.is_zero()) {
        o.insert("next", json::Value(next.name()));
        o.insert("nextAt", json::Value(next.at()));
    }
    return json::Value(std::move(o));
}

// How long a device whose link runs takes at most to read a notice: it
// reads one every so many beats.
constexpr auto notice_period = devicelink::default_beat * devicelink::default_notice_every;
// The devices a refused switch names; the rest are counted.
constexpr std::size_t devices_named = 10;

std::string named_devices(const std::vector<devices::Device>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < devices_named; ++i) {
        text += (i == 0 ? "" : ", ") + list[i].name + " (" + list[i].key.fingerprint() + ")";
    }
    if (list.size() > devices_named) {
        text += fmt::format(" and {} more", list.size() - devices_named);
    }
    return text;
}

control::Error devices_behind(const std::vector<devices::Device>& behind) {
    const bool one = behind.size() == 1;
    return control::Error{
        "devices_behind",
        fmt::format(
            "{} {} not read the announced relay yet, and a switch now would leave {} behind: "
            "{}; a device whose link runs reads it within {} minutes of relay.announce, one "
            "that starts reads it at once, and relay.show lists those still waiting: switch "
            "once none is, or revoke a device that is gone",
            behind.size(), one ? "device has" : "devices have", one ? "it" : "them",
            named_devices(behind),
            std::chrono::duration_cast<std::chrono::minutes>(notice_period).count())};
}

// The one lock of the relay verbs.
std::mutex& relay_lock() {
    static std::mutex mu;
    return mu;
}

VerbError failed(std::string text) {
    return control::Failure{std::move(text)};
}

asio::awaitable<VerbResult> verb_relay_show(std::shared_ptr<RelayVerbs> r, std::string) {
    std::lock_guard lock(relay_lock());
    auto hub = identity::load_hub(*r->dir);
    if (!hub) {
        co_return std::unexpected(failed(hub.error().text));
    }
    json::Value shown = relay_status(r->link->relay(), hub->next_relay);
    if (!hub->next_relay.is_zero()) {
        json::Array waiting;
        for (const auto& d : r->link->not_told()) {
            json::Object o;
            o.insert("name", json::Value(d.name));
            o.insert("fingerprint", json::Value(d.key.fingerprint()));
            waiting.push_back(json::Value(std::move(o)));
        }
        shown.if_object()->insert("waiting", json::Value(std::move(waiting)));
    }
    co_return shown;
}

asio::awaitable<VerbResult> verb_relay_announce(std::shared_ptr<RelayVerbs> r, std::string args) {
    auto given = control::text_arguments(args, {"relay"});
    if (!given) {
        co_return std::unexpected(VerbError(given.error()));
    }
    auto relay = tunnel::own_relay(given->find("relay")->second);
    if (!relay) {
        co_return std::unexpected(
            VerbError(control::Error{"bad_relay", tunnel::display(relay.error())}));
    }
    std::lock_guard lock(relay_lock());
    auto hub = identity::load_hub(*r->dir);
    if (!hub) {
        co_return std::unexpected(failed(hub.error().text));
    }
    hub->next_relay = *relay;
    if (auto saved = hub->save(*r->dir); !saved) {
        co_return std::unexpected(failed(saved.error().text));
    }
    r->link->announce(*relay);
    co_return relay_status(r->link->relay(), *relay);
}

asio::awaitable<VerbResult> verb_relay_switch(std::shared_ptr<RelayVerbs> r, std::string) {
    std::lock_guard lock(relay_lock());
    auto hub = identity::load_hub(*r->dir);
    if (!hub) {
        co_return std::unexpected(failed(hub.error().text));
    }
    auto switched = hub->switched();
    if (!switched) {
        co_return std::unexpected(VerbError(
            control::Error{"no_next_relay", "no relay is announced; use relay.announce first"}));
    }
    // A device that never read the next relay stays on this one, which the
    // hub leaves: it could not follow.
    if (auto behind = r->link->not_told(); !behind.empty()) {
        co_return std::unexpected(VerbError(devices_behind(behind)));
    }
    if (auto saved = switched->save(*r->dir); !saved) {
        co_return std::unexpected(failed(saved.error().text));
    }
    if (r->log) {
        r->log->info("the hub link moves to another relay",
                     {{"relay", switched->relay.name()}, {"relay_at", switched->relay.at()}});
    }
    // The server writes this reply before it stops: it waits for replies in
    // progress.
    r->stop->request();
    co_return relay_status(switched->relay, tunnel::Relay());
}

asio::awaitable<VerbResult> verb_address_public(std::shared_ptr<RelayVerbs> r, std::string) {
    json::Object o;
    o.insert("current", json::Value(public_text(r->link->address())));
    if (auto next = r->link->next()) {
        o.insert("next", json::Value(public_text(*next)));
    }
    co_return json::Value(std::move(o));
}

struct Started {
    std::shared_ptr<hublink::Link> link;
    std::unique_ptr<devices::Store> devices;
    std::unique_ptr<invites::Store> invites;
};

asio::awaitable<std::expected<Started, FormError>> start_hub_link(
    std::shared_ptr<const statedir::Dir> dir, std::string target, std::shared_ptr<Log> log,
    std::shared_ptr<control::Stop> stop) {
    auto hub = identity::load_hub(*dir);
    if (!hub) {
        co_return std::unexpected(failure(hub.error().text));
    }
    // The mesh has no relays of its own to choose from: the first start
    // names the hub's.
    if (hub->relay.is_zero()) {
        co_return std::unexpected(failure(no_relay_yet));
    }
    auto devices = devices::Store::open(*dir, [] { return std::chrono::system_clock::now(); });
    if (!devices) {
        co_return std::unexpected(failure(devices.error().text()));
    }
    auto invites = invites::Store::open(*dir);
    if (!invites) {
        co_return std::unexpected(failure(invites.error().text()));
    }
    hublink::Settings settings;
    settings.identity = hub->clone();
    settings.target = std::move(target);
    settings.devices = devices->get();
    settings.invites = invites->get();
    settings.log = link_log(log);
    // A stop during the start ends it with the start's error.
    settings.given_up = [stop] { return stop->requested(); };
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + hub_start_limit;
    auto starting = hublink::Link::start(executor, std::move(settings), deadline);
    auto link = co_await std::move(starting);
    if (!link) {
        co_return std::unexpected(failure(link.error().text));
    }
    co_return Started{std::move(*link), std::move(*devices), std::move(*invites)};
}

asio::awaitable<std::expected<void, FormError>> serve_hub(std::shared_ptr<const statedir::Dir> dir,
                                                          std::string target, bool stop_with_stdin,
                                                          Streams streams,
                                                          std::shared_ptr<Log> log) {
    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<control::Stop>(executor);
    SignalStop signals(executor, stop);

    auto starting = start_hub_link(dir, std::move(target), log, stop);
    auto started = co_await std::move(starting);
    if (!started) {
        co_return std::unexpected(started.error());
    }
    std::shared_ptr<hublink::Link> link = started->link;
    // A stop asked for while the link was starting ends the start.
    if (stop->requested()) {
        co_await link->close();
        co_return std::unexpected(
            failure(std::string(tunnel::kind_text(tunnel::Error::Kind::NotStarted))));
    }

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

    // The relay's code, and where it is: a person gives a relay with its port.
    log->info("the hub link is ready", {{"relay", link->relay().name()},
                                        {"relay_at", link->relay().at()},
                                        {"devices", std::to_string(started->devices->count())}});

    auto hub = std::make_shared<HubVerbs>();
    hub->devices = started->devices.get();
    hub->invites = started->invites.get();
    hub->now = [] { return std::chrono::system_clock::now(); };
    hub->address = [link] { return link->address(); };
    hub->relay = [link] { return link->relay().name(); };
    hub->relay_at = [link] { return link->relay().at(); };
    hub->next_relay = [link] { return link->next_relay(); };
    hub->path_of = [link](const devices::DeviceKey& key) {
        auto paths = link->paths();
        auto at = paths.find(key);
        if (at == paths.end()) {
            return MeshPath{};
        }
        return MeshPath{std::string(tunnel::text(at->second.kind)), at->second.relay};
    };
    hub->streams_of = [link](const devices::DeviceKey& key) { return link->streams_of(key); };
    hub->revoke = [link](const devices::DeviceKey& key) { return link->revoke(key); };
    auto verbs = std::make_shared<control::Verbs>(*hub_verbs(hub));
    add_relay_verbs(*verbs, std::make_shared<RelayVerbs>(RelayVerbs{dir.get(), link, stop, log}));

    control::FailureLog failures = [log](std::string_view verb, std::string_view text) {
        log->error("a control request failed",
                   {{"verb", std::string(verb)}, {"cause", std::string(text)}});
    };
    auto serving = control::serve(stop, listener, verbs, std::move(failures));
    auto served = co_await std::move(serving);
    log->info("the hub link stopped");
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

void add_relay_verbs(control::Verbs& verbs, std::shared_ptr<RelayVerbs> relay) {
    verbs["relay.show"] = [relay](std::string args) {
        return verb_relay_show(relay, std::move(args));
    };
    verbs["relay.announce"] = [relay](std::string args) {
        return verb_relay_announce(relay, std::move(args));
    };
    verbs["relay.switch"] = [relay](std::string args) {
        return verb_relay_switch(relay, std::move(args));
    };
    verbs["address.public"] = [relay](std::string args) {
        return verb_address_public(relay, std::move(args));
    };
}

std::expected<void, FormError> run_hub(std::vector<std::string> args, const Streams& streams) {
    catch_stop_signals();
    FlagSet flags = state_flags("hub");
    flags.text("target");
    flags.text("relay");
    flags.boolean("replace-relay");
    flags.boolean("stop-with-stdin");
    auto positional = flags.parse(args);
    if (!positional || flags.text_of("state").empty() || flags.text_of("target").empty() ||
        !positional->empty()) {
        return std::unexpected(wrong_use());
    }
    auto log = std::make_shared<Log>(streams.err);
    auto opened = statedir::open(flags.text_of("state"));
    if (!opened) {
        return std::unexpected(failure(opened.error().text));
    }
    auto dir = std::make_shared<statedir::Dir>(std::move(*opened));
    if (auto chosen = choose_relay(*dir, flags.text_of("relay"), flags.boolean_of("replace-relay"));
        !chosen) {
        return chosen;
    }
    asio::io_context io(1);
    auto ended = asio::co_spawn(
        io,
        serve_hub(dir, flags.text_of("target"), flags.boolean_of("stop-with-stdin"), streams, log),
        asio::use_future);
    io.run();
    auto result = ended.get();
    // The lock goes last, once everything started here has stopped.
    (void)dir->close();
    return result;
}

}  // namespace pelko::link::program
