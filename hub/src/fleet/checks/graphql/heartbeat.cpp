/*
 * Turns heartbeats into the API's paged connection and checks the paging arguments a client sends.
 * The arguments are judged first and give a Page; the beats read for it are then cut to size,
 * given their cursors and wrapped as outputs for the GraphQL engine. The end cursor of one page
 * comes back as the `after` of the next, where it is decoded again. The registered object types
 * read those same records in their resolvers, so type names and C++ types have to agree in both
 * places. Nothing is kept between calls.
 */
#include "fleet/checks/graphql/heartbeat.hpp"

#include <charconv>
#include <limits>
#include <typeindex>
#include <utility>

#include "graphql/define.hpp"
#include "graphql/execution.hpp"
#include "scalars.hpp"
#include "status.hpp"

namespace hub::fleet::checks::graphql::heartbeat {

namespace {

namespace gql = ::graphql;
using Resolved = std::expected<gql::Output, gql::Error>;

// Written by cursor and demanded byte for byte by decode_cursor, so changing it makes every cursor
// a client still holds invalid.
constexpr std::string_view kPrefix = "h1.";
// 9999-12-31T23:59:59.999999Z in microseconds since the epoch.
constexpr std::int64_t kLatestMicros = 253402300799999999;

}  // namespace

// 2024-01-01T00:00:00Z, for example, becomes "h1.1704067200000000".
std::string cursor(pg::Timestamp at) {
    return std::string(kPrefix) + std::to_string(at.time_since_epoch().count());
}

// Strips the prefix and an optional sign, then accepts decimal digits only, within the range up to
// kLatestMicros. Leading zeros pass, so "h1.0005" and "h1.5" name the same instant and cursors
// should not be compared as text.
std::optional<pg::Timestamp> decode_cursor(std::string_view text) {
    if (!text.starts_with(kPrefix)) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(kPrefix.size());
    // The sign is taken off by hand because from_chars reads no plus sign and, for an unsigned
    // number, no minus. "h1.+5" equals "h1.5", and "h1.-0" is still the epoch.
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    // Refuses a second sign too, as in "h1.+-5".
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), magnitude);
    // More digits than 64 bits can hold end here with an out-of-range error instead of wrapping
    // round.
    if (ec != std::errc() || end != rest.data() + rest.size()) {
        return std::nullopt;
    }
    // Any negative count names an instant before 1970.
    if (negative && magnitude != 0) {
        return std::nullopt;
    }
    // Compared while still unsigned: once past this check the value fits a signed 64-bit count, so
    // the cast below cannot turn it negative.
    if (magnitude > static_cast<std::uint64_t>(kLatestMicros)) {
        return std::nullopt;
    }
    return pg::Timestamp(std::chrono::microseconds(static_cast<std::int64_t>(magnitude)));
}

// Problems are collected rather than returned at the first, so a `first` of 0 with an unreadable
// `after` gives two errors, in that order. The limits are inclusive: 500 passes, 501 does not.
// Without `after` the page has no starting instant.
std::expected<Page, std::vector<api_errors::FieldError>> paging(
    std::int32_t first, const std::optional<std::string>& after) {
    std::vector<api_errors::FieldError> problems;
    Page page;
    if (first < 1 || first > kMaxFirst) {
        problems.push_back(api_errors::FieldError::make("first", kBadFirst));
    } else {
        page.size = static_cast<std::uint32_t>(first);
    }
    if (after) {
        page.after = decode_cursor(*after);
        if (!page.after) {
            problems.push_back(api_errors::FieldError::make("after", kBadCursor));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return page;
}

// The one beat beyond `size` serves only as a sign that more follow. With size 100, 101 beats give
// 100 edges and a next page, while exactly 100 give 100 edges and none.
HeartbeatConnection connection(std::vector<model::Heartbeat> beats, std::uint32_t size) {
    HeartbeatConnection out;
    // Has to be read before the resize, which drops the evidence.
    out.page.has_next_page = beats.size() > size;
    if (beats.size() > size) {
        beats.resize(size);
    }
    out.edges.reserve(beats.size());
    for (model::Heartbeat& b : beats) {
        // Made before the beat is moved into its edge.
        std::string c = cursor(b.at);
        out.edges.push_back(HeartbeatEdge{std::move(c), std::move(b)});
    }
    // An empty page has no last edge, so its end cursor stays unset.
    if (!out.edges.empty()) {
        out.page.end_cursor = out.edges.back().cursor;
    }
    return out;
}

// The name has to be the one registered below, and the record the type its resolvers ask parent_as
// for.
gql::Output heartbeat_output(model::Heartbeat beat) {
    return gql::Output::object(std::move(beat), "Heartbeat");
}

gql::Output connection_output(HeartbeatConnection page) {
    return gql::Output::object(std::move(page), "HeartbeatConnection");
}

void register_types(gql::SchemaBuilder& builder) {
    // Before `::` only namespaces and types are looked up, so this finds the shared paging
    // namespace despite the function of that name here.
    gql::TypeRef page_info = paging::register_page_end(builder);

    gql::Field at = gql::field("at", "DateTime!");
    at.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(scalars::date_time_text(c.parent_as<model::Heartbeat>()->at));
    };
    gql::Field status = gql::field("status", "Status!");
    status.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(status::graphql_name(c.parent_as<model::Heartbeat>()->status));
    };
    gql::Field response = gql::field("responseTimeMs", "Int");
    response.resolve = [](const gql::ResolveContext& c) -> Resolved {
        // GraphQL's Int is signed and 32 bits wide. A time of 3000000000 ms exceeds 2147483647 and
        // is answered as null rather than as a negative number.
        const auto& ms = c.parent_as<model::Heartbeat>()->response_time_ms;
        if (!ms || *ms > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
            return gql::Output(nullptr);
        }
        return gql::Output(static_cast<int>(*ms));
    };
    gql::Field message = gql::field("message", "String");
    message.resolve = [](const gql::ResolveContext& c) -> Resolved {
        const auto& m = c.parent_as<model::Heartbeat>()->message;
        if (!m) {
            return gql::Output(nullptr);
        }
        return gql::Output(*m);
    };
    gql::Type beat = gql::object_type(
        "Heartbeat", {},
        {std::move(at), std::move(status), std::move(response), std::move(message)});
    beat.origin = std::type_index(typeid(model::Heartbeat));
    builder.add(std::move(beat));

    gql::Field edge_cursor = gql::field("cursor", "String!");
    edge_cursor.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return gql::Output(c.parent_as<HeartbeatEdge>()->cursor);
    };
    gql::Field node = gql::field("node", "Heartbeat!");
    node.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return heartbeat_output(c.parent_as<HeartbeatEdge>()->node);
    };
    gql::Type edge =
        gql::object_type("HeartbeatEdge", {}, {std::move(edge_cursor), std::move(node)});
    edge.origin = std::type_index(typeid(HeartbeatEdge));
    builder.add(std::move(edge));

    gql::Field edges = gql::field("edges", "[HeartbeatEdge!]!");
    // A page without beats gives an empty list, never null, as the non-null list type demands.
    edges.resolve = [](const gql::ResolveContext& c) -> Resolved {
        std::vector<gql::Output> items;
        for (const HeartbeatEdge& e : c.parent_as<HeartbeatConnection>()->edges) {
            items.push_back(gql::Output::object(e, "HeartbeatEdge"));
        }
        return gql::Output::list(std::move(items));
    };
    gql::Field info = gql::field("pageInfo", page_info);
    info.resolve = [](const gql::ResolveContext& c) -> Resolved {
        return paging::output(c.parent_as<HeartbeatConnection>()->page);
    };
    gql::Type page =
        gql::object_type("HeartbeatConnection", {}, {std::move(edges), std::move(info)});
    page.origin = std::type_index(typeid(HeartbeatConnection));
    builder.add(std::move(page));
}

}  // namespace hub::fleet::checks::graphql::heartbeat
