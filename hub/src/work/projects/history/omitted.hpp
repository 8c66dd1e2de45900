#pragma once

// The second readings of the commit and release lists: what the provider's
// records leave out and the history views show, each commit's parent shas
// and each release's creation time, read from the same reply by the same
// record rules, so that both readings of a reply agree on whether it reads.

#include <expected>
#include <string>
#include <vector>

#include "clock.hpp"
#include "source_exchange/exchange.hpp"

namespace hub::work::projects::history::omitted {

// For each commit of a commits list reply, in order, its `parents[].sha`.
std::expected<std::vector<std::vector<std::string>>, source_exchange::Problem> parents(
    const source_exchange::SourceReply& reply);

// For each release of a releases list reply, in order, its `created_at` in
// UTC.
std::expected<std::vector<clock::Instant>, source_exchange::Problem> made(
    const source_exchange::SourceReply& reply);

// "reply_unreadable" of the subject "history": "GitHub's reply could not be
// read".
source_exchange::Problem unreadable();

}  // namespace hub::work::projects::history::omitted
