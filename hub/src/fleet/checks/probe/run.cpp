// The dispatch of an attempt by check type. Kept to this one table so that
// each probe kind plugs in with one line.

#include <variant>

#include "fleet/checks/probe/dns.hpp"
#include "fleet/checks/probe/http.hpp"
#include "fleet/checks/probe/icmp.hpp"
#include "fleet/checks/probe/probe.hpp"
#include "fleet/checks/probe/tailscale.hpp"
#include "fleet/checks/probe/tcp.hpp"
#include "fleet/checks/probe/tls.hpp"

namespace hub::fleet::checks::probe {

boost::asio::awaitable<ProbeResult> run(std::string target, config::CheckConfig config,
                                        ProbeEnv env, const config::secrets::HttpSecrets* secrets) {
    switch (config.type()) {
        case config::CheckType::Tcp: {
            auto attempt =
                tcp::probe(std::move(target), std::get<config::Tcp>(config.value), std::move(env));
            co_return co_await std::move(attempt);
        }
        case config::CheckType::Icmp: {
            auto attempt = icmp::probe(std::move(target), std::get<config::Icmp>(config.value),
                                       std::move(env));
            co_return co_await std::move(attempt);
        }
        case config::CheckType::Tls: {
            auto attempt =
                tls::probe(std::move(target), std::get<config::Tls>(config.value), std::move(env));
            co_return co_await std::move(attempt);
        }
        case config::CheckType::Dns: {
            // The target host is not used: the check names its own server.
            auto attempt = dns::ask(std::get<config::Dns>(config.value), std::move(env));
            co_return co_await std::move(attempt);
        }
        case config::CheckType::Http: {
            // The target host is not used: the URL names the server.
            auto attempt =
                http::probe(std::get<config::HttpConfig>(config.value), std::move(env), secrets);
            co_return co_await std::move(attempt);
        }
        case config::CheckType::TailscalePing: {
            auto attempt = tailscale::probe(
                std::move(target), std::get<config::TailscalePing>(config.value), std::move(env));
            co_return co_await std::move(attempt);
        }
        case config::CheckType::Push:
        case config::CheckType::Group:
            co_return ProbeResult::failed(Reason::NotProbed);
        case config::CheckType::Docker:
        case config::CheckType::Systemd:
            co_return ProbeResult::failed(Reason::NeedsLink);
        case config::CheckType::Snmp:
            co_return ProbeResult::failed(Reason::SecretMissing);
        case config::CheckType::DomainExpiry: {
            ProbeResult r = ProbeResult::failed(Reason::NeedsRdap);
            r.kind = ResultKind::Undecided;
            co_return r;
        }
    }
    co_return ProbeResult::failed(Reason::NotProbed);
}

}  // namespace hub::fleet::checks::probe
