/*
 * Decides whether a repository can be worked on at GitHub now, and gathers what a caller needs to
 * do so. `target` runs the whole path: it checks the request, reads the repository's row, then its
 * account's standing, lets `decide` reduce these to one `RepositoryAccess`, and returns a `Target`
 * only for `Ready`. Any other state becomes a conflict error with its sentence from the `words`
 * table, which also supplies the values of the GraphQL enum. The address helpers supply the web
 * link, either as stored or built from the repository's name.
 */
#include "work/projects/forge/reach.hpp"

#include <array>
#include <typeindex>

#include "config.hpp"
#include "engine/sources/live/standing.hpp"
#include "work/projects/error.hpp"
#include "work/projects/store/reads.hpp"

namespace hub::work::projects::forge::reach {

namespace {

struct Words {
    std::string_view name;
    std::string_view description;  // empty: none
    std::string_view sentence;
};

// Indexed by the numeric value of `RepositoryAccess`, so the rows must stay in the order of its
// enumerators; a row out of place would give a state another one's name and sentence.
constexpr std::array<Words, 6> words = {{
    {"READY", "", "The repository can be read."},
    {"NOT_CONNECTED", "No source account holds it (the account was removed and the records kept).",
     "This repository is not connected: no source account holds it."},
    {"NEEDS_RECONNECT", "GitHub refused the key of its account.",
     "GitHub refused the key of its account. Connect the account again."},
    {"PAUSED", "Its account is paused.",
     "Its account is paused. Resume it to read the repository."},
    {"LEFT_OUT", "", "This repository is left out. Restore it to read it."},
    {"GONE", "The connection no longer lists it.",
     "The GitHub connection no longer lists this repository."},
}};

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

void encode_part(std::string& out, std::string_view part) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : part) {
        // The unsigned value keeps the shift below from giving a negative index for bytes above
        // 127. A space becomes "%20", and each byte of a multi-byte UTF-8 character is escaped
        // separately.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

// The account's standing with its row, on a connection of its own.
boost::asio::awaitable<api_errors::Result<engine::sources::live::Seen>> standing_of(
    pg::Pool pool, ids::SourceAccountId account) {
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Error::database(std::move(connection.error())).into_graphql());
    }
    auto read = co_await engine::sources::live::seen(*connection, account);
    if (!read) {
        co_return std::unexpected(
            api_errors::internal(std::string(engine::sources::live::model::display(read.error()))));
    }
    co_return std::move(*read);
}

}  // namespace

// The first match wins, so the order ranks the reasons: a repository that is left out and whose
// account is paused reports `LeftOut`. A missing standing counts as no account. Any standing not
// named here ends as `Ready`, so a new one that should block access needs its own case.
RepositoryAccess decide(std::optional<Standing> standing, bool left_out, bool gone) {
    if (!standing || *standing == Standing::NoAccount) {
        return RepositoryAccess::NotConnected;
    }
    if (left_out) {
        return RepositoryAccess::LeftOut;
    }
    if (gone) {
        return RepositoryAccess::Gone;
    }
    if (*standing == Standing::NeedsReconnect) {
        return RepositoryAccess::NeedsReconnect;
    }
    if (*standing == Standing::Paused) {
        return RepositoryAccess::Paused;
    }
    return RepositoryAccess::Ready;
}

std::string_view api_name(RepositoryAccess access) {
    return words[static_cast<std::size_t>(access)].name;
}

std::string_view sentence(RepositoryAccess access) {
    return words[static_cast<std::size_t>(access)].sentence;
}

graphql::TypeRef register_repository_access(graphql::SchemaBuilder& builder) {
    graphql::Type t;
    t.kind = graphql::TypeKind::Enum;
    t.name = "RepositoryAccess";
    t.description = "Whether the hub can read and change a repository on GitHub now.";
    for (const auto& w : words) {
        t.values.push_back(graphql::EnumValue{.name = std::string(w.name),
                                              .description = std::string(w.description)});
    }
    // Ties the GraphQL enum to the C++ type it was made from.
    t.origin = std::type_index(typeid(RepositoryAccess));
    builder.add(std::move(t));
    return graphql::TypeRef("RepositoryAccess");
}

// Encodes the name piece by piece so that its slashes stay separators: "octo/my repo" is appended
// to the origin as "/octo/my%20repo". The origin is copied unchanged, so it should not end in a
// slash.
std::string web_address(std::string_view web_origin, std::string_view full_name) {
    std::string out(web_origin);
    out += '/';
    for (std::size_t start = 0;;) {
        const std::size_t slash = full_name.find('/', start);
        // For the last piece `slash` is npos, and `substr` cuts the oversized length to the rest
        // of the name.
        encode_part(out, full_name.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}

// The match is case-sensitive; an empty or plain http address fails it and is rebuilt from the
// name.
bool shown_as_given(std::string_view address) {
    return address.starts_with("https://");
}

std::string shown_address(std::string_view stored, std::string_view web_origin,
                          std::string_view full_name) {
    if (shown_as_given(stored)) {
        return std::string(stored);
    }
    return web_address(web_origin, full_name);
}

// `context` is held by reference across every suspension, so it must outlive the coroutine. The
// checks run from cheap to costly: the id is parsed before the pool is looked up, and the standing
// is read only once the row is found.
boost::asio::awaitable<api_errors::Result<Target>> target(const graphql::ResolveContext& context,
                                                          std::string repository) {
    auto on = co_await projects::on(context);
    if (!on) {
        co_return std::unexpected(std::move(on.error()));
    }
    const auto id = ids::RepositoryId::parse(repository);
    if (!id) {
        const std::vector<api_errors::FieldError> refused{
            api_errors::FieldError::make("repository", "That repository id is not valid.")};
        co_return std::unexpected(api_errors::invalid(refused));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(context);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    const pg::Pool held = pool->get();
    auto row = co_await store::reads::reach(held, *id);
    if (!row) {
        co_return std::unexpected(Error::database(std::move(row.error())).into_graphql());
    }
    if (!*row) {
        co_return std::unexpected(Error{Error::NoRepository{}}.into_graphql());
    }
    std::optional<Standing> standing;
    std::optional<engine::sources::Account> account_row;
    // Without an account the standing stays empty, which `decide` answers with `NotConnected`.
    if ((*row)->account_id) {
        const ids::SourceAccountId account = *(*row)->account_id;
        // The connection goes back to the pool before the decision.
        auto read = co_await standing_of(held, account);
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        standing = read->standing;
        account_row = std::move(read->account);
    }
    const RepositoryAccess access = decide(standing, (*row)->left_out, (*row)->gone);
    if (access != RepositoryAccess::Ready) {
        co_return std::unexpected(
            api_errors::coded(sentence(access), api_errors::ErrorCode::Conflict));
    }
    std::string address = std::move((*row)->html_url);
    // Same rule as `shown_address`, written out here so that the config is looked up only when the
    // address has to be built; a stored https address works without it.
    if (!shown_as_given(address)) {
        auto config = api_errors::schema_dependency<std::shared_ptr<const config::Config>>(context);
        if (!config) {
            co_return std::unexpected(std::move(config.error()));
        }
        if (!config->get()) {
            co_return std::unexpected(
                api_errors::internal(api_errors::UnregisteredDependency("the config is empty")));
        }
        address = web_address(config->get()->github_web_origin, (*row)->full_name);
    }
    // `Ready` implies that `account_id` is set, because the standing is filled only from an
    // account; that is what allows the dereference here. The name is moved out only now, as
    // building the address above still reads it.
    co_return Target{
        std::move((*row)->full_name), std::move(address),    std::move((*row)->default_branch), *id,
        *(*row)->account_id,          std::move(account_row)};
}

}  // namespace hub::work::projects::forge::reach
