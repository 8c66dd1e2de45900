#pragma once

// What the tool runner's sets share: reading arguments, paging, finding
// records by id or exact name, and turning the hub's failures into sentences.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/client.hpp"
#include "json/json.hpp"

namespace cli::mcp::run {

template <class T>
using Got = std::expected<T, std::string>;

// An argument of that name when it is present and not null.
const std::string* text(const json::Object& args, std::string_view name);
std::optional<bool> flag(const json::Object& args, std::string_view name);
std::optional<std::int64_t> integer(const json::Object& args, std::string_view name);
const json::Array* list(const json::Object& args, std::string_view name);

struct Page {
    std::int64_t first = 25;
    json::Value after;  // null or the cursor
};
// `limit` 1 to 100, 25 when absent; `after` as given.
Got<Page> page(const json::Object& args);

// Runs one compiled-in operation; a hub refusal is its sentence, and one that
// the request is not signed in says what PELKO_TOKEN should hold.
Got<json::Value> send(const hub::Client& hub, std::string_view operation, json::Value variables);

// Runs one operation and answers with its value at `pointer` under `key`.
Got<json::Object> sent_as(const hub::Client& hub, std::string_view operation, json::Value variables,
                          std::string_view key, std::string_view pointer);

// The nodes of a connection at `pointer`, and the cursor of the next page
// when there is one.
struct Nodes {
    json::Array nodes;
    std::optional<std::string> next;
};
Nodes nodes(const json::Value& data, std::string_view pointer);

// The answer holding the nodes under `key`, and their next cursor.
json::Object paged(std::string_view key, Nodes page);

// Follows a connection that the runner reads to its end, page by page. A hub
// whose pages never end (a cursor given twice, or more pages than any fleet
// has) is refused instead of asked forever.
class Pages {
  public:
    // `what` names the records in the refusal ("devices").
    explicit Pages(std::string_view what) : what_(what) {}
    // The cursor to ask next after this page: null once the page was the
    // last, or the refusal.
    Got<json::Value> after(const Nodes& page);

  private:
    std::string what_;
    std::vector<std::string> cursors_;
};

// Values that are null are left out of objects, at every depth: a result
// row is an object, and a client checking structured content refuses null.
json::Value without_nulls(json::Value value);

bool looks_like_id(std::string_view text);

// What a refusal of an unknown device name advises: the tool that finds
// one, for an assistant.
inline constexpr std::string_view find_device_by_tool = "find it with pelko_devices_search.";

// The device's id, from its id or its exact name; two devices of that
// name are refused, and a name no device has with `advice` after it.
Got<std::string> device_id(const hub::Client& hub, const std::string& device,
                           std::string_view advice = find_device_by_tool);
// The device's id and name.
Got<std::pair<std::string, std::string>> device_named(
    const hub::Client& hub, const std::string& device,
    std::string_view advice = find_device_by_tool);
Got<std::string> site_id(const hub::Client& hub, const std::string& site);

// A project repository's id, from its id or its exact `owner/name`.
Got<std::string> repository_id(const hub::Client& hub, const std::string& repository);

// The value at the pointer, or null.
json::Value at(const json::Value& data, std::string_view pointer);

}  // namespace cli::mcp::run
