/*
 * Answers OPTIONS requests on the spot, and lets other requests through after leaving add_fields
 * on them to run once the answer exists. Both ways ask allowed_origin the same question, so a
 * caller that is not listed still gets an answer, just without the allow-origin field.
 */
#include "http/cors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace hub::http {

namespace {

namespace bh = beast::http;

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

std::optional<std::string> allowed_origin(const Cors& rules, const RequestHead& head) {
    auto it = head.find(bh::field::origin);
    // A head with two Origin lines counts as having none, so a listed origin cannot stand beside
    // an unlisted one.
    if (it == head.end() || head.count(bh::field::origin) != 1) {
        return std::nullopt;
    }
    std::string_view origin(it->value().data(), it->value().size());
    if (std::find(rules.origins.begin(), rules.origins.end(), origin) == rules.origins.end()) {
        return std::nullopt;
    }
    return std::string(origin);
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += ',';
        }
        out += item;
    }
    return out;
}

// The answer to an OPTIONS request, given here without reaching the route.
Response preflight(const Cors& rules, const RequestHead& head) {
    auto response = empty(bh::status::ok);
    if (auto origin = allowed_origin(rules, head)) {
        response.set(bh::field::access_control_allow_origin, *origin);
    }
    std::vector<std::string> methods;
    for (auto m : rules.methods) {
        methods.emplace_back(bh::to_string(m));
    }
    response.set(bh::field::access_control_allow_methods, join(methods));
    response.set(bh::field::access_control_allow_headers, join(rules.headers));
    response.set(bh::field::access_control_max_age, fmt::format("{}", rules.max_age.count()));
    response.set(bh::field::vary, vary_value);
    return response;
}

void add_fields(const void* state, const Request& request, Response& response) {
    const auto& rules = *static_cast<const Cors*>(state);
    if (auto origin = allowed_origin(rules, request.head())) {
        response.set(bh::field::access_control_allow_origin, *origin);
    }
    // insert adds a line and keeps a Vary the route set itself, where set would replace it;
    // preflight starts from a new response and can use set.
    response.insert(bh::field::vary, vary_value);
}

}  // namespace

Layer cors(Cors rules) {
    auto shared = std::make_shared<const Cors>(std::move(rules));
    // Other requests go on to the next layer's task as it is: the allow-origin
    // and Vary fields are the router's to add once the answer is given.
    return [shared](Request& request, const Next& next) -> Reply {
        if (request.method() == Method::options) {
            return preflight(*shared, request.head());
        }
        // The pointer is borrowed: the closure's share keeps the rules alive, so the layer must
        // outlive the answer.
        request.on_answer(add_fields, shared.get());
        return next(request);
    };
}

}  // namespace hub::http
