/*
 * Claims the database for one serving hub and stores that hub's configured networks in it.
 * claim_database takes a session lock and returns the connection that holds it; permit_networks
 * then replaces the rows under the setting's label in one transaction. The claim has to come
 * first, because the replacement deletes rows another serving hub may have put there. Both bring
 * the configured list into the same form through stored_networks.
 */
#include "fleet/access/networks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "fleet/events/process_log.hpp"
#include "ids.hpp"
#include "pg/lock.hpp"
#include "serve/serve.hpp"

namespace hub::serve {

namespace {

namespace process_log = fleet::events::process_log;
namespace networks = fleet::access::networks;

constexpr process_log::Logger logger{"pelko_hub"};

constexpr std::string_view untrusted_refusal =
    "PELKO_PERMITTED_NETWORKS may not name a network inside 172.16.0.0/12: those are container "
    "and proxy addresses, never clients.";

// The setting's rows that are no longer configured.
constexpr std::string_view delete_unlisted_sql =
    "delete from access.permitted_networks where label = $1 and not (cidr = any($2))";

// One row per configured network; a network stored under any label stays
// as it is.
constexpr std::string_view insert_listed_sql =
    "insert into access.permitted_networks (id, cidr, label) "
    "select id, cidr, $3 from unnest($1::uuid[], $2::cidr[]) as listed(id, cidr) "
    "on conflict (cidr) do nothing";

// With A and B stored under the label and B and C listed, A is deleted, B is left as it is and C
// is inserted. An empty list deletes every row of the label. The two statements belong in one
// transaction, which the caller opens and commits.
asio::awaitable<pg::Result<void>> replace_labelled_networks(pg::Executor db, std::string_view label,
                                                            const std::vector<pg::Cidr>& listed) {
    const std::string label_text(label);
    if (auto d = co_await db.execute(delete_unlisted_sql, label_text, listed); !d) {
        co_return std::unexpected(std::move(d.error()));
    }
    std::vector<pg::Uuid> ids;
    ids.reserve(listed.size());
    // One id for each network, as the insert pairs the two arrays by position and a shorter one
    // would be filled up with nulls. Ids of networks already stored go unused.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        ids.push_back(pg::Uuid{hub::ids::new_uuid_v7()});
    }
    if (auto i = co_await db.execute(insert_listed_sql, ids, listed, label_text); !i) {
        co_return std::unexpected(std::move(i.error()));
    }
    co_return pg::Result<void>{};
}

// Held by the serving hub's own connection for as long as it serves: one
// database keeps one hub's permitted networks, and a second hub on it would
// put its own in their place under the other's feet.
constexpr std::string_view serving_lock = "pelko-hub serves this database";

// The networks the serving hub keeps under the setting's label.
constexpr std::string_view labelled_sql =
    "select coalesce(string_agg(cidr::text, ', ' order by cidr), '') "
    "from access.permitted_networks where label = $1";

std::string listed_text(const std::vector<pg::Cidr>& listed) {
    std::string out;
    for (const auto& n : listed) {
        out += fmt::format("{}{}/{}", out.empty() ? "" : ", ", n.address.to_string(), n.prefix);
    }
    return out.empty() ? "none" : out;
}

StartError not_stored(const pg::Error& e) {
    logger.error("request failed: the permitted networks cannot be stored",
                 {{"code", pg::is_connection_error(e) ? "UNAVAILABLE" : "INTERNAL"},
                  {"error", pg::describe(e)}});
    return StartError{.kind = StartError::Kind::PermittedNetworks, .cause = pg::describe(e)};
}

// Returns the same kind of error as not_stored, so only the log line tells a failed claim from a
// failed write.
StartError not_claimed(const pg::Error& e) {
    logger.error("request failed: the database cannot be claimed for this hub",
                 {{"code", pg::is_connection_error(e) ? "UNAVAILABLE" : "INTERNAL"},
                  {"error", pg::describe(e)}});
    return StartError{.kind = StartError::Kind::PermittedNetworks, .cause = pg::describe(e)};
}

}  // namespace

asio::awaitable<std::expected<pg::Connection, StartError>> claim_database(
    const pg::Pool& pool, const std::vector<config::Network>& configured) {
    auto held = co_await pool.acquire();
    if (!held) {
        co_return std::unexpected(not_claimed(held.error()));
    }
    auto taken = co_await pg::try_lock_session(*held, serving_lock);
    if (!taken) {
        co_return std::unexpected(not_claimed(taken.error()));
    }
    // The lock belongs to this database session, so the connection itself is handed to the caller
    // as the claim.
    if (*taken) {
        co_return std::move(*held);
    }
    // The lock is held elsewhere. The connection is still usable and fetches the other hub's
    // networks for the message.
    const std::string label(networks_label);
    auto theirs = co_await held->query_value<std::string>(labelled_sql, label);
    if (!theirs) {
        co_return std::unexpected(not_claimed(theirs.error()));
    }
    co_return std::unexpected(StartError{
        .kind = StartError::Kind::Access,
        .shown = fmt::format(
            "another hub serves this database: the networks it permits ({}) are kept there "
            "under PELKO_PERMITTED_NETWORKS, and this hub's ({}) would take their place. Stop "
            "the other hub first, or serve this one from a database of its own",
            theirs->empty() ? "none" : *theirs, listed_text(stored_networks(configured)))});
}

std::vector<pg::Cidr> stored_networks(const std::vector<config::Network>& configured) {
    std::vector<pg::Cidr> out;
    for (const auto& n : configured) {
        const auto c = networks::canonical_net(pg::Cidr{n.address, n.prefix});
        // Compared after canonicalising, so two spellings of one network are kept once, at the
        // place of the first.
        if (std::find(out.begin(), out.end(), c) == out.end()) {
            out.push_back(c);
        }
    }
    return out;
}

asio::awaitable<std::expected<void, StartError>> permit_networks(
    const pg::Pool& pool, const std::vector<config::Network>& configured) {
    const auto listed = stored_networks(configured);
    // Checked before the transaction starts: a single such network refuses the whole list and
    // leaves the stored rows untouched.
    for (const auto& n : listed) {
        if (networks::only_untrusted(n)) {
            co_return std::unexpected(StartError{.kind = StartError::Kind::Access,
                                                 .shown = std::string(untrusted_refusal)});
        }
    }
    auto tx = co_await pool.begin();
    if (!tx) {
        co_return std::unexpected(not_stored(tx.error()));
    }
    if (auto r = co_await replace_labelled_networks(*tx, networks_label, listed); !r) {
        co_return std::unexpected(not_stored(r.error()));
    }
    // Until this succeeds neither the deletion nor the insertion takes effect, so a failure on the
    // way keeps the earlier networks.
    if (auto c = co_await tx->commit(); !c) {
        co_return std::unexpected(not_stored(c.error()));
    }
    co_return std::expected<void, StartError>{};
}

}  // namespace hub::serve
