#include "fleet/devices/graphql/filter.hpp"

#include <unicode/utf8.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "fleet/devices/graphql/connection.hpp"
#include "graphql/define.hpp"

namespace hub::fleet::devices::graphql::filter {

namespace {

namespace gql = ::graphql;
namespace json = boost::json;

constexpr std::size_t kNameMax = 64;
constexpr std::size_t kTagsMax = 32;
constexpr std::size_t kTagMax = 32;

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    return n;
}

std::optional<std::vector<std::string>> strings(const json::value* v) {
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    if (v->is_string()) {
        out.emplace_back(v->get_string());
    } else if (v->is_array()) {
        for (const json::value& item : v->get_array()) {
            if (item.is_string()) {
                out.emplace_back(item.get_string());
            }
        }
    }
    return out;
}

}  // namespace

std::optional<DeviceFilterInput> read_filter(const json::value* value) {
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    const json::object& o = value->get_object();
    DeviceFilterInput in;
    if (auto names = strings(o.if_contains("status"))) {
        std::vector<Status> statuses;
        for (const std::string& n : *names) {
            if (auto s = hub::status::from_graphql_name(n)) {
                statuses.push_back(*s);
            }
        }
        in.status = std::move(statuses);
    }
    in.tags = strings(o.if_contains("tags"));
    if (const json::value* name = o.if_contains("name"); name != nullptr && name->is_string()) {
        in.name = std::string(name->get_string());
    }
    if (const json::value* site = o.if_contains("siteId"); site != nullptr) {
        if (site->is_string()) {
            in.site_id = std::string(site->get_string());
        } else if (site->is_int64()) {
            in.site_id = std::to_string(site->get_int64());
        }
    }
    return in;
}

std::optional<DeviceSort> read_sort(const json::value* value) {
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    const std::string_view s = value->get_string();
    if (s == "NAME") {
        return DeviceSort::Name;
    }
    if (s == "STATUS") {
        return DeviceSort::Status;
    }
    if (s == "UPTIME") {
        return DeviceSort::Uptime;
    }
    return std::nullopt;
}

std::expected<ListArgs, std::vector<api_errors::FieldError>> list_args(
    DeviceSort order, std::int32_t first, const std::optional<std::string>& after,
    const std::optional<DeviceFilterInput>& filter) {
    std::vector<api_errors::FieldError> problems;
    ListArgs args;
    if (first < 1 || first > connection::kMaxFirst) {
        problems.push_back(api_errors::FieldError::make("first", connection::kBadFirst));
    }
    args.first = first;
    if (after) {
        auto place = standing::ranking::decode(order, *after);
        if (!place) {
            problems.push_back(std::move(place.error()));
        } else {
            args.cursor = std::move(*place);
        }
    }
    if (filter) {
        if (filter->site_id) {
            if (auto id = SiteId::parse(*filter->site_id)) {
                args.filter.site = *id;
            } else {
                problems.push_back(
                    api_errors::FieldError::make("siteId", "That site id is not valid."));
            }
        }
        if (filter->name) {
            if (chars(*filter->name) > kNameMax) {
                problems.push_back(api_errors::FieldError::make(
                    "name", "The name filter can be at most 64 characters."));
            }
            args.filter.name = *filter->name;
        }
        if (filter->tags) {
            if (filter->tags->size() > kTagsMax) {
                problems.push_back(api_errors::FieldError::make(
                    "tags", "The tag filter can have at most 32 tags."));
            } else {
                for (const std::string& tag : *filter->tags) {
                    if (chars(tag) > kTagMax) {
                        problems.push_back(api_errors::FieldError::make(
                            "tags", "A tag in the filter can be at most 32 characters."));
                        break;
                    }
                }
            }
            args.filter.tags = *filter->tags;
        }
        if (filter->status) {
            args.statuses = *filter->status;
        }
    }
    if (!problems.empty()) {
        return std::unexpected(std::move(problems));
    }
    return args;
}

void register_types(gql::SchemaBuilder& builder) {
    builder.add(gql::input_type(
        "DeviceFilter", "Which devices a list returns.",
        {{"status", "[Status!]", std::nullopt,
          "Any of these statuses; null or empty means every status."},
         {"tags", "[String!]", std::nullopt, {}},
         {"name", "String", std::nullopt, "Case-insensitive substring of the name."},
         {"siteId", "ID", std::nullopt, {}}}));
    builder.add(gql::enum_type(
        "DeviceSort",
        "`NAME` is ordered in SQL, `STATUS` (worst first) and `UPTIME` (lowest first, no figure "
        "last, the `DAY` window) in memory, with the name as tie-break.",
        {{"NAME"}, {"STATUS"}, {"UPTIME"}}));
}

}  // namespace hub::fleet::devices::graphql::filter
