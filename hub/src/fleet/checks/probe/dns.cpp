/*
 * Sends one DNS query through a channel built for that probe and judges the reply. The channel is
 * set up first, with the address policy applied to a configured server; the query is then started
 * and driven until its callback marks the shared record done. The raw answer is decoded, and the
 * records are compared with the expected text if there is one. Lookup errors, malformed answers
 * and answers without a record of the asked type all end as the same lookup failure.
 */
#include "fleet/checks/probe/dns.hpp"

#include <arpa/nameser.h>

#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "dns_channel/channel.hpp"

namespace hub::fleet::checks::probe::dns {

namespace {

namespace asio = boost::asio;
using outcome::Reason;
using Clock = std::chrono::steady_clock;

constexpr int dns_port = 53;
// The probe's whole time limit is the query's time-out.
constexpr std::chrono::milliseconds query_timeout = config::fixed_timeout;

std::uint16_t query_type(config::DnsRecordType t) {
    using T = config::DnsRecordType;
    switch (t) {
        case T::A:
            return type::A;
        case T::AAAA:
            return type::AAAA;
        case T::CNAME:
            return type::CNAME;
        case T::MX:
            return type::MX;
        case T::NS:
            return type::NS;
        case T::TXT:
            return type::TXT;
        case T::SRV:
            return type::SRV;
        case T::PTR:
            return type::PTR;
    }
    return type::A;
}

// What the query's callback leaves behind.
struct Query {
    // The callback sets this and the coroutine's drive loop watches it through a pointer, so the
    // record has to stay at one address while the query runs.
    bool done = false;
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> answer;
    Clock::time_point answered;
};

// Runs inside c-ares, which frees the answer buffer once the callback returns, so the bytes are
// copied out here. The time is taken here too, which keeps later scheduling and decoding out of
// the measured latency.
void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* q = static_cast<Query*>(arg);
    q->done = true;
    q->status = status;
    q->answered = Clock::now();
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0) {
        q->answer.assign(abuf, abuf + alen);
    }
}

// Cancels what c-ares still runs for the query before the query's record
// goes, so no callback reaches it afterwards.
struct CancelGuard {
    ares_channel channel;
    ~CancelGuard() { ares_cancel(channel); }
};

}  // namespace

Resolver::~Resolver() {
    if (channel_ != nullptr) {
        ares_destroy(channel_);
    }
}

std::expected<Resolver, Failure> resolver(const std::optional<scalars::IpAddr>& server,
                                          std::chrono::milliseconds timeout, const ProbeEnv& env) {
    // A refused server is reported before a channel exists, so nothing is sent to it.
    if (server && !env.policy->permits(*server)) {
        return std::unexpected(Failure(Reason::NotPermitted));
    }
    dns_channel::init_library();
    ares_options options{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_FLAGS;
    options.timeout = static_cast<int>(timeout.count());
    options.tries = 1;
    char dns_only[] = "b";  // never the hosts file
    options.lookups = dns_only;
    options.flags = ARES_FLAG_NOSEARCH;
    if (server) {
        // Passing an empty domain list under this mask bit replaces the search domains c-ares
        // would otherwise take from the system configuration.
        mask |= ARES_OPT_DOMAINS;
        options.domains = nullptr;
        options.ndomains = 0;
    }
    ares_channel channel = nullptr;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
        return std::unexpected(Failure(Reason::DnsLookup));
    }
    // Ownership passes to the wrapper at once, so the failure return below also destroys the
    // channel.
    Resolver built(channel);
    if (server) {
        ares_addr_port_node node{};
        node.udp_port = dns_port;
        node.tcp_port = dns_port;
        if (server->is_v4()) {
            node.family = AF_INET;
            const auto b = server->to_v4().to_bytes();
            std::memcpy(&node.addr.addr4, b.data(), b.size());
        } else {
            node.family = AF_INET6;
            const auto b = server->to_v6().to_bytes();
            std::memcpy(&node.addr.addr6, b.data(), b.size());
        }
        if (ares_set_servers_ports(channel, &node) != ARES_SUCCESS) {
            return std::unexpected(Failure(Reason::DnsLookup));
        }
    }
    return built;
}

asio::awaitable<ProbeResult> ask(config::Dns config, ProbeEnv env) {
    auto built = resolver(config.resolver, query_timeout, env);
    if (!built) {
        co_return ProbeResult::failed(built.error());
    }
    std::string name = config.name;
    // Ends the name in exactly one dot, which marks it as absolute: "example.com" and
    // "example.com.." both become "example.com.", and an empty name becomes the root.
    while (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    name += '.';
    const std::uint16_t asked = query_type(config.recordType);

    Query q;
    const Clock::time_point start = Clock::now();
    ares_query(built->channel(), name.c_str(), ns_c_in, asked, &on_answer, &q);
    {
        // The guard lives in an inner scope and is declared after the query record, so
        // cancellation, which may itself invoke the callback, happens while the record and the
        // channel still exist. This also holds when the coroutine is destroyed while suspended.
        CancelGuard guard{built->channel()};
        // No deadline is needed here because the channel's own time-out, with a single try, ends
        // the query and calls the callback.
        co_await dns_channel::drive(built->channel(), &q.done, Clock::time_point::max());
    }
    if (q.status != ARES_SUCCESS) {
        co_return ProbeResult::failed(Reason::DnsLookup);
    }
    auto records = walk(q.answer, asked);
    if (!records || records->empty()) {
        co_return ProbeResult::failed(Reason::DnsLookup);
    }
    if (config.expected) {
        // Both sides are brought to the same normal form, so letter case and trailing dots do not
        // matter; one matching spelling of one record is enough.
        const std::string wanted = normal(*config.expected);
        bool found = false;
        for (const RecordData& r : *records) {
            for (const std::string& s : spellings(r)) {
                if (s == wanted) {
                    found = true;
                    break;
                }
            }
            if (found) {
                break;
            }
        }
        if (!found) {
            co_return ProbeResult::failed(Reason::DnsMismatch);
        }
    }
    co_return ProbeResult::passed(q.answered - start);
}

}  // namespace hub::fleet::checks::probe::dns
