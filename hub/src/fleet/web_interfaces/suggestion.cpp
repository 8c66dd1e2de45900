/*
 * Looks up the HTTP check behind a suggestion and compares URLs by their serialised form. A check
 * of another type is reported as missing, just like an unknown id, so callers need no separate
 * case for it.
 */
#include "fleet/web_interfaces/suggestion.hpp"

#include <variant>

#include "fleet/checks/checks.hpp"
#include "url/url.hpp"

namespace hub::fleet::web_interfaces::suggestion {

bool same_url(std::string_view a, std::string_view b) {
    auto ua = url::parse(a);
    auto ub = url::parse(b);
    return ua && ub && ua->href() == ub->href();
}

asio::awaitable<std::expected<HttpCheck, Error>> http_check(pg::Pool pool, CheckId id) {
    auto check = co_await checks::get(std::move(pool), id);
    if (!check) {
        if (check.error().kind == checks::Error::Kind::NotFound) {
            co_return std::unexpected(Error::not_found(Missing{id}));
        }
        // Other failures keep their cause and stay distinct from a missing check.
        co_return std::unexpected(Error::of_checks(std::move(check.error())));
    }
    const auto* http = std::get_if<checks::config::HttpConfig>(&check->config.value);
    if (http == nullptr) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    co_return HttpCheck{check->device_id, http->url};
}

}  // namespace hub::fleet::web_interfaces::suggestion
