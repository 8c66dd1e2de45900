#include "fleet/builds/builders.hpp"

#include <boost/json/object.hpp>
#include <set>
#include <utility>

#include "fleet/builds/detail/utf8.hpp"
#include "fleet/builds/hidden_text.hpp"
#include "fleet/builds/store/builders.hpp"
#include "fleet/events/actor.hpp"
#include "fleet/events/events.hpp"
#include "scalars.hpp"
#include "text.hpp"

namespace hub::fleet::builds::builders {

namespace {

constexpr std::string_view kBadName =
    "Use 1 to 64 characters with no control or hidden characters.";

bool allowed(char32_t c) {
    return c >= 0x20 && !(c >= 0x7f && c <= 0x9f) && !hidden_text::is_hidden(c);
}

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
    for (std::size_t i = 0; i < trimmed.size(); ++count) {
        auto c = hub::text::next_code_point(trimmed, i);
        if (!c || !allowed(*c)) {
            return std::unexpected(api_errors::FieldError::make("name", kBadName));
        }
    }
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
    std::set<BuilderId> current;
    for (const Builder& b : *now_listed) {
        current.insert(b.id);
    }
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
    auto committed = co_await tx->commit();
    if (!committed) {
        co_return std::unexpected(Error::database(std::move(committed.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace hub::fleet::builds::builders
