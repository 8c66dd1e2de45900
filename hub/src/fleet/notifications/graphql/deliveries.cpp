/*
 * Answers the delivery log one page at a time. `query` reads the raw arguments, `deliveries_args`
 * judges their values, the store reads one row more than the page holds, and
 * `DeliveryConnection::of` turns the rows into edges and uses the surplus row to tell whether
 * another page follows. `encode_cursor` and `decode_cursor` are a pair: the text written on an
 * edge comes back as `after` in a later request, so the place in the log travels with the client.
 */
#include "fleet/notifications/graphql/deliveries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <limits>
#include <typeindex>
#include <utility>

#include "fleet/access/guard.hpp"
#include "fleet/notifications/graphql/api.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::notifications::graphql::deliveries {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;
namespace asio = boost::asio;

constexpr std::string_view kCursorPrefix = "d1.";
// Two digits for each of the 16 bytes of an id; `decode_cursor` accepts no other length.
constexpr std::size_t kIdDigits = 32;

std::string hex_id(const DeliveryId& id) {
    std::string out;
    out.reserve(kIdDigits);
    for (std::uint8_t b : id.bytes) {
        // Padding to two digits keeps the length fixed: byte 5 is written "05", not "5".
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Lets upper case through, though such a cursor is still refused when `decode_cursor` compares it
// with the text written anew.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The argument's text: nothing when absent or null, an error when it is
// something else (the engine lets no such value through).
std::optional<std::optional<std::string_view>> text_arg(const gql::ResolveContext& ctx,
                                                        std::string_view name) {
    const json::value* v = ctx.arg(name);
    if (v == nullptr || v->is_null()) {
        // A filled outer optional around an empty inner one, meaning "not given". A bare
        // `std::nullopt` would empty the outer one, which `query` takes as an unreadable argument.
        return std::optional<std::string_view>{};
    }
    if (!v->is_string()) {
        return std::nullopt;
    }
    // The view points into the argument's own JSON string, so it must not outlive the context's
    // arguments.
    return std::optional<std::string_view>(v->get_string());
}

// Makes a synchronous field that reads from its parent object. `T` has to be the type the parent
// was wrapped as in `gql::Output::object`. `pick` is copied into the resolver, since that runs
// long after registration.
template <class T, class F>
gql::Field plain(std::string name, gql::TypeRef type, F pick) {
    gql::Field f = gql::field(std::move(name), std::move(type));
    f.resolve = [pick](const gql::ResolveContext& c) -> Resolved {
        return pick(*c.parent_as<T>());
    };
    return f;
}

gql::Error unreadable_arguments() {
    return api_errors::internal(std::string_view("the arguments of deliveries cannot be read"));
}

}  // namespace

std::string encode_cursor(Instant at, DeliveryId id) {
    // 1500 microseconds and an id whose bytes are all 0xab give "d1.1500." followed by "ab"
    // sixteen times.
    return fmt::format("{}{}.{}", kCursorPrefix, at.time_since_epoch().count(), hex_id(id));
}

std::optional<Position> decode_cursor(std::string_view text) {
    if (!text.starts_with(kCursorPrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(kCursorPrefix.size());
    // The first dot ends the number. A further dot falls into the id part and fails the hex test
    // there.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view number = rest.substr(0, dot);
    const std::string_view hex = rest.substr(dot + 1);
    // One minus sign is allowed, for times before 1970. "--5" leaves "-5", which fails the digit
    // test, and "-" alone leaves nothing.
    const std::string_view digits = number.starts_with('-') ? number.substr(1) : number;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    if (hex.size() != kIdDigits || !std::all_of(hex.begin(), hex.end(), is_hex)) {
        return std::nullopt;
    }
    std::int64_t micros = 0;
    const auto [end, failure] =
        std::from_chars(number.data(), number.data() + number.size(), micros);
    // Digits alone do not make the number fit: twenty nines exceed 64 bits, and `from_chars`
    // reports that instead of wrapping.
    if (failure != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    auto id = DeliveryId::parse(hex);
    if (!id) {
        return std::nullopt;
    }
    Position at{Instant(std::chrono::microseconds(micros)), *id};
    // Upper-case digits, leading zeros, "-0": each reads, but none is a
    // text this hub writes.
    if (encode_cursor(at.at, at.id) != text) {
        // For example "d1.007." with a valid id reads as 7 but would be written "d1.7.", so it is
        // refused. Each position thus has exactly one accepted text.
        return std::nullopt;
    }
    return at;
}

std::expected<DeliveriesArgs, std::vector<api_errors::FieldError>> deliveries_args(
    std::optional<std::string_view> channel_id, std::optional<std::int32_t> first,
    std::optional<std::string_view> after) {
    std::vector<api_errors::FieldError> problems;
    DeliveriesArgs out;
    if (channel_id) {
        if (auto id = ChannelId::parse(*channel_id)) {
            out.channel = *id;
        } else {
            problems.push_back(
                api_errors::FieldError::make("channelId", "That channel id is not valid."));
        }
    }
    // Sizes outside the range are refused, not clamped: 0 and 201 are problems, 1 and 200 pass.
    out.first = first.value_or(kDefaultPage);
    if (out.first < 1 || out.first > kLargestPage) {
        problems.push_back(
            api_errors::FieldError::make("first", "Ask for between 1 and 200 entries per page."));
    }
    if (after) {
        out.after = decode_cursor(*after);
        // Without this test a bad cursor would look the same as no cursor, and the caller would
        // silently get the first page again.
        if (!out.after) {
            problems.push_back(api_errors::FieldError::make(
                "after", "That page cursor is not valid. Start again from the first page."));
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return out;
}

DeliveryConnection DeliveryConnection::of(std::vector<Delivery> rows, std::int32_t first) {
    DeliveryConnection c;
    // A negative size counts as 0; cast directly, it would become a huge unsigned number and no
    // row would ever be cut.
    const std::size_t size = static_cast<std::size_t>(std::max(first, 0));
    // Must be taken before the resize. With a page of 50, 51 rows mean another page and the last
    // row is dropped; 50 rows or fewer mean the end.
    c.page.has_next_page = rows.size() > size;
    if (rows.size() > size) {
        rows.resize(size);
    }
    for (Delivery& d : rows) {
        // Built before `d` is moved into the node. The edge gets a copy, and the original becomes
        // the end cursor, so after the loop that is the cursor of the last row kept. An empty page
        // leaves the end cursor at its default.
        std::string cursor = encode_cursor(d.at, d.id);
        c.edges.push_back(DeliveryEdge{cursor, DeliveryNode::from(std::move(d))});
        c.page.end_cursor = std::move(cursor);
    }
    return c;
}

void register_types(gql::SchemaBuilder& builder) {
    register_delivery(builder);
    // Comes before the connection type, because the returned reference is the type of its
    // `pageInfo` field.
    const gql::TypeRef page_info = paging::register_page_end(builder);
    gql::Type edge = gql::object_type(
        "DeliveryEdge", {},
        {plain<DeliveryEdge>("cursor", "String!",
                             [](const DeliveryEdge& e) { return gql::Output(e.cursor); }),
         plain<DeliveryEdge>("node", "Delivery!",
                             [](const DeliveryEdge& e) { return delivery_output(e.node); })});
    edge.origin = std::type_index(typeid(DeliveryEdge));
    builder.add(std::move(edge));
    gql::Type connection = gql::object_type(
        "DeliveryConnection", {},
        {plain<DeliveryConnection>("edges", "[DeliveryEdge!]!",
                                   [](const DeliveryConnection& c) {
                                       std::vector<gql::Output> items;
                                       items.reserve(c.edges.size());
                                       for (const DeliveryEdge& e : c.edges) {
                                           items.push_back(gql::Output::object(e, "DeliveryEdge"));
                                       }
                                       return gql::Output::list(std::move(items));
                                   }),
         plain<DeliveryConnection>("pageInfo", page_info, [](const DeliveryConnection& c) {
             return paging::output(c.page);
         })});
    connection.origin = std::type_index(typeid(DeliveryConnection));
    builder.add(std::move(connection));
}

asio::awaitable<Resolved> query(const gql::ResolveContext& ctx) {
    auto channel = text_arg(ctx, "channelId");
    auto after = text_arg(ctx, "after");
    std::optional<std::int32_t> first;
    const json::value* first_arg = ctx.arg("first");
    // Tests the outer optionals only, so an argument that was left out still counts as readable.
    bool readable = channel && after;
    if (first_arg != nullptr && !first_arg->is_null()) {
        if (first_arg->is_int64() &&
            first_arg->get_int64() >= std::numeric_limits<std::int32_t>::min() &&
            first_arg->get_int64() <= std::numeric_limits<std::int32_t>::max()) {
            first = static_cast<std::int32_t>(first_arg->get_int64());
        } else {
            readable = false;
        }
    }
    if (!readable) {
        co_return std::unexpected(unreadable_arguments());
    }
    // Only the JSON types have been looked at so far; the id, page size and cursor are judged
    // after the guard has agreed.
    if (auto allowed = access::guard::holder_verdict(ctx, false); !allowed) {
        co_return std::unexpected(allowed.error());
    }
    auto args = deliveries_args(*channel, first, *after);
    if (!args) {
        co_return std::unexpected(api_errors::invalid(std::move(args.error())));
    }
    auto pool = api_errors::schema_dependency<pg::Pool>(ctx);
    if (!pool) {
        co_return std::unexpected(std::move(pool.error()));
    }
    // The extra row answers "is there more?" without a second query. It makes at most 201 rows, as
    // `args->first` is already known to be 1 to 200.
    const std::int64_t limit = std::int64_t{args->first} + 1;
    auto rows =
        co_await store::deliveries::deliveries_page(pool->get(), args->channel, args->after, limit);
    if (!rows) {
        co_return std::unexpected(to_graphql(std::move(rows.error())));
    }
    // Gets the page size asked for, not `limit`; given `limit`, the surplus row would be shown and
    // a next page never reported.
    co_return gql::Output::object(DeliveryConnection::of(std::move(*rows), args->first),
                                  "DeliveryConnection");
}

}  // namespace hub::fleet::notifications::graphql::deliveries
