// Handshake reading, refusal, the operator prompt and the VNC sign-in.

#include "session/opening.hpp"

#include <sys/random.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "admission.hpp"
#include "handshake/handshake.hpp"
#include "runtime/time.hpp"
#include "vnc/sign_in.hpp"

namespace gateway::session::opening {

using guac_protocol::Instruction;
using handshake::Credential;

namespace {

asio::awaitable<std::optional<Ended>> prompt_loop(Hub& hub, handshake::Prompt& prompt,
                                                  std::optional<Secret>* username,
                                                  std::optional<Secret>* password) {
    for (;;) {
        if (prompt.complete()) {
            co_return std::nullopt;
        }
        auto in = co_await hub.next();
        if (!in) {
            co_return Ended::HubClosed;
        }
        auto step = prompt.on_instruction(*in);
        const bool leaving = in->opcode == "disconnect";
        in->wipe_args();
        if (std::holds_alternative<handshake::NoStep>(step)) {
            if (leaving) {
                co_return Ended::HubClosed;
            }
            continue;
        }
        std::vector<Instruction> out;
        if (auto* ack = std::get_if<Instruction>(&step)) {
            const bool refused = ack->args.size() >= 3 && ack->args[2] != "0";
            out.push_back(std::move(*ack));
            if (refused) {
                out.push_back(prompt.required());
            }
        } else {
            auto& got = std::get<handshake::Received>(step);
            auto* place = got.kind == Credential::Username ? username : password;
            place->reset();
            place->emplace(std::move(got.value));
            out.push_back(std::move(got.ack));
        }
        auto ec = co_await hub.send(out);
        if (ec) {
            co_return Ended::HubClosed;
        }
    }
}

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket* s, tcp::endpoint to) {
    auto [ec] = co_await s->async_connect(to, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// The sign-in's random pool: its bytes handed out in order; asking past
// the end copies what is left and records the shortfall.
struct Pool {
    WipedBytes bytes{640};
    std::size_t used = 0;
    bool short_of_bytes = false;

    void fill(std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), bytes.size() - used);
        std::memcpy(out.data(), bytes.data() + used, n);
        used += n;
        if (n < out.size()) {
            short_of_bytes = true;
        }
    }
};

bool fill_from_system(WipedBytes& pool) {
    std::size_t at = 0;
    for (std::size_t part : {256, 256, 128}) {
        const ssize_t n = ::getrandom(pool.data() + at, part, 0);
        if (n != static_cast<ssize_t>(part)) {
            return false;
        }
        at += part;
    }
    return true;
}

}  // namespace

asio::awaitable<Ended> refuse(Hub& hub, std::uint16_t status, Ended reason) {
    Instruction refusal = handshake::error(status);
    co_await hub.send(std::move(refusal));
    co_return reason;
}

asio::awaitable<HandshakeOutcome> handshake(Hub& hub, std::string connection_id,
                                            std::vector<std::string> pass, bool loopback_devices) {
    handshake::Handshake machine;
    std::size_t count = 0;
    for (;;) {
        if (count >= max_handshake_instructions) {
            auto e = co_await refuse(hub, 768, Ended::HandshakeFailed);
            co_return e;
        }
        ++count;
        auto in = co_await hub.next();
        if (!in) {
            co_return Ended::HubClosed;
        }
        std::optional<Instruction> select;
        if (in->opcode == "select") {
            if (!in->args.empty()) {
                for (const auto& p : pass) {
                    if (in->args[0] == p) {
                        co_return Pass{std::move(*in)};
                    }
                }
            }
            select = *in;
        }
        auto step = machine.on_instruction(*in);
        if (in->opcode == "connect") {
            in->wipe_args();
        }
        if (!step) {
            switch (step.error().kind) {
                case handshake::RefusalKind::ProtocolNotServed:
                    co_return Pass{std::move(*select)};
                case handshake::RefusalKind::Unsupported: {
                    auto e = co_await refuse(hub, 256, Ended::HandshakeFailed);
                    co_return e;
                }
                default: {
                    auto e = co_await refuse(hub, 768, Ended::HandshakeFailed);
                    co_return e;
                }
            }
        }
        auto& reply = *step;
        if (auto* send = std::get_if<Instruction>(&reply)) {
            Instruction args = std::move(*send);
            auto ec = co_await hub.send(std::move(args));
            if (ec) {
                co_return Ended::HubClosed;
            }
        } else if (auto* done = std::get_if<std::unique_ptr<handshake::Opening>>(&reply)) {
            auto opening = std::move(*done);
            if (!admission::device_permitted(opening->address.address(), loopback_devices)) {
                auto e = co_await refuse(hub, 768, Ended::RefusedAddress);
                co_return e;
            }
            Instruction ready = handshake::ready(connection_id);
            auto ec = co_await hub.send(std::move(ready));
            if (ec) {
                co_return Ended::HubClosed;
            }
            co_return std::move(opening);
        }
    }
}

asio::awaitable<std::optional<Ended>> ask_for_missing(Hub& hub, std::vector<Credential> wanted,
                                                      std::optional<Secret>* username,
                                                      std::optional<Secret>* password,
                                                      Settings settings) {
    std::vector<Credential> missing;
    for (auto k : wanted) {
        const auto* place = k == Credential::Username ? username : password;
        if (!place->has_value()) {
            missing.push_back(k);
        }
    }
    if (missing.empty()) {
        co_return std::nullopt;
    }
    auto [prompt, required] = handshake::Prompt::ask(missing);
    auto ec = co_await hub.send(std::move(required));
    if (ec) {
        co_return Ended::HubClosed;
    }
    auto loop = prompt_loop(hub, prompt, username, password);
    auto r = co_await runtime::timeout(settings.prompt_limit, std::move(loop));
    if (!r) {
        auto e = co_await refuse(hub, 776, Ended::PromptTimedOut);
        co_return e;
    }
    co_return *r;
}

asio::awaitable<std::optional<tcp::socket>> connect_within(tcp::endpoint to, Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto connecting = connect_socket(&s, to);
    auto r = co_await runtime::timeout(limit, std::move(connecting));
    if (!r || *r) {
        co_return std::nullopt;
    }
    co_return std::move(s);
}

asio::awaitable<std::variant<SignedIn, Ended>> sign_in(Hub& hub,
                                                       std::unique_ptr<handshake::Opening> opening,
                                                       Settings settings) {
    Pool pool;
    if (!fill_from_system(pool.bytes)) {
        auto e = co_await refuse(hub, 512, Ended::NoRandomness);
        co_return e;
    }
    auto connected = co_await connect_within(opening->address, settings.connect_limit);
    if (!connected) {
        auto e = co_await refuse(hub, 519, Ended::Unreachable);
        co_return e;
    }
    tcp::socket stream = std::move(*connected);
    boost::system::error_code ignored;
    stream.set_option(tcp::no_delay(true), ignored);

    auto reading = vnc::sign_in::offered(stream);
    auto offer = co_await runtime::timeout(settings.connect_limit, std::move(reading));
    if (!offer || !*offer) {
        auto e = co_await refuse(hub, 515, Ended::NotVnc);
        co_return e;
    }
    auto method = (**offer).method(opening->username.has_value(), opening->password.has_value());
    if (!method) {
        auto e = co_await refuse(hub, 515, Ended::NoSignInMethod);
        co_return e;
    }
    std::vector<Credential> wanted;
    if (*method == vnc::sign_in::Method::Password) {
        wanted = {Credential::Password};
    } else if (*method == vnc::sign_in::Method::Apple) {
        wanted = {Credential::Username, Credential::Password};
    }
    auto asking = ask_for_missing(hub, wanted, &opening->username, &opening->password, settings);
    auto asked = co_await std::move(asking);
    if (asked) {
        co_return *asked;
    }
    WipedBytes username(opening->username ? opening->username->view() : std::string_view());
    WipedBytes password(opening->password ? opening->password->view() : std::string_view());
    opening.reset();
    Pool* source = &pool;
    vnc::sign_in::RandomSource random = [source](std::span<std::uint8_t> out) {
        source->fill(out);
    };
    auto signing = vnc::sign_in::sign_in(stream, *method, username.str(), password.str(), random);
    auto done = co_await runtime::timeout(settings.connect_limit, std::move(signing));
    if (!done) {
        auto e = co_await refuse(hub, 515, Ended::SignInUnfinished);
        co_return e;
    }
    if (!*done) {
        if (done->error() == vnc::sign_in::SignInError::Denied) {
            auto e = co_await refuse(hub, 769, Ended::SignInRefused);
            co_return e;
        }
        auto e = co_await refuse(hub, 515, Ended::SignInUnfinished);
        co_return e;
    }
    if (pool.short_of_bytes) {
        auto e = co_await refuse(hub, 512, Ended::NoRandomness);
        co_return e;
    }
    co_return SignedIn{std::move(stream), (**done).width, (**done).height};
}

}  // namespace gateway::session::opening
