#include "fleet/sessions/over_limit.hpp"

#include <boost/beast/http/field.hpp>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/sessions/admission.hpp"
#include "fleet/sessions/end.hpp"

namespace hub::fleet::sessions::over_limit {

namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::over_limit"};
// The addresses remembered for their warning, at most; marks older than a
// minute go first, and past that an address is not warned of.
constexpr std::size_t kMarksKept = 1024;

struct State {
    State(Services s, Crowded c) : services(std::move(s)), crowded(c) {}
    Services services;
    Crowded crowded;
    std::mutex mu;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> warned;
};

void warn_once(State& st, const asio::ip::address& client) {
    const auto now = std::chrono::steady_clock::now();
    const std::string address = client.to_string();
    {
        std::lock_guard lock(st.mu);
        auto found = st.warned.find(address);
        if (found != st.warned.end() && now - found->second < kWarnEvery) {
            return;
        }
        if (st.warned.size() >= kMarksKept) {
            std::erase_if(st.warned, [&](const auto& m) { return now - m.second >= kWarnEvery; });
        }
        if (st.warned.size() >= kMarksKept) {
            return;
        }
        st.warned.insert_or_assign(address, now);
    }
    logger.warn(st.crowded == Crowded::Hub ? "a connection past the hub's limit was refused"
                                           : "a connection past its address's limit was refused",
                {{"client", address}});
}

http::Response refusal(Crowded crowded, unsigned version) {
    http::Response r{bh::status::service_unavailable, version};
    r.set(bh::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::string(crowded == Crowded::Hub ? kHubText : kText);
    // Its slot is one of the few kept for these answers: the next refused
    // connection needs it.
    r.keep_alive(false);
    r.prepare_payload();
    return r;
}

asio::awaitable<http::Response> ending(std::shared_ptr<State> st, live::PendingTicket ticket,
                                       unsigned version) {
    const Instant now = st->services.clock->now();
    std::vector<end::TicketEnd> ends;
    ends.push_back(end::TicketEnd{std::move(ticket), SessionEnd{now, EndReason::Timeout}});
    auto ending_rows = end::end_tickets(st->services.pool, st->services.live, std::move(ends), now);
    auto ended = co_await std::move(ending_rows);
    if (!ended) {
        logger.error("a refused ticket's session could not be ended",
                     {{"error", describe(ended.error())}});
    }
    co_return refusal(st->crowded, version);
}

}  // namespace

http::Respond respond(Services services, Crowded crowded) {
    auto st = std::make_shared<State>(std::move(services), crowded);
    return [st](http::Exchange& exchange) -> http::Reply {
        const unsigned version = exchange.head.version();
        const asio::ip::address client = exchange.peer.client;
        warn_once(*st, client);
        const std::string_view target(exchange.head.target().data(), exchange.head.target().size());
        const std::string_view path = target.substr(0, target.find('?'));
        if (path != "/terminal" && path != "/tunnel") {
            return refusal(st->crowded, version);
        }
        auto token = admission::token_of(target);
        if (!token) {
            return refusal(st->crowded, version);
        }
        auto ticket = st->services.live.take_refused(*token, client);
        if (!ticket) {
            return refusal(st->crowded, version);
        }
        return ending(st, std::move(*ticket), version);
    };
}

}  // namespace hub::fleet::sessions::over_limit
