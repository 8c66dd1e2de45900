/*
 * Keeps the set of build computers in step with their access tokens and leaves an audit entry for
 * what it adds or removes. Enrolling and revoking run on the caller's executor, change the builder
 * and its token together, and record that through the request's trail. Builders that vanished
 * without a revoke are found by comparing an earlier listing with a fresh one, and their entries
 * name the hub as the actor. That earlier listing has to be taken before the deletion, or the
 * comparison finds nothing.
 */
#include "fleet/builds/builders.hpp"

#include <boost/json/object.hpp>
#include <set>
#include <utility>

#include "fleet/builds/detail/utf8.hpp"
#include "fleet/builds/graphql/error.hpp"
#include "fleet/builds/hidden_text.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/events.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::builds::builders {

namespace {

// The 64 is written out in the text, so it has to change together with kNameChars.
constexpr std::string_view kBadName =
    "Use 1 to 64 characters with no control or hidden characters.";

// Refuses the controls below 0x20 and the range 0x7f to 0x9f; a tab (0x09) inside a name fails
// here, while 0xa0 passes the range test and is left to is_hidden.
bool allowed(char32_t c) {
    return c >= 0x20 && !(c >= 0x7f && c <= 0x9f) && !hidden_text::is_hidden(c);
}

// The entry's own client address is loopback, since the hub acts here; the address the builder was
// recorded with goes into the change as clientAddr.
events::NewAudit removal(const Builder& b, Instant at, bool expired) {
    boost::json::object change;
    change["name"] = b.name;
    change["os"] = stored(b.os);
    change["arch"] = stored(b.arch);
    change["clientAddr"] = scalars::print_ip(b.client_addr);
    change["reason"] = expired ? "token expired" : "credentials changed";
    events::NewAudit entry;
    entry.op = events::Operator::hub();
    entry.at = at;
    entry.client_addr = boost::asio::ip::make_address_v4("127.0.0.1");
    entry.action = events::AuditAction::Delete;
    entry.target = events::AuditTarget::record(events::AuditTarget::Kind::Builder, b.id);
    entry.change = std::move(change);
    return entry;
}

}  // namespace

std::expected<std::string, api_errors::FieldError> name(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    std::size_t count = 0;
    // The loop has no step for i, because next_code_point moves it past what it read. The count is
    // therefore of code points, not bytes: 64 two-byte letters take 128 bytes and still fit.
    for (std::size_t i = 0; i < trimmed.size(); ++count) {
        auto c = hub::text::next_code_point(trimmed, i);
        if (!c || !allowed(*c)) {
            return std::unexpected(api_errors::FieldError::make("name", kBadName));
        }
    }
    // Text of nothing but white space trims to empty, skips the loop and is refused here with a
    // count of 0.
    if (count < 1 || count > kNameChars) {
        return std::unexpected(api_errors::FieldError::make("name", kBadName));
    }
    return std::string(trimmed);
}

asio::awaitable<std::expected<void, Error>> audit_removed(pg::Pool pool,
                                                          std::vector<Builder> before, Instant at,
                                                          bool expired) {
    auto now_listed = co_await store::builders::builders(pool);
    if (!now_listed) {
        co_return std::unexpected(std::move(now_listed.error()));
    }
    // Only ids are compared: with A, B, C before and A, C, D now, B alone gets an entry, and a
    // builder whose other fields changed still counts as present.
    std::set<BuilderId> current;
    for (const Builder& b : *now_listed) {
        current.insert(b.id);
    }
    // These pointers stay valid because `before` is taken by value and is not changed while the
    // coroutine runs.
    std::vector<const Builder*> removed;
    for (const Builder& b : before) {
        if (!current.contains(b.id)) {
            removed.push_back(&b);
        }
    }
    if (removed.empty()) {
        co_return std::expected<void, Error>{};
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(Error::database(std::move(tx.error())));
    }
    for (const Builder* b : removed) {
        const events::NewAudit entry = removal(*b, at, expired);
        auto written = co_await events::audit(*tx, entry);
        if (!written) {
            co_return std::unexpected(Error::events(std::move(written.error())));
        }
    }
    // Reached only once every entry is written, so a failed write returns before anything is
    // committed.
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(Error::database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> audit_removed_in(pg::Executor db,
                                                             std::vector<Builder> before,
                                                             Instant at, bool expired) {
    auto now_listed = co_await store::builders::builders_in(db);
    if (!now_listed) {
        co_return std::unexpected(std::move(now_listed.error()));
    }
    std::set<BuilderId> current;
    for (const Builder& b : *now_listed) {
        current.insert(b.id);
    }
    // Entries are written as the gaps are found, so a failure can leave earlier ones in the
    // caller's transaction; the caller must not commit it after an error.
    for (const Builder& b : before) {
        if (current.contains(b.id)) {
            continue;
        }
        const events::NewAudit entry = removal(b, at, expired);
        auto written = co_await events::audit(db, entry);
        if (!written) {
            co_return std::unexpected(Error::events(std::move(written.error())));
        }
    }
    co_return std::expected<void, Error>{};
}

asio::awaitable<api_errors::Result<Enrolment>> enrol(pg::Executor db, graphql::trail::Trail trail,
                                                     std::string name, Os os, Arch arch) {
    // Checked before the token is issued, so a bad name leaves nothing in the database.
    auto checked = builders::name(name);
    if (!checked) {
        co_return std::unexpected(api_errors::invalid({std::move(checked.error())}));
    }
    // One reading of the clock serves both the token and the builder, so their times agree.
    const Instant now = trail.now();
    auto issued = co_await access::builder_tokens::issue_builder_token(db, trail.op().id, now);
    if (!issued) {
        co_return std::unexpected(
            graphql::error::to_graphql(Error::access(std::move(issued.error()))));
    }
    Builder builder{BuilderId::make(), std::move(*checked), os, arch, trail.client(), now,
                    std::nullopt};
    // The store and the access code have separate token id types; the same bytes are wrapped again
    // so that the builder's row points at the token just issued.
    const ids::TokenId token{issued->id.value.bytes};
    auto stored = co_await store::builders::insert(db, builder, token);
    if (!stored) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(stored.error())));
    }
    // Built while `builder` still holds its values, as the return below moves it out.
    graphql::trail::Entry entry{
        events::AuditAction::Create,
        events::AuditTarget::record(events::AuditTarget::Kind::Builder, builder.id),
        graphql::trail::builder_fields(builder)};
    auto written = co_await trail.write(db, std::move(entry));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return Enrolment{std::move(builder), std::move(*issued)};
}

asio::awaitable<api_errors::Result<Builder>> revoke(pg::Executor db, graphql::trail::Trail trail,
                                                    BuilderId id) {
    auto deleted = co_await store::builders::remove(db, id);
    if (!deleted) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(deleted.error())));
    }
    // The outer result tells whether the query worked, the inner one whether a row was there to
    // delete.
    if (!*deleted) {
        co_return std::unexpected(graphql::error::to_graphql(Error::not_found(Missing{id})));
    }
    // The token id is copied out first, because the next statement moves the deleted row away.
    const access::TokenId token{pg::Uuid{(*deleted)->token_id.bytes}};
    auto builder = store::builders::to_builder(std::move(**deleted));
    if (!builder) {
        co_return std::unexpected(graphql::error::to_graphql(std::move(builder.error())));
    }
    // The builder's row goes before its token: builders disappear when their tokens are deleted,
    // so the other order could leave no row to return and audit. An error from here on, or from
    // the conversion above, comes after the row was removed, so the caller has to roll back to
    // keep the builder.
    auto revoked = co_await access::builder_tokens::revoke_builder_token(db, token);
    if (!revoked) {
        co_return std::unexpected(
            graphql::error::to_graphql(Error::access(std::move(revoked.error()))));
    }
    graphql::trail::Entry entry{
        events::AuditAction::Delete,
        events::AuditTarget::record(events::AuditTarget::Kind::Builder, builder->id),
        graphql::trail::builder_fields(*builder)};
    auto written = co_await trail.write(db, std::move(entry));
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    co_return std::move(*builder);
}

}  // namespace hub::fleet::builds::builders
