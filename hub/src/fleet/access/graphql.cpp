#include "fleet/access/keys/graphql.hpp"

#include "clock.hpp"
#include "config.hpp"
#include "fleet/access/browser.hpp"
#include "fleet/access/client_addr.hpp"
#include "fleet/access/device_marks.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/sign_ins.hpp"
#include "fleet/credentials/secret_json.hpp"
#include "fleet/events/bus.hpp"
#include "graphql/define.hpp"
#include "graphql/extension.hpp"
#include "http/added_headers.hpp"
#include "scalars.hpp"

// Last: it opens a namespace named like the engine inside the access area's,
// which would hide the engine from the headers above.
#include "fleet/access/graphql.hpp"

namespace hub::fleet::access::graphql {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
using Instant = std::chrono::system_clock::time_point;
using Answer = std::expected<gql::Output, gql::Error>;
using Payload = std::shared_ptr<const AuthPayload>;

constexpr std::string_view operator_type = "Operator";

constexpr std::string_view sign_in_browser_description =
    "Signs a browser in; needs no token. Refused before any attempt is recorded unless\n"
    "the request comes from the public origin, which the refusal names in its `origin`\n"
    "extension. Sets the `__Host-pelko` cookie; once signed in, deletes the browser token\n"
    "the request's cookie held, which the new cookie overwrites.";

// The sign-in's credentials. Held only as long as the sign-in needs them; the
// password is wiped when it is dropped.
struct LoginInput {
    std::string username;
    Password password;
    std::optional<std::string> totp_code;
    // The desktop's device mark, which it keeps beside its token.
    std::optional<std::string> device_mark;
};

std::optional<LoginInput> read_input(const json::value* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    const json::object& o = value->get_object();
    const auto* username = o.if_contains("username");
    const auto* password = o.if_contains("password");
    const auto* code = o.if_contains("totpCode");
    const auto* mark = o.if_contains("deviceMark");
    if (!username || !username->is_string() || !password || !password->is_string() ||
        (code && !code->is_string() && !code->is_null()) ||
        (mark && !mark->is_string() && !mark->is_null())) {
        return std::nullopt;
    }
    LoginInput input{std::string(username->get_string()),
                     Password(std::string_view(password->get_string())), std::nullopt,
                     std::nullopt};
    if (code && code->is_string()) {
        input.totp_code = std::string(code->get_string());
    }
    if (mark && mark->is_string()) {
        input.device_mark = std::string(mark->get_string());
    }
    return input;
}

// Reads the sign-in's input, then wipes the strings of the coerced argument:
// the engine keeps it until the whole operation has run, and the password
// is to live only in its own wiped holder.
std::optional<LoginInput> take_input(const gql::ResolveContext& ctx) {
    const json::value* given = ctx.arg("input");
    auto input = read_input(given);
    if (given != nullptr) {
        // The engine's own argument object, not a constant one: it only
        // hands resolvers a read-only view of it.
        credentials::secret::wipe_strings(const_cast<json::value&>(*given));
    }
    return input;
}

gql::Error unreadable_input() {
    return api_errors::internal(std::string_view("the input of a sign-in cannot be read"));
}

gql::Output profile_output(OperatorProfile profile) {
    return gql::Output::object(std::move(profile), std::string(operator_type));
}

// A sign-in that succeeded, and the device mark it gives (empty when the
// random source failed: the sign-in stands without one).
struct Signed {
    login::SignedIn signed_in;
    std::string mark;
};

// The shared body of both sign-ins: gathers what the procedure needs from
// the request and runs it. `mark` is the device mark the sign-in carries.
asio::awaitable<std::expected<Signed, gql::Error>> sign_in(const gql::ResolveContext& ctx,
                                                           LoginInput input, login::Issue issue,
                                                           std::optional<std::string> mark) {
    auto client = need<ClientAddr>(ctx);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto clock = need<clock::SharedClock>(ctx);
    if (!clock) {
        co_return std::unexpected(std::move(clock.error()));
    }
    if (!**clock) {
        co_return std::unexpected(unavailable());
    }
    // In the database's precision, so that the expiry answered is the one stored.
    const Instant now = std::chrono::floor<std::chrono::microseconds>((**clock)->now());
    const auto* declared = ctx.data<actor::Declaration>();
    auto config = need<std::shared_ptr<const config::Config>>(ctx);
    if (!config) {
        co_return std::unexpected(std::move(config.error()));
    }
    auto pool = need<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto bus = need<events::Bus>(ctx);
    if (!bus) {
        co_return std::unexpected(std::move(bus.error()));
    }
    auto vault = need<std::shared_ptr<const credentials::vault::Vault>>(ctx);
    if (!vault || !**vault) {
        co_return std::unexpected(unavailable());
    }

    const bool link_mode = (**config) && (**config)->link_socket.has_value();
    // Sign-ins take turns for the verification; a caller signed in with the
    // operator's own rights goes first and is never refused. One whose turn
    // does not come soon is told to try again, 503, rather than left
    // waiting behind a crowd's wrong passwords.
    const auto* caller = ctx.data<identity::Identity>();
    sign_ins::Asking asking{
        .client = (*client)->address,
        .counting = link_mode ? sign_ins::Counting::Address : sign_ins::Counting::Network,
        .exempt = caller != nullptr && !caller->credential().limited,
    };
    // Its place in line follows whether its client still sends.
    if (const auto* ends = ctx.data<sign_ins::ClientEnds>()) {
        asking.ends = ends->when;
    }
    // A device the hub marked at an earlier sign-in waits in a line of its
    // own; a mark the hub's key did not sign costs no more than its check.
    // A caller still signed in carries its mark as anyone does: the
    // address's throttle leaves it alone as it leaves alone the others.
    std::optional<device_marks::Valid> marked;
    if (mark && !mark->empty()) {
        auto checking =
            device_marks::valid(device_marks::current(), **pool, ***vault, std::move(*mark), now);
        marked = co_await std::move(checking);
        if (marked) {
            asking.mark = marked->id;
        }
    }
    auto taking = sign_ins::take_turn(sign_ins::line(), std::move(asking));
    std::optional<sign_ins::Ticket> turn = co_await std::move(taking);
    if (!turn) {
        if (const auto* headers = ctx.data<http::AddedHeaders>()) {
            headers->set_status(503);
            headers->add("Retry-After", std::to_string(sign_ins::retry_after.count()));
        }
        co_return std::unexpected(error::Error::of(error::Kind::SignInsCrowded).into_graphql());
    }
    login::Attempt attempt{
        .username = std::move(input.username),
        .password = std::move(input.password),
        .code = std::move(input.totp_code),
        .issue = std::move(issue),
        .at = now,
        .client = (*client)->address,
        .actor = declared ? *declared : actor::Declaration{},
        .link_mode = link_mode,
    };
    // The address's throttle does not refuse what the line counted as the
    // mark's: that device's own failures are counted by its mark.
    if (marked && turn->marked()) {
        attempt.marked_for = marked->account;
    }
    auto signed_in = co_await login::login(std::move(attempt), **pool, **bus, **vault);
    if (!signed_in) {
        // A second factor that does not open is the hub's fault, not the
        // client's.
        turn->finish(signed_in.error().kind == error::Kind::WrongCredentials
                         ? sign_ins::Outcome::Failed
                         : sign_ins::Outcome::Other);
        co_return std::unexpected(signed_in.error().into_graphql());
    }
    turn->finish(sign_ins::Outcome::SignedIn);
    const auto account = device_marks::account_of(***vault, signed_in->account);
    device_marks::current().verified(account);
    auto made = device_marks::make(***vault, account, now);
    co_return Signed{std::move(*signed_in), made ? std::move(*made) : std::string()};
}

asio::awaitable<Answer> login_field(const gql::ResolveContext& ctx) {
    auto input = take_input(ctx);
    if (!input) {
        co_return std::unexpected(unreadable_input());
    }
    login::Issue issue = login::Issue::desktop();
    auto mark = std::move(input->device_mark);
    auto signed_in = co_await sign_in(ctx, std::move(*input), std::move(issue), std::move(mark));
    if (!signed_in) {
        co_return std::unexpected(std::move(signed_in.error()));
    }
    auto payload = std::make_shared<const AuthPayload>(
        AuthPayload{std::move(signed_in->signed_in.account), std::move(signed_in->signed_in.token),
                    signed_in->signed_in.expires_at, std::move(signed_in->mark)});
    co_return gql::Output::object(Payload(std::move(payload)), "AuthPayload");
}

// The refusal of a browser sign-in from a page elsewhere names the hub's own
// address (`origin`), so that the page can send the operator there. It is no
// secret: every page the hub serves names it in its content security policy.
gql::Error other_origin(const gql::ResolveContext& ctx) {
    gql::Error out = error::Error::of(error::Kind::OtherOrigin).into_graphql();
    const auto* config = ctx.data<std::shared_ptr<const config::Config>>();
    if (config != nullptr && *config && !(*config)->public_origin.empty()) {
        out.extensions["origin"] = (*config)->public_origin;
    }
    return out;
}

asio::awaitable<Answer> sign_in_browser(const gql::ResolveContext& ctx) {
    auto input = take_input(ctx);
    if (!input) {
        co_return std::unexpected(unreadable_input());
    }
    if (ctx.data<browser::SameOrigin>() == nullptr) {
        co_return std::unexpected(other_origin(ctx));
    }
    auto headers = need<http::AddedHeaders>(ctx);
    if (!headers) {
        co_return std::unexpected(std::move(headers.error()));
    }
    auto issue = login::Issue::browser(ctx.data<identity::Identity>());
    // The browser's mark is its cookie alone, read only from the hub's own
    // pages (as the session cookie is).
    std::optional<std::string> mark;
    if (const auto* kept = ctx.data<browser::MarkCookie>()) {
        mark = kept->value;
    }
    auto signed_in = co_await sign_in(ctx, std::move(*input), std::move(issue), std::move(mark));
    if (!signed_in) {
        co_return std::unexpected(std::move(signed_in.error()));
    }
    browser::SetCookie cookie = browser::signed_in(signed_in->signed_in.token.view());
    (*headers)->add("set-cookie", std::move(cookie.value));
    if (!signed_in->mark.empty()) {
        (*headers)->add("set-cookie", device_marks::cookie(signed_in->mark).value);
    }
    BrowserSignIn answer{OperatorProfile::from(signed_in->signed_in.account),
                         signed_in->signed_in.expires_at};
    co_return gql::Output::object(std::move(answer), "BrowserSignIn");
}

asio::awaitable<Answer> logout(const gql::ResolveContext& ctx) {
    if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto clock = need<clock::SharedClock>(ctx);
    if (!clock || !**clock) {
        co_return std::unexpected(unavailable());
    }
    const Instant now = (**clock)->now();
    auto client = need<ClientAddr>(ctx);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto who = need<identity::Identity>(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto pool = need<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const bool browser_session = (*who)->kind == AccessKind::Browser;
    auto done = co_await login::sign_out::logout(**pool, **who, now, (*client)->address);
    if (!done) {
        co_return std::unexpected(done.error().into_graphql());
    }
    if (browser_session) {
        if (const auto* headers = ctx.data<http::AddedHeaders>()) {
            headers->add("set-cookie", browser::signed_out().value);
        }
    }
    co_return gql::Output(true);
}

// What `me` answers without a read: a refusal, or the operator as the
// request's own token look-up read its row with the token (one statement for
// the whole request, and the answer describes the operator the request was
// admitted as). Nothing when the row has to be read: a WebSocket's
// operations run long after their look-up.
std::optional<Answer> me_at_once(const gql::ResolveContext& ctx) {
    if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto who = need<identity::Identity>(ctx);
    if (!who) {
        return std::unexpected(std::move(who.error()));
    }
    if (!(*who)->actor) {
        return std::unexpected(error::Error::of(error::Kind::Unauthenticated).into_graphql());
    }
    if (const auto& read = (*who)->operator_totp_enabled) {
        return profile_output(
            OperatorProfile{(*who)->operator_id.to_string(), (*who)->operator_name, *read});
    }
    return std::nullopt;
}

// Whether `me` answers this request at once: the identity holds what its
// look-up read of the operator, or there is none (then refused at once).
bool me_answers_at_once(const gql::ExtensionContext& ctx) {
    const auto* who = ctx.data<identity::Identity>();
    return who == nullptr || who->operator_totp_enabled.has_value();
}

Answer me_now(const gql::ResolveContext& ctx) {
    if (auto answer = me_at_once(ctx)) {
        return std::move(*answer);
    }
    return std::unexpected(api_errors::internal(std::string_view("me was asked at once")));
}

asio::awaitable<Answer> me(const gql::ResolveContext& ctx) {
    if (auto answer = me_at_once(ctx)) {
        co_return std::move(*answer);
    }
    auto who = need<identity::Identity>(ctx);
    auto pool = need<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    auto account = co_await store::account_by_id(**pool, (*who)->operator_id);
    if (!account) {
        co_return std::unexpected(error::Error::from_database(account.error()).into_graphql());
    }
    if (!*account) {
        co_return std::unexpected(error::Error::of(error::Kind::Unauthenticated).into_graphql());
    }
    co_return profile_output(OperatorProfile::from(**account));
}

// A field resolved from the parent value of type P.
template <class P, class Read>
gql::Field member(std::string name, gql::TypeRef type, Read read, std::string description = {}) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [read](const gql::ResolveContext& ctx) -> Answer {
        const P* parent = ctx.parent_as<P>();
        if (parent == nullptr) {
            return std::unexpected(
                api_errors::internal(std::string_view("an access object has another value")));
        }
        return read(*parent);
    };
    return f;
}

gql::Field root_field(std::string name, gql::TypeRef type, std::string description,
                      gql::AsyncResolver resolve) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve_async = std::move(resolve);
    return f;
}

}  // namespace

OperatorProfile OperatorProfile::from(const store::Account& account) {
    return OperatorProfile{account.id.to_string(), account.username,
                           account.totp_secret_enc.has_value()};
}

namespace {

// Both components register these (`Operator` answers `me` and the sign-ins):
// they keep one origin.
void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<OperatorProfile>(std::move(type)));
}

void register_types(gql::SchemaBuilder& builder) {
    add(builder, gql::input_type("LoginInput", "`LoginInput`. No `Debug`: it holds the password.",
                                 {{"username", "String!", std::nullopt, {}},
                                  {"password", "String!", std::nullopt, {}},
                                  {"totpCode", "String", std::nullopt, {}},
                                  {"deviceMark", "String", std::nullopt, {}}}));

    add(builder,
        gql::object_type(
            std::string(operator_type),
            "`Operator`: the signed-in account as the client sees it. The code calls it\n"
            "`OperatorProfile` to keep it apart from the acting operator that other parts read "
            "from\n"
            "each request.",
            {member<OperatorProfile>(
                 "id", "ID!", [](const OperatorProfile& p) -> Answer { return gql::Output(p.id); }),
             member<OperatorProfile>(
                 "username", "String!",
                 [](const OperatorProfile& p) -> Answer { return gql::Output(p.username); }),
             member<OperatorProfile>(
                 "totpEnabled", "Boolean!",
                 [](const OperatorProfile& p) -> Answer { return gql::Output(p.totp_enabled); })}));

    add(builder,
        gql::object_type(
            "AuthPayload", {},
            {member<Payload>(
                 "token", "String!",
                 [](const Payload& p) -> Answer {
                     return gql::Output(json::value(
                         json::string(p->token.view(), credentials::secret::wiped_storage())));
                 },
                 "Bearer token. The client keeps it in the OS key store."),
             member<Payload>("expiresAt", "DateTime!",
                             [](const Payload& p) -> Answer {
                                 return gql::Output(scalars::date_time_text(p->expires_at));
                             }),
             member<Payload>("operator", "Operator!",
                             [](const Payload& p) -> Answer {
                                 return profile_output(OperatorProfile::from(p->account));
                             }),
             member<Payload>(
                 "deviceMark", "String!",
                 [](const Payload& p) -> Answer { return gql::Output(p->device_mark); },
                 "This device's mark: kept beside the token and sent with the\n"
                 "next sign-ins as `deviceMark`, which then wait in a line of\n"
                 "their own ahead of strangers' guesses.")}));

    add(builder,
        gql::object_type(
            "BrowserSignIn",
            "`BrowserSignIn`: what `signInBrowser` answers. The token goes only into the cookie,\n"
            "never into the body.",
            {member<BrowserSignIn>(
                 "operator", "Operator!",
                 [](const BrowserSignIn& b) -> Answer { return profile_output(b.profile); }),
             member<BrowserSignIn>("expiresAt", "DateTime!", [](const BrowserSignIn& b) -> Answer {
                 return gql::Output(scalars::date_time_text(b.expires_at));
             })}));
}

}  // namespace

void AccessQuery::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field me_field = root_field("me", "Operator!", {}, me);
    me_field.resolve = me_now;
    me_field.at_once = me_answers_at_once;
    fields.push_back(std::move(me_field));
    keys::graphql::Query::component(builder, fields);
}

void AccessMutation::component(gql::SchemaBuilder& builder, std::vector<gql::Field>& fields) {
    register_types(builder);
    gql::Field desktop = root_field("login", "AuthPayload!",
                                    "Signs the desktop app in; needs no token.", login_field);
    desktop.args = {{"input", "LoginInput!", std::nullopt, {}}};
    fields.push_back(std::move(desktop));

    gql::Field browser_field =
        root_field("signInBrowser", "BrowserSignIn!", std::string(sign_in_browser_description),
                   sign_in_browser);
    browser_field.args = {{"input", "LoginInput!", std::nullopt, {}}};
    fields.push_back(std::move(browser_field));

    fields.push_back(root_field(
        "logout", "Boolean!",
        "Deletes the token of this request; a browser also gets its cookie cleared.", logout));
    keys::graphql::Mutation::component(builder, fields);
}

}  // namespace hub::fleet::access::graphql
