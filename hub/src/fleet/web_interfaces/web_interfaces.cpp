#include "fleet/web_interfaces/web_interfaces.hpp"

#include <algorithm>

#include "fleet/checks/store/http_urls.hpp"
#include "fleet/web_interfaces/rules.hpp"
#include "fleet/web_interfaces/store.hpp"
#include "url/url.hpp"

namespace hub::fleet::web_interfaces {

std::unordered_map<DeviceId, std::vector<WebInterface>> group(std::vector<WebInterface> all) {
    std::unordered_map<DeviceId, std::vector<WebInterface>> out;
    for (WebInterface& i : all) {
        out[i.device].push_back(std::move(i));
    }
    return out;
}

asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<WebInterface>>, Error>>
for_devices(pg::Pool pool, std::vector<DeviceId> devices) {
    auto all = co_await store::for_devices(std::move(pool), std::move(devices));
    if (!all) {
        co_return std::unexpected(std::move(all.error()));
    }
    co_return group(std::move(*all));
}

namespace suggestion {

std::vector<Suggestion> filter(const std::vector<std::pair<CheckId, std::string>>& candidates,
                               const std::vector<WebInterface>& interfaces,
                               const std::unordered_set<CheckId>& dismissed) {
    // Each kept URL parsed once; one that does not parse matches nothing.
    std::vector<std::string> kept;
    kept.reserve(interfaces.size());
    for (const WebInterface& i : interfaces) {
        if (auto u = url::parse(i.url)) {
            kept.push_back(u->href());
        }
    }
    std::vector<Suggestion> out;
    for (const auto& [check, text] : candidates) {
        if (dismissed.contains(check)) {
            continue;
        }
        auto parsed = rules::parse_url(text);
        if (!parsed) {
            continue;
        }
        if (std::find(kept.begin(), kept.end(), parsed->url.href()) != kept.end()) {
            continue;
        }
        out.push_back(Suggestion{check, std::move(parsed->text), rules::host_label(parsed->url)});
    }
    return out;
}

}  // namespace suggestion

asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<Suggestion>>, Error>>
suggestions(pg::Pool pool, std::vector<DeviceId> devices) {
    auto candidates = co_await checks::http_urls(pool, devices);
    if (!candidates) {
        co_return std::unexpected(Error::of_checks(std::move(candidates.error())));
    }
    std::vector<CheckId> ids;
    for (const auto& [device, list] : *candidates) {
        for (const auto& [check, url] : list) {
            ids.push_back(check);
        }
    }
    auto dismissed = co_await store::dismissed_among(pool, std::move(ids));
    if (!dismissed) {
        co_return std::unexpected(std::move(dismissed.error()));
    }
    auto kept = co_await for_devices(pool, std::move(devices));
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    static const std::vector<WebInterface> none;
    std::unordered_map<DeviceId, std::vector<Suggestion>> out;
    for (const auto& [device, list] : *candidates) {
        auto found = kept->find(device);
        auto made =
            suggestion::filter(list, found == kept->end() ? none : found->second, *dismissed);
        if (!made.empty()) {
            out.emplace(device, std::move(made));
        }
    }
    co_return out;
}

}  // namespace hub::fleet::web_interfaces
