#include "fleet/checks/probe/resolve.hpp"

#include <atomic>
#include <memory>

#include "scalars.hpp"

namespace hub::fleet::checks::probe::resolve {

namespace {

bool of_family(const IpAddr& a, Family f) {
    switch (f) {
        case Family::Any:
            return true;
        case Family::V4:
            return a.is_v4();
        case Family::V6:
            return a.is_v6();
    }
    return true;
}

// "[2001:db8::1]" and "2001:db8::1" both name the literal; a name stays as
// it was written.
std::string host_text(const std::string& target) {
    std::string_view s = target;
    while (!s.empty() && s.front() == '[') {
        s.remove_prefix(1);
    }
    while (!s.empty() && s.back() == ']') {
        s.remove_suffix(1);
    }
    if (scalars::parse_ip(s)) {
        return std::string(s);
    }
    return target;
}

// The target's look-up, marked as under way while it runs: one cut short
// by the probe's limit never comes back to unmark it.
boost::asio::awaitable<std::expected<std::vector<IpAddr>, targets::TargetError>> looked_up(
    std::string host, targets::Overrides names, std::shared_ptr<std::atomic<bool>> mark) {
    if (mark) {
        mark->store(true);
    }
    auto found = co_await targets::lookup(std::move(host), std::move(names));
    if (mark) {
        mark->store(false);
    }
    co_return found;
}

// A look-up that gave nothing: one that ran out of its time says so.
Failure unresolved(const std::expected<std::vector<IpAddr>, targets::TargetError>& found) {
    return !found && found.error() == targets::TargetError::NotInTime
               ? Failure(outcome::Reason::UnresolvedInTime)
               : Failure(outcome::Reason::Unresolved);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<IpAddr>, Failure>> allowed_addresses(
    std::string target, Family family, ProbeEnv env) {
    auto found = co_await looked_up(host_text(target), env.names, env.looking_up);
    if (!found || found->empty()) {
        co_return std::unexpected(unresolved(found));
    }
    std::vector<IpAddr> kept;
    for (const auto& a : *found) {
        if (of_family(a, family)) {
            kept.push_back(a);
        }
    }
    if (kept.empty()) {
        co_return std::unexpected(Failure(outcome::Reason::NoAddress));
    }
    std::erase_if(kept, [&](const IpAddr& a) { return !env.policy->permits(a); });
    if (kept.empty()) {
        co_return std::unexpected(Failure(outcome::Reason::NotPermitted));
    }
    co_return kept;
}

boost::asio::awaitable<std::expected<std::vector<targets::SocketAddr>, Failure>> resolve_checked(
    std::string host, std::uint16_t port, ProbeEnv env) {
    auto found = co_await looked_up(host_text(host), env.names, env.looking_up);
    if (!found || found->empty()) {
        co_return std::unexpected(unresolved(found));
    }
    std::vector<targets::SocketAddr> out;
    for (const auto& a : *found) {
        if (!env.policy->permits(a)) {
            co_return std::unexpected(Failure(outcome::Reason::NotPermitted));
        }
        out.emplace_back(a, port);
    }
    co_return out;
}

}  // namespace hub::fleet::checks::probe::resolve
