// Sending one GraphQL operation to the hub.

#include "hub/client.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>

#include "mcp/untrusted.hpp"
#include "outgoing/client.hpp"
#include "outgoing/loopback_owner.hpp"
#include "outgoing/plain_http.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"

namespace cli::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view user_agent = "pelko-cli/" PELKO_CLI_VERSION;

std::expected<json::Value, HubFailure> unreachable(std::string message) {
    return std::unexpected(HubFailure{HubFailure::Kind::unreachable, std::move(message)});
}

void wipe(std::string& s) {
    OPENSSL_cleanse(s.data(), s.size());
}

// Said where a loopback port is held by a program of another user: any user
// may listen there, a hub run as root among them.
constexpr std::string_view another_program =
    "Another program holds the hub's port: it runs as another user of this computer, so pelko "
    "sends it nothing. Run pelko as the user that runs the hub, or use the hub's https "
    "address.";

// The addresses a hub reached over plain HTTP may be sent a request at: the
// loopback ones a listener of this user serves; and whether a listener of
// another user holds one of the others.
struct Judged {
    std::vector<outgoing::SocketAddr> own;
    bool other = false;
};

// Blocks: the listener tables are read, and each address probed.
Judged judged(const std::vector<outgoing::SocketAddr>& addresses) {
    Judged out;
    for (const outgoing::SocketAddr& to : addresses) {
        const asio::ip::address a = to.address();
        if (!a.is_loopback()) {
            continue;
        }
        const auto v6 =
            a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
        in6_addr bytes{};
        const auto held = v6.to_bytes();
        std::memcpy(bytes.s6_addr, held.data(), held.size());
        switch (outgoing::loopback::owner(bytes, to.port())) {
            case outgoing::loopback::Owner::Own:
                out.own.push_back(to);
                break;
            case outgoing::loopback::Owner::Other:
                out.other = true;
                break;
            case outgoing::loopback::Owner::None:
                break;
        }
    }
    return out;
}

// The port of an https address of this computer's loopback by any of its
// names (localhost, 127.0.0.0/8, [::1]).
std::optional<std::uint16_t> https_loopback_port(const Origin& origin) {
    const url::Url& u = origin.url();
    if (u.scheme != "https" || !u.host) {
        return std::nullopt;
    }
    const std::string host = url::serialize(*u.host);
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    boost::system::error_code bad;
    const auto literal = asio::ip::make_address(bare, bad);
    if (host != "localhost" && (bad || !literal.is_loopback())) {
        return std::nullopt;
    }
    return u.port ? *u.port : std::uint16_t{443};
}

// The exchange's copy of the token is wiped on every way out of it.
struct WipedToken {
    std::optional<std::string>& token;
    ~WipedToken() {
        if (token) {
            wipe(*token);
        }
    }
};

struct Exchange {
    Origin origin;
    std::string body;
    std::optional<std::string> token;
    Actor actor = Actor::agent;
};

// Why no answer came, whether it was the TLS handshake that failed (and on
// the hub's certificate), whether a listener of another user holds the
// hub's http port, and whether a plain request reached this user's listener
// and drew no answer it could read.
struct Unanswered {
    std::string message;
    bool tls = false;
    bool others = false;
    bool certificate = false;
    bool plain_unread = false;
};

using Answer = std::expected<std::pair<unsigned, std::string>, Unanswered>;

asio::awaitable<Answer> send(Exchange e) {
    const WipedToken wiped{e.token};
    const url::Url& u = e.origin.url();
    const std::string name = u.hostname();
    const bool tls = u.scheme == "https";
    const std::uint16_t port = u.port ? *u.port : (tls ? 443 : 80);
    outgoing::Destination to;
    // A literal address is used as written; a name is resolved here.
    std::string bare = name;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    boost::system::error_code bad;
    const auto literal = asio::ip::make_address(bare, bad);
    if (!bad) {
        to.addresses.emplace_back(literal, port);
    } else {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(executor);
        boost::system::error_code failed;
        const std::string service = std::to_string(port);
        auto resolving = resolver.async_resolve(bare, service,
                                                asio::redirect_error(asio::use_awaitable, failed));
        auto found = co_await std::move(resolving);
        if (failed) {
            co_return std::unexpected(Unanswered{fmt::format(
                "the hub's name {} does not resolve: {}", mcp::untrusted(bare), failed.message())});
        }
        for (const auto& entry : found) {
            to.addresses.push_back(entry.endpoint());
        }
    }
    if (tls) {
        outgoing::Tls t;
        if (!bad) {
            t.peer = literal;
        } else {
            t.peer = bare;
        }
        to.tls = std::move(t);
    } else {
        // Any user of this computer may listen on its loopback: neither the
        // token nor what a request holds (a check's secrets) goes to a
        // listener that is not this user's.
        auto job = [addresses = to.addresses] { return judged(addresses); };
        auto judging = runtime::blocking(std::move(job));
        Judged held = co_await std::move(judging);
        if (held.own.empty()) {
            co_return std::unexpected(Unanswered{
                held.other ? std::string(another_program)
                           : fmt::format("the hub {} cannot be reached: nothing answers at port {}",
                                         e.origin.as_text(), port),
                false, held.other});
        }
        to.addresses = std::move(held.own);
    }
    outgoing::Request request;
    request.method = "POST";
    request.target = "/graphql";
    request.host = e.origin.as_text().substr(e.origin.as_text().find("://") + 3);
    request.user_agent = std::string(user_agent);
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json"});
    if (e.actor == Actor::agent) {
        request.headers.push_back({"pelko-actor", "agent"});
    }
    if (e.token) {
        request.headers.push_back({"Authorization", "Bearer " + *e.token});
    }
    request.body = std::move(e.body);
    auto sending = outgoing::send(std::move(to), std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent) {
        const outgoing::Error& failed = sent.error();
        co_return std::unexpected(
            Unanswered{.message = fmt::format("the hub {} cannot be reached: {}",
                                              e.origin.as_text(), outgoing::display(failed)),
                       .tls = failed.stage == outgoing::Stage::Tls,
                       .certificate = failed.certificate_refused(),
                       .plain_unread = !tls && failed.stage != outgoing::Stage::Connect});
    }
    auto reading = outgoing::read_capped(*sent, answer_limit);
    auto body = co_await std::move(reading);
    if (!body) {
        co_return std::unexpected(
            Unanswered{.message = fmt::format("the hub {} broke off its answer: {}",
                                              e.origin.as_text(), outgoing::display(body.error())),
                       .plain_unread = !tls});
    }
    if (body->more) {
        co_return std::unexpected(
            Unanswered{fmt::format("the hub's answer is longer than {} bytes", answer_limit)});
    }
    co_return std::pair<unsigned, std::string>(sent->status(), std::move(body->bytes));
}

asio::awaitable<Answer> bounded(Exchange e) {
    auto done = co_await runtime::timeout(request_limit, send(std::move(e)));
    if (!done) {
        co_return std::unexpected(Unanswered{
            fmt::format("the hub did not answer within {} seconds", request_limit.count())});
    }
    co_return std::move(*done);
}

}  // namespace

std::string as_sentence(std::string text) {
    // Quotes and brackets that close after the full stop.
    static constexpr std::string_view closing[] = {
        "\"", "'", ")", "]", "\xe2\x80\x9d", "\xe2\x80\x99", "\xc2\xbb"};
    std::string_view end = text;
    for (bool more = true; more;) {
        more = false;
        for (const std::string_view c : closing) {
            if (end.ends_with(c)) {
                end.remove_suffix(c.size());
                more = true;
            }
        }
    }
    if (!text.empty() && !end.ends_with('.') && !end.ends_with('!') && !end.ends_with('?')) {
        text += '.';
    }
    return text;
}

std::optional<std::string> first_error(const json::Value& answer) {
    const json::Value* errors = json::find(answer, "/errors");
    const json::Array* list = errors ? errors->if_array() : nullptr;
    if (list == nullptr || list->empty()) {
        return std::nullopt;
    }
    const json::Value& first = list->front();
    const json::Value* message = json::find(first, "/message");
    // Kept as the hub said it, unseen characters marked, so that a name it
    // quotes reads as it was given; only the full stops that make each part
    // a sentence of its own are added.
    std::string out = message && message->if_string() ? as_sentence(*message->if_string())
                                                      : std::string("The hub refused the request.");
    if (const json::Value* fields = json::find(first, "/extensions/fields");
        fields && fields->if_array()) {
        for (const json::Value& f : *fields->if_array()) {
            const json::Value* field = json::find(f, "/field");
            const json::Value* said = json::find(f, "/message");
            if (field && field->if_string() && said && said->if_string()) {
                out +=
                    fmt::format(" At {}: {}", *field->if_string(), as_sentence(*said->if_string()));
            }
        }
    }
    out = mcp::shown(out, 500);
    const json::Value* code = json::find(first, "/extensions/code");
    if (code && code->if_string()) {
        return fmt::format("{} ({})", out, mcp::shown(*code->if_string()));
    }
    return out;
}

std::string_view not_signed_in(bool token_given) {
    // Running the same again cannot help either way; where a token comes
    // from can.
    static constexpr std::string_view no_token =
        "No token was given: set PELKO_TOKEN to an API key, which the hub's Settings > API keys "
        "makes, or to a signed-in token.";
    static constexpr std::string_view token_refused =
        "The hub refused the token in PELKO_TOKEN: it may be mistyped, revoked or expired. Set "
        "PELKO_TOKEN to an API key, which the hub's Settings > API keys makes, or to a signed-in "
        "token.";
    return token_given ? token_refused : no_token;
}

Client::Client(Origin origin, std::optional<std::string> token, Actor actor)
    : origin_(std::move(origin)), token_(std::move(token)), actor_(actor) {}

Client::~Client() {
    if (token_) {
        wipe(*token_);
    }
}

std::expected<json::Value, HubFailure> Client::request(std::string_view document,
                                                       json::Value variables) const {
    json::Object body;
    body.insert("query", document);
    body.insert("variables", std::move(variables));
    signed_out_ = false;
    forbidden_ = false;
    certificate_refused_ = false;
    https_.reset();
    another_users_.reset();
    another_users_listener_ = false;
    shape_refused_ = false;
    asio::io_context io;
    auto answer = asio::co_spawn(io, bounded(Exchange{origin_, json::write(body), token_, actor_}),
                                 asio::use_future);
    io.run();
    Answer got;
    try {
        got = answer.get();
    } catch (const std::exception& e) {
        return unreachable(fmt::format("the request to the hub failed: {}", e.what()));
    }
    if (!got) {
        another_users_listener_ = got.error().others;
        // A hub of this computer that serves https, asked in plain HTTP,
        // closes without an answer: said as the other slip is, with the
        // address to use, by a TLS greeting to the same port.
        if (got.error().plain_unread) {
            const url::Url& u = origin_.url();
            const std::uint16_t port = u.port ? *u.port : std::uint16_t{80};
            if (outgoing::plain_http::answers_tls(port)) {
                const std::string text = origin_.as_text();
                if (auto secure = Origin::parse("https" + text.substr(text.find("://")))) {
                    https_ = std::move(*secure);
                    return unreachable(fmt::format("The hub at {} answers over HTTPS. Use {}.",
                                                   u.host_text(), https_->as_text()));
                }
            }
        }
        // A certificate this computer does not trust is, on a hub of one's
        // own, most often signed by a CA of one's own, which the command
        // line is given as it is given to the hub.
        if (got.error().certificate) {
            certificate_refused_ = true;
            return unreachable(fmt::format(
                "{} Its certificate is not signed by a CA this computer trusts, or does not name "
                "{}: for a CA of your own, set SSL_CERT_FILE to a bundle that holds it beside the "
                "public ones.",
                as_sentence(std::move(got.error().message)), origin_.url().hostname()));
        }
        // Said as the desktop says it, by the same probe at 127.0.0.1,
        // where a hub of this computer serves whichever loopback name was
        // typed; only where a listener of this user holds the port, as the
        // http address is then sent the token.
        const auto port = got.error().tls ? https_loopback_port(origin_) : std::nullopt;
        const auto holder =
            port ? outgoing::loopback::owner(*port) : outgoing::loopback::Owner::None;
        const std::string use = port ? fmt::format("http://127.0.0.1:{}", *port) : std::string();
        if (holder == outgoing::loopback::Owner::Own &&
            outgoing::plain_http::answers_plain_http(*port)) {
            if (auto plain = Origin::parse(use)) {
                plain_http_ = std::move(*plain);
            }
            return unreachable(fmt::format("The hub at {} answers over plain HTTP. Use {}.",
                                           origin_.url().host_text(), use));
        }
        // Another user's listener is sent nothing more than the greeting
        // already sent, not even the probe; what the handshake found and
        // what that user can do are said at once, since this user's pelko
        // would refuse the http address as well.
        if (holder == outgoing::loopback::Owner::Other) {
            if (auto plain = Origin::parse(use)) {
                another_users_ = std::move(*plain);
            }
            return unreachable(fmt::format(
                "{} The program on port {} runs as another user of this computer, so pelko "
                "sends it nothing more. A hub that serves plain HTTP there, as make run's does, "
                "is reached by pelko run as that user with --hub {}.",
                as_sentence(std::move(got.error().message)), *port, use));
        }
        return unreachable(std::move(got.error().message));
    }
    auto parsed = json::parse(got->second);
    if (!parsed || !parsed->if_object()) {
        return unreachable(fmt::format("the hub answered {} without a GraphQL answer", got->first));
    }
    if (auto refused = first_error(*parsed)) {
        const json::Value* code = json::find(*parsed, "/errors/0/extensions/code");
        const std::string_view said =
            code && code->if_string() ? std::string_view(*code->if_string()) : "";
        signed_out_ = said == "UNAUTHENTICATED";
        forbidden_ = said == "FORBIDDEN";
        const json::Value* fields = json::find(*parsed, "/errors/0/extensions/fields");
        shape_refused_ =
            said == "VALIDATION" && fields && fields->if_array() &&
            std::any_of(fields->if_array()->begin(), fields->if_array()->end(),
                        [](const json::Value& f) {
                            const json::Value* field = json::find(f, "/field");
                            return field && field->if_string() && *field->if_string() == "input";
                        });
        return std::unexpected(HubFailure{HubFailure::Kind::refused, std::move(*refused)});
    }
    const json::Value* data = parsed->if_object()->find("data");
    if (data == nullptr || data->is_null()) {
        return unreachable(fmt::format("the hub answered {} without data", got->first));
    }
    return *data;
}

}  // namespace cli::hub
