#pragma once

// Carrying a called tool out against the hub: the arguments (already checked
// against the tool's input schema) become the hub operations the front end
// uses, and the hub's answer becomes the keys of the tool's result shape.

#include <expected>
#include <optional>
#include <string>

#include "hub/client.hpp"
#include "json/json.hpp"
#include "mcp/catalogue.hpp"

namespace cli::mcp {

// The answer's keys, or the sentence that says why the tool refused or failed.
using Ran = std::expected<json::Object, std::string>;

Ran carry_out(const Entry& entry, const json::Object& arguments, const hub::Client& hub);

// Why a call whose arguments fit the schema is still refused at once, before
// the operator is asked and before anything is sent: what the hub would
// refuse for its shape, said with what is right. Nothing when it may go on.
std::optional<std::string> refused_at_once(const Entry& entry, const json::Object& arguments);

// The most bytes an answer may take written out; a longer one is cut.
inline constexpr std::size_t answer_bytes = 100'000;

// Cuts the answer to `limit` bytes, whatever its shape: what stands outside
// its lists when that takes more than its share (the largest members left
// out when cutting texts cannot do it, the longest texts cut between the
// characters a person sees), then the last items of its longest lists, its
// own or those inside its objects; says so in "truncated" and "note".
json::Object fitted(json::Object answer, std::size_t limit = answer_bytes);

// The tools/call result of an answer: its JSON as structuredContent and as
// the one text block.
json::Value call_result(json::Object answer);

}  // namespace cli::mcp
