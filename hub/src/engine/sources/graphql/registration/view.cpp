/*
 * Turns registry snapshots into GraphQL objects and the operator's start input into checked
 * values. `Pages::of` takes the hub's public origin and the GitHub declaration, and a resolver
 * joins them with a snapshot into an `AttemptView`. GraphQL hands that view to the field getters
 * as their parent; the getters read it in memory, while the account field loads its row from the
 * store. Input passes two stages: `parse` looks at its shape alone, and `checked` then applies the
 * content rules, which need the declaration. `register_types` supplies the type names that the
 * query, mutation and subscription fields refer to.
 */
#include "engine/sources/graphql/registration/view.hpp"

#include <utility>

#include "config.hpp"
#include "engine/sources/connect.hpp"
#include "engine/sources/graphql/graphql.hpp"
#include "engine/sources/graphql/views.hpp"
#include "engine/sources/registration/words.hpp"
#include "fleet/events/enums.hpp"
#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "schema/area.hpp"
#include "text.hpp"

namespace hub::engine::sources::graphql::registration::view {

namespace asio = boost::asio;
namespace json = boost::json;
namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;
using flow::shown::Failure;
using flow::shown::Phase;

namespace {

// Names the type in the schema and also in the reader that `parse` uses, so the two cannot drift
// apart.
constexpr std::string_view kInputType = "StartGithubConnectInput";

// White space at both ends removed, walked by code point.
std::string trimmed(std::string_view s) {
    // Starts at the end of the text, so input that is all white space leaves both bounds there and
    // gives an empty string.
    std::size_t begin = s.size();
    for (std::size_t i = 0; i < s.size();) {
        // `next_code_point` moves `i` past what it reads, so the start of the character is kept
        // for `begin`.
        const std::size_t at = i;
        auto c = text::next_code_point(s, i);
        // A sequence that cannot be decoded counts as text. It stops the trimming and stays in the
        // result for the later check to judge.
        if (!c || !text::is_white_space(*c)) {
            begin = at;
            break;
        }
    }
    // Moves past each character that is not white space, so inner spaces are kept and trailing
    // ones are not. For two spaces, `ab c` and one space, `begin` is 2 and `end` goes 3, 4, 6, so
    // 4 bytes from offset 2 remain: `ab c`.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        auto c = text::next_code_point(s, i);
        if (!c || !text::is_white_space(*c)) {
            end = i;
        }
    }
    return std::string(s.substr(begin, end - begin));
}

// The texts must match the enum values listed in `register_types`; a new phase needs an entry in
// both.
std::string_view name_of(Phase p) {
    switch (p) {
        case Phase::WaitingForBrowser:
            return "WAITING_FOR_BROWSER";
        case Phase::AtGithub:
            return "AT_GITHUB";
        case Phase::AppCreated:
            return "APP_CREATED";
        case Phase::Connected:
            return "CONNECTED";
        case Phase::Failed:
            return "FAILED";
        case Phase::Cancelled:
            return "CANCELLED";
    }
    // Reached only by a value outside the enum. With no `default` in the switch, the compiler can
    // warn when a new phase has no case.
    return "FAILED";
}

std::string_view name_of(Failure f) {
    switch (f) {
        case Failure::Expired:
            return "EXPIRED";
        case Failure::ExchangeRefused:
            return "EXCHANGE_REFUSED";
        case Failure::GithubUnreachable:
            return "GITHUB_UNREACHABLE";
        case Failure::ReplyUnusable:
            return "REPLY_UNUSABLE";
        case Failure::KeyRefused:
            return "KEY_REFUSED";
    }
    // The same fallback as for a phase: a value outside the enum still gives a name the schema
    // knows.
    return "REPLY_UNUSABLE";
}

gql::Output text_or_null(const std::optional<std::string>& t) {
    return t ? gql::Output(*t) : gql::Output(nullptr);
}

// Builds a field whose getter receives the parent as a `T`. A parent of another type gives an
// internal error instead of a null dereference, so the getters need no check of their own.
template <class T, class F>
gql::Field on(std::string name, gql::TypeRef type, std::string description, F get) {
    gql::Field f = gql::field(std::move(name), std::move(type), std::move(description));
    f.resolve = [get](const gql::ResolveContext& ctx) -> Resolved {
        const T* v = ctx.parent_as<T>();
        if (v == nullptr) {
            return std::unexpected(api_errors::internal(
                std::string_view("a GitHub connect object was resolved on another value")));
        }
        return get(*v);
    };
    return f;
}

// The connected account as the Sources API shows it; null once removed.
asio::awaitable<Resolved> account_of(const gql::ResolveContext& ctx) {
    const AttemptView* v = ctx.parent_as<AttemptView>();
    if (v == nullptr) {
        co_return std::unexpected(
            api_errors::internal(std::string_view("account was resolved on another value")));
    }
    // The snapshot has no account until the attempt has connected, and no store access is made
    // before then.
    if (!v->snapshot.account) {
        co_return gql::Output(nullptr);
    }
    // Copied out so that nothing is read through `v` after the awaits below.
    const SourceAccountId id = v->snapshot.account->id;
    auto executor = co_await asio::this_coro::executor;
    auto services = scheduling(ctx, executor);
    if (!services) {
        co_return std::unexpected(std::move(services.error()));
    }
    // Read afresh by id, so the answer shows the account as it is now and not as it was when the
    // snapshot was taken.
    auto row = co_await stored(services->pool, id);
    if (!row) {
        // Only a missing row means the account was removed. Other store errors must reach the
        // client, or a failing database would look like a removal.
        if (std::holds_alternative<Error::NotFound>(row.error().kind)) {
            co_return gql::Output(nullptr);
        }
        co_return std::unexpected(into_graphql(row.error()));
    }
    auto seen_view = co_await seen(*services, std::move(*row));
    if (!seen_view) {
        co_return std::unexpected(into_graphql(seen_view.error()));
    }
    // From inside this namespace `graphql` finds the Sources API's own namespace, not the global
    // library one that is aliased as `gql`.
    co_return graphql::output(std::move(*seen_view));
}

// Fields marked `!` come from values that every snapshot has. The App's fields, the two GitHub
// URLs, the failure and the account are nullable because they depend on how far the attempt has
// come.
gql::Type attempt_type() {
    using V = AttemptView;
    std::vector<gql::Field> fields;
    fields.push_back(on<V>("id", "ID!", "", [](const V& v) -> Resolved {
        return gql::Output(v.snapshot.id.to_string());
    }));
    fields.push_back(on<V>("phase", "GithubConnectPhase!", "", [](const V& v) -> Resolved {
        return gql::Output(name_of(v.snapshot.phase));
    }));
    fields.push_back(on<V>("startedBy", "ActorKind!", "", [](const V& v) -> Resolved {
        return gql::Output(fleet::events::graphql_name(v.snapshot.started_by));
    }));
    fields.push_back(on<V>("startedAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.snapshot.started_at));
    }));
    fields.push_back(on<V>("expiresAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.snapshot.expires_at));
    }));
    // The plain page address without a ticket, which is why it can be shown to an agent while the
    // one-time link cannot.
    fields.push_back(on<V>("pageUrl", "String!", "",
                           [](const V& v) -> Resolved { return gql::Output(v.pages.page_url()); }));
    fields.push_back(on<V>("appId", "String", "", [](const V& v) -> Resolved {
        // The number goes out as text, since a GraphQL `Int` holds no more than 32 bits.
        return v.snapshot.app ? gql::Output(std::to_string(v.snapshot.app->id))
                              : gql::Output(nullptr);
    }));
    fields.push_back(on<V>("appSlug", "String", "", [](const V& v) -> Resolved {
        return v.snapshot.app ? gql::Output(v.snapshot.app->slug) : gql::Output(nullptr);
    }));
    fields.push_back(on<V>("ownerLogin", "String", "", [](const V& v) -> Resolved {
        return v.snapshot.app ? gql::Output(v.snapshot.app->owner_login) : gql::Output(nullptr);
    }));
    fields.push_back(on<V>("installUrl", "String", "",
                           [](const V& v) -> Resolved { return text_or_null(v.install_url()); }));
    fields.push_back(on<V>("appSettingsUrl", "String", "", [](const V& v) -> Resolved {
        return text_or_null(v.app_settings_url());
    }));
    fields.push_back(on<V>("failure", "GithubConnectFailure", "", [](const V& v) -> Resolved {
        return v.snapshot.failure ? gql::Output(name_of(*v.snapshot.failure))
                                  : gql::Output(nullptr);
    }));
    fields.push_back(on<V>("message", "String", "", [](const V& v) -> Resolved {
        return gql::Output(flow::words::message(v.snapshot));
    }));
    gql::Field account = gql::field("account", "SourceAccount",
                                    "The account, once connected; `None` after it was removed.");
    // Set by hand and not through `on`, whose getters are synchronous and cannot wait for the
    // store.
    account.resolve_async = account_of;
    fields.push_back(std::move(account));
    return gql::object_type("GithubConnectAttempt", "", std::move(fields));
}

gql::Type link_type() {
    using V = Link;
    std::vector<gql::Field> fields;
    fields.push_back(
        on<V>("url", "String!", "", [](const V& v) -> Resolved { return gql::Output(v.url); }));
    fields.push_back(on<V>("expiresAt", "DateTime!", "", [](const V& v) -> Resolved {
        return gql::Output(scalars::date_time_text(v.expires_at));
    }));
    return gql::object_type(
        "GithubConnectLink",
        "ONE-TIME. Never logged, never in the audit log, never returned by an MCP tool.",
        std::move(fields));
}

gql::Type input_type() {
    auto input =
        gql::input_type(std::string(kInputType), "What the operator asks for at the start.",
                        {{"label", "String", std::nullopt,
                          "1 to 64 characters. Null: the login of the App's owner."},
                         {"organisation", "String", std::nullopt,
                          "A GitHub organisation login. Null: the operator's own account."}});
    // The parsed struct is what `start_github_connect` later asks for with
    // `ctx.input<StartGithubConnectInput>`, so the type stored here and the type asked for there
    // must stay the same.
    input.parse_input = [](json::value& raw) -> std::expected<std::any, gql::InputFailure> {
        auto parsed = StartGithubConnectInput::parse(&raw);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return gql::parsed_input(std::move(*parsed));
    };
    return input;
}

gql::Type enum_of(std::string name, std::string description, std::vector<std::string_view> all) {
    std::vector<gql::EnumValue> values;
    for (std::string_view v : all) {
        values.push_back({std::string(v), {}, {}});
    }
    return gql::enum_type(std::move(name), std::move(description), std::move(values));
}

void add(gql::SchemaBuilder& builder, gql::Type type) {
    builder.add(schema::shared_type<AttemptView>(std::move(type)));
}

}  // namespace

api_errors::Result<Pages> Pages::of(const gql::ResolveContext& context,
                                    const Scheduling& scheduling) {
    auto config = api_errors::schema_dependency<std::shared_ptr<const config::Config>>(context);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    // The dependency can be present and still hold a null pointer, so finding it is not enough.
    if (!config->get()) {
        return std::unexpected(
            api_errors::internal(std::string_view("the configuration is not set up")));
    }
    for (const Declaration& d : scheduling.registry.declarations()) {
        if (d.key != "github") {
            continue;
        }
        // Without a web origin no GitHub URL can be built, so such a declaration ends in the same
        // unknown-source error as having none.
        if (d.web_origin.empty()) {
            break;
        }
        // Both values are copied into shared constant storage. A `Pages` therefore does not depend
        // on the registry's lifetime, and copying it for each subscription event copies two
        // pointers.
        return Pages{std::make_shared<const std::string>(config->get()->public_origin),
                     std::make_shared<const Declaration>(d)};
    }
    return std::unexpected(into_graphql(Error{Error::UnknownSource{}}));
}

std::string Pages::page_url() const {
    // Joined without a separator, so the configured origin must not end in a slash.
    return *origin + "/connect/github";
}

std::optional<std::string> AttemptView::install_url() const {
    // Offered in the one phase where installing is the next step; a connected or failed attempt
    // gives null even if its App is known. The second test guards the dereference below.
    if (snapshot.phase != Phase::AppCreated || !snapshot.app) {
        return std::nullopt;
    }
    return pages.registration->web_origin + pages.registration->install_path(snapshot.app->slug);
}

std::optional<std::string> AttemptView::app_settings_url() const {
    // Whether there is a URL at all is decided in `words` from the snapshot; this supplies only
    // the origin.
    return flow::words::settings_url(snapshot, pages.registration->web_origin);
}

std::expected<StartGithubConnectInput, input_shape::Failure> StartGithubConnectInput::parse(
    json::value* raw) {
    StartGithubConnectInput out;
    // A null input asks for the same as none: no label, no organisation.
    if (raw != nullptr && raw->is_null()) {
        return out;
    }
    input_shape::Members m(raw, kInputType);
    m.optional("label", out.label, input_shape::read_string);
    m.optional("organisation", out.organisation, input_shape::read_string);
    // Asked once after both reads, so the reader has seen both members before a failure is
    // returned.
    if (!m.ok()) {
        return std::unexpected(std::move(m).failure());
    }
    return out;
}

// The label is checked first and a bad one returns at once, so input with two bad fields reports
// only the label. Members that were not given stay empty in the result.
api_errors::Result<Checked> checked(const StartGithubConnectInput& input, const Pages& pages) {
    Checked out;
    if (input.label) {
        out.label = connect::label(*input.label);
        // A label that was given but is not accepted is an error; it must not silently turn into
        // no label, which asks for the owner's login instead.
        if (!out.label) {
            return std::unexpected(api_errors::invalid({api_errors::FieldError::make(
                "label", "Give the account a label of 1 to 64 characters.")}));
        }
    }
    if (input.organisation) {
        std::string login = trimmed(*input.organisation);
        // The form path serves only as a test here and its result is dropped. A declaration
        // without `form_path` refuses every organisation, and an all-blank one is tested as empty
        // text, not treated as left out.
        if (!pages.registration->form_path ||
            !pages.registration->form_path(std::string_view(login))) {
            return std::unexpected(api_errors::invalid({api_errors::FieldError::make(
                "organisation", "Give the login of a GitHub organisation.")}));
        }
        // The trimmed login is kept, exactly the text that passed the test.
        out.organisation = std::move(login);
    }
    return out;
}

void register_types(gql::SchemaBuilder& builder) {
    // Qualified because the plain name would find this function and recurse without end. It brings
    // in the types of the Sources API, to which `SourceAccount` belongs.
    sources::graphql::register_types(builder);
    // Needed by the `startedBy` field.
    builder.add(fleet::events::enums::actor_kind_type());
    add(builder, enum_of("GithubConnectPhase",
                         "The phase of a GitHub connection as the API shows it; the hub's "
                         "internal finishing step shows as APP_CREATED.",
                         {"WAITING_FOR_BROWSER", "AT_GITHUB", "APP_CREATED", "CONNECTED", "FAILED",
                          "CANCELLED"}));
    add(builder, enum_of("GithubConnectFailure", "Why a GitHub connection failed.",
                         {"EXPIRED", "EXCHANGE_REFUSED", "GITHUB_UNREACHABLE", "REPLY_UNUSABLE",
                          "KEY_REFUSED"}));
    add(builder, link_type());
    add(builder, attempt_type());
    add(builder, input_type());
}

// The object stores the view itself, and `parent_as<AttemptView>` in the getters looks for exactly
// that type.
gql::Output output(AttemptView view) {
    return gql::Output::object(std::move(view));
}

gql::Output output(Link link) {
    return gql::Output::object(std::move(link));
}

}  // namespace hub::engine::sources::graphql::registration::view
