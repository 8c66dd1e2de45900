/*
 * Makes and revokes API keys, each in one transaction that also holds the audit entry. Both
 * operations go the same way: check the holder, require a login or browser session, collect the
 * audit writer, open the transaction, change the row, write the trail, commit. A step that fails
 * returns before the commit, so a key change and its audit entry are committed together or not at
 * all. Failures inside the module are Error values, turned into GraphQL errors on the way out.
 */
#include "fleet/access/keys/keys.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "clock.hpp"
#include "fleet/access/error.hpp"
#include "fleet/access/guard.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/keys/graphql.hpp"
#include "ids.hpp"

namespace hub::fleet::access::keys {

namespace {

namespace json = boost::json;
using identity::Identity;

// Must equal the name of the unique index in the database, as write_error compares against it.
// With another name, a duplicate key name would be reported as a database error and not as
// NameTaken.
constexpr std::string_view key_name_index = "api_tokens_key_name";

// "2026-12-19T04:20:00Z", "...00.5Z" as "...00.500Z": seconds always,
// fraction digits in groups of three and only when not zero.
std::string utc_text(pg::Timestamp at) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so a moment before 1970 still gets the right day and a time
    // of day that is not negative.
    auto day = floor<days>(at);
    year_month_day date{day};
    hh_mm_ss<microseconds> time{at - day};
    std::string out = fmt::format(
        "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
    auto micros = time.subseconds().count();
    if (micros != 0) {
        // Whole milliseconds take three digits, the rest six: 500000 microseconds give ".500" and
        // 1500 give ".001500".
        if (micros % 1000 == 0) {
            out += fmt::format(".{:03}", micros / 1000);
        } else {
            out += fmt::format(".{:06}", micros);
        }
    }
    out += 'Z';
    return out;
}

// Refuses API keys and builder tokens, as the operator-only list does.
std::expected<Identity, ::graphql::Error> operator_session(const ::graphql::ResolveContext& ctx) {
    auto who = api_errors::schema_dependency<Identity>(ctx);
    if (!who) {
        return std::unexpected(std::move(who.error()));
    }
    // Written as a list of the kinds let in, so a kind added to AccessKind later is refused until
    // it is named here.
    if (who->get().kind != AccessKind::Login && who->get().kind != AccessKind::Browser) {
        return std::unexpected(error::Error::of(error::Kind::KindRefused).into_graphql());
    }
    return who->get();
}

// The request's audit writer. A request without an acting operator (a
// builder token's) writes as the hub itself.
std::expected<events::Trail, ::graphql::Error> trail_of(const ::graphql::ResolveContext& ctx) {
    auto bus = api_errors::schema_dependency<events::Bus>(ctx);
    if (!bus) {
        return std::unexpected(std::move(bus.error()));
    }
    auto client = api_errors::schema_dependency<events::ClientAddr>(ctx);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    const clock::SharedClock* clock = ctx.data<clock::SharedClock>();
    // Two cases count as no clock: none was registered, or the registered shared pointer is empty.
    // Both end in Unavailable, since an audit entry needs a time.
    if (clock == nullptr || !*clock) {
        return std::unexpected(error::Error::of(error::Kind::Unavailable).into_graphql());
    }
    const events::Operator* op = ctx.data<events::Operator>();
    return events::Trail(op != nullptr ? *op : events::Operator::hub(), client->get(), bus->get(),
                         (*clock)->now());
}

}  // namespace

std::string display(const Error& error) {
    switch (error.kind) {
        case Error::Kind::Invalid:
            return "Some input is not valid.";
        case Error::Kind::NameTaken:
            return "Another API key has this name. Choose another.";
        case Error::Kind::NotFound:
            return "No such API key.";
        case Error::Kind::Unreadable:
            return "an API key row cannot be read";
        case Error::Kind::Database:
            return "database error";
        case Error::Kind::Trail:
            return "audit or event write failed";
    }
    return "database error";
}

// Adds the cause to the text of display when there is one, for the Database and Trail kinds. Such
// an error without its cause falls back to the plain text, so the optional is not read while
// empty.
std::string describe(const Error& error) {
    if (error.kind == Error::Kind::Database && error.database) {
        return display(error) + ": " + pg::describe(*error.database);
    }
    if (error.kind == Error::Kind::Trail && error.trail) {
        return display(error) + ": " + events::describe(*error.trail);
    }
    return display(error);
}

// The scope and made-for columns are checked again on reading. An unknown scope, the Builder
// scope, a missing made-for and an unknown made-for all give Unreadable, so no default value
// stands in for them.
std::expected<ApiKey, Error> from_row(const store::keys::StoredKey& row) {
    auto scope = access_scope_from_stored(row.scope);
    if (!scope || *scope == AccessScope::Builder) {
        return std::unexpected(Error::of(Error::Kind::Unreadable));
    }
    std::optional<actor::MadeFor> made_for;
    if (row.made_for) {
        made_for = actor::made_for_from_stored(*row.made_for);
    }
    if (!made_for) {
        return std::unexpected(Error::of(Error::Kind::Unreadable));
    }
    return ApiKey{row.id,         row.name,       *scope,          *made_for, row.display_prefix,
                  row.expires_at, row.created_at, row.last_used_at};
}

Error write_error(pg::Error error) {
    // Both tests are needed: a unique violation of another index, such as one on the id, says
    // nothing about the name and stays a Database error.
    if (pg::is_unique_violation(error) && error.constraint == key_name_index) {
        return Error::of(Error::Kind::NameTaken);
    }
    Error e = Error::of(Error::Kind::Database);
    e.database = std::move(error);
    return e;
}

namespace trail {

// Takes the stored spelling of scope and made-for, not the GraphQL one. Neither the secret nor its
// prefix goes into the entry.
events::TrailEntry created(const ApiKey& key) {
    events::TrailEntry entry;
    entry.message = fmt::format("API key {} created.", key.name);
    entry.change = json::object{{"name", key.name},
                                {"scope", stored(key.scope)},
                                {"madeFor", actor::stored(key.made_for)},
                                {"expiresAt", utc_text(key.expires_at)}};
    entry.target = events::AuditTarget::record(events::AuditTarget::Kind::ApiKey, key.id);
    entry.severity = events::Severity::Info;
    entry.source = events::Source::Access;
    entry.action = events::AuditAction::Create;
    return entry;
}

// The name is passed in because the row is already deleted when the entry is written.
events::TrailEntry revoked(ApiKeyId id, const std::string& name) {
    events::TrailEntry entry;
    entry.message = fmt::format("API key {} revoked.", name);
    entry.change = json::object{{"name", name}};
    entry.target = events::AuditTarget::record(events::AuditTarget::Kind::ApiKey, id);
    entry.severity = events::Severity::Info;
    entry.source = events::Source::Access;
    entry.action = events::AuditAction::Delete;
    return entry;
}

}  // namespace trail

asio::awaitable<std::expected<Created, ::graphql::Error>> create(
    const ::graphql::ResolveContext& ctx, ApiKeyInput input) {
    if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto who = operator_session(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    auto writer = trail_of(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    // One clock reading serves the whole creation: the expiry is checked against it and it becomes
    // the row's created_at.
    Instant now = writer->at();
    std::array<std::uint8_t, tokens::token_bytes> random{};
    // Drawn before the transaction is opened, so a failing random source costs no connection. The
    // two exits before rules::draft must wipe the bytes themselves; draft overwrites them as it
    // makes the token, whether or not the input passes.
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        OPENSSL_cleanse(random.data(), random.size());
        co_return std::unexpected(
            error::Error::internal(error::Kind::Random, "the random source failed").into_graphql());
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        OPENSSL_cleanse(random.data(), random.size());
        co_return std::unexpected(std::move(tx.error()));
    }
    auto drafted = rules::draft(input, random, now);
    if (!drafted) {
        Error invalid = Error::of(Error::Kind::Invalid);
        invalid.fields = std::move(drafted.error());
        co_return std::unexpected(graphql::to_graphql(invalid));
    }
    store::keys::NewKey row;
    row.id = ApiKeyId{events::new_uuid_v7()};
    // The owner is the operator of the audit writer, so the row and its audit entry name the same
    // one. It has to be read before Trail::write, which takes the writer by move.
    row.operator_id = writer->op().id;
    // The row gets the hash and the display prefix of the token. The full secret is not part of
    // it.
    row.token_hash = drafted->token.hash();
    row.name = drafted->name;
    row.scope = drafted->scope;
    row.made_for = std::string(actor::stored(input.made_for));
    row.display_prefix = drafted->token.key_display_prefix();
    row.expires_at = drafted->expires_at;
    row.created_at = now;
    auto inserted = co_await store::keys::insert_key(*tx, row);
    // Wiped right after the insert and before its result is looked at, so the failing path is
    // covered as well.
    OPENSSL_cleanse(row.token_hash.data(), row.token_hash.size());
    if (!inserted) {
        co_return std::unexpected(graphql::to_graphql(write_error(std::move(inserted.error()))));
    }
    // The answer is built from the row the insert returned, not from the draft, so the operator
    // sees the values as stored. A row that cannot be read back stops the creation before the
    // commit.
    auto key = from_row(*inserted);
    if (!key) {
        co_return std::unexpected(graphql::to_graphql(key.error()));
    }
    auto written = co_await events::Trail::write(std::move(*writer), *tx, trail::created(*key));
    if (!written) {
        Error failed = Error::of(Error::Kind::Trail);
        failed.trail = std::move(written.error());
        co_return std::unexpected(graphql::to_graphql(failed));
    }
    // Taken before the commit but handed out after it: a failed commit returns an error and the
    // secret goes out of scope unseen.
    tokens::SecretText secret = drafted->token.key_secret();
    auto committed = co_await events::commit(*tx, *written);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    co_return Created{std::move(*key), std::move(secret)};
}

// Follows the order of create, with the id parsed before the transaction is opened.
asio::awaitable<std::expected<void, ::graphql::Error>> revoke(const ::graphql::ResolveContext& ctx,
                                                              std::string id) {
    if (auto allowed = guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto who = operator_session(ctx);
    if (!who) {
        co_return std::unexpected(std::move(who.error()));
    }
    // A malformed id is the client's mistake and is answered as a field error on "id". A
    // well-formed id without a matching key goes on and ends in NotFound.
    auto parsed = ids::parse_uuid(id);
    if (!parsed) {
        co_return std::unexpected(
            api_errors::invalid({api_errors::FieldError::make("id", "That id is not valid.")}));
    }
    ApiKeyId key_id{pg::Uuid{*parsed}};
    auto writer = trail_of(ctx);
    if (!writer) {
        co_return std::unexpected(std::move(writer.error()));
    }
    auto tx = co_await api_errors::begin(ctx);
    if (!tx) {
        co_return std::unexpected(std::move(tx.error()));
    }
    // The operator's id goes into the deletion next to the key's, so ownership is decided by the
    // same statement call that deletes, with no separate lookup before it.
    auto deleted = co_await store::keys::delete_key(*tx, key_id, writer->op().id);
    if (!deleted) {
        Error failed = Error::of(Error::Kind::Database);
        failed.database = std::move(deleted.error());
        co_return std::unexpected(graphql::to_graphql(failed));
    }
    // Two layers: the outer result says whether the deletion ran, the inner optional whether a row
    // was deleted. Here nothing was, so no audit entry is written.
    if (!*deleted) {
        co_return std::unexpected(graphql::to_graphql(Error::of(Error::Kind::NotFound)));
    }
    auto written = co_await events::Trail::write(std::move(*writer), *tx,
                                                 trail::revoked(key_id, (*deleted)->name));
    if (!written) {
        Error failed = Error::of(Error::Kind::Trail);
        failed.trail = std::move(written.error());
        co_return std::unexpected(graphql::to_graphql(failed));
    }
    auto committed = co_await events::commit(*tx, *written);
    // Takes the transaction by move, so tx must not be used after this. It is awaited before the
    // commit's result is looked at, and therefore runs when the commit reported an error too.
    auto ended = identity::tokens_ended(std::move(*tx));
    co_await std::move(ended);
    if (!committed) {
        co_return std::unexpected(api_errors::internal(std::move(committed.error())));
    }
    co_return std::expected<void, ::graphql::Error>{};
}

}  // namespace hub::fleet::access::keys
