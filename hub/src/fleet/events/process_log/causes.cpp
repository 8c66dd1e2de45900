/*
 * Reduces an error to text fit for the log by walking its faults from the outermost down through
 * cause(). A wrapped database error ends that walk: the log text takes a fixed description from
 * its kind, and the cancellation test asks that same error whether its wait was given up. Texts of
 * other faults pass through redaction before they are joined.
 */
#include "fleet/events/process_log/causes.hpp"

#include <vector>

#include "api_errors.hpp"
#include "fleet/events/redaction/text.hpp"

namespace hub::fleet::events::process_log::causes {

namespace {

constexpr std::size_t max_items = 8;

// The name of the operating system's failure, from what the client said.
std::string_view io_kind(const pg::Error& error) {
    // The first match wins, so the order decides: a message holding both "timed out" and "closed"
    // gives "TimedOut". The search is case-sensitive, hence the two spellings of the broken pipe.
    // Only string literals are returned, so the view outlives the error.
    const auto& m = error.message;
    auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
    if (error.kind == pg::ErrorKind::Timeout || has("timed out") || has("timeout")) {
        return "TimedOut";
    }
    if (has("refused")) {
        return "ConnectionRefused";
    }
    if (has("reset")) {
        return "ConnectionReset";
    }
    if (has("No such file")) {
        return "NotFound";
    }
    if (has("Permission denied")) {
        return "PermissionDenied";
    }
    if (has("broken pipe") || has("Broken pipe")) {
        return "BrokenPipe";
    }
    if (error.kind == pg::ErrorKind::Closed || has("closed")) {
        return "NotConnected";
    }
    return "Other";
}

}  // namespace

std::string database_kind(const pg::Error& error) {
    switch (error.kind) {
        case pg::ErrorKind::InvalidConnectionString:
            return "database configuration";
        case pg::ErrorKind::Statement:
            // With SQLSTATE 23505 and constraint users_email_key this gives "database error 23505
            // on users_email_key".
            if (!error.constraint.empty()) {
                return "database error " + error.sqlstate + " on " + error.constraint;
            }
            return "database error " + error.sqlstate;
        case pg::ErrorKind::Connect:
        case pg::ErrorKind::Io:
        case pg::ErrorKind::Closed:
        case pg::ErrorKind::Timeout:
            return "database connection: " + std::string(io_kind(error));
        case pg::ErrorKind::PoolTimeout:
            return "database pool timed out";
        case pg::ErrorKind::Type:
        case pg::ErrorKind::UnexpectedNull:
            return "database decode";
        case pg::ErrorKind::NoSuchColumn:
            return "database column not found";
        case pg::ErrorKind::RowCount:
            return "database row not found";
        case pg::ErrorKind::Encode:
            return "database encode";
        case pg::ErrorKind::Cancelled:
            break;
    }
    return "database";
}

bool cancelled(const graphql::Error& error) {
    const api_errors::Fault* f = error.source ? api_errors::fault_of(error) : nullptr;
    // The first database error met decides; causes below it are not looked at. An error without a
    // source is not cancelled.
    for (; f != nullptr; f = f->cause()) {
        if (const auto* db = dynamic_cast<const api_errors::detail::Wrapped<pg::Error>*>(f)) {
            return pg::is_cancelled(db->error());
        }
    }
    return false;
}

std::string chain(const graphql::Error& error) {
    const api_errors::Fault* fault = error.source ? api_errors::fault_of(error) : nullptr;
    if (!fault) {
        return redaction::text::redact_text(error.message);
    }
    std::vector<std::string> items;
    for (const api_errors::Fault* f = fault; f != nullptr; f = f->cause()) {
        // Checked before adding: ten plain faults give eight texts and "…", while exactly eight
        // end the loop without it.
        if (items.size() == max_items) {
            items.emplace_back("\u2026");
            break;
        }
        // Must come before display() is used, so that a database error adds its kind and not its
        // own wording.
        if (const auto* db = dynamic_cast<const api_errors::detail::Wrapped<pg::Error>*>(f)) {
            items.push_back(database_kind(db->error()));
            break;
        }
        items.push_back(redaction::text::redact_text(f->display()));
    }
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ": ";
        }
        out += items[i];
    }
    return out;
}

}  // namespace hub::fleet::events::process_log::causes
