/*
 * Reads lists out of a provider reply through one shared path. `parents` and `made` each hand
 * `list` the function that reads one record, and `list` turns the body into a document and then
 * into items in reply order. A failure at any stage comes back as the same problem, the one from
 * `unreadable`.
 */
#include "work/projects/history/omitted.hpp"

#include <optional>
#include <utility>

#include "provider_github/live.hpp"
#include "provider_github/record/read.hpp"

namespace hub::work::projects::history::omitted {

namespace {

namespace record = provider_github::record;
using Parents = std::vector<std::string>;

// Names what could not be read in the problem that `unreadable` builds.
constexpr std::string_view subject = "history";

// The reader is asked `ok()` only after the read, so a text from a failed read is never returned.
std::optional<std::string> parent(const json::Value& value) {
    record::Reader r(value, {"sha"});
    std::string sha = r.text("sha");
    if (!r.ok()) {
        return std::nullopt;
    }
    return sha;
}

// Hands `parent` to the reader for the entries under "parents"; a commit with an empty list gives
// an empty vector, not a failure.
std::optional<Parents> lineage(const json::Value& value) {
    record::Reader r(value, {"parents"});
    Parents shas = r.list("parents", parent);
    if (!r.ok()) {
        return std::nullopt;
    }
    return shas;
}

std::optional<clock::Instant> creation(const json::Value& value) {
    record::Reader r(value, {"created_at"});
    const auto at = r.time("created_at");
    if (!r.ok()) {
        return std::nullopt;
    }
    return at;
}

// The whole body as a list of records each read by `read`; the reading's
// own error is dropped for the one problem.
template <class F>
auto list(const source_exchange::SourceReply& reply, F read)
    -> std::expected<std::vector<record::Read<F>>, source_exchange::Problem> {
    // A reply without a body is a failed read, not an empty page.
    if (!reply.body) {
        return std::unexpected(unreadable());
    }
    auto value = record::document(*reply.body);
    if (!value) {
        return std::unexpected(unreadable());
    }
    auto items = record::read_list(*value, read);
    if (!items) {
        return std::unexpected(unreadable());
    }
    return std::move(*items);
}

}  // namespace

std::expected<std::vector<Parents>, source_exchange::Problem> parents(
    const source_exchange::SourceReply& reply) {
    return list(reply, lineage);
}

std::expected<std::vector<clock::Instant>, source_exchange::Problem> made(
    const source_exchange::SourceReply& reply) {
    return list(reply, creation);
}

source_exchange::Problem unreadable() {
    return provider_github::live::unreadable(subject);
}

}  // namespace hub::work::projects::history::omitted
