/*
 * Serves the browser's side of connecting GitHub. The browser gets a cookie bound to the waiting
 * attempt, by ticket or by the entry page's form, is handed to GitHub to create the App, and comes
 * back once with a code to exchange and once after installing. Handlers copy the cookie and
 * parameters they need out of the request, make their move on the shared `Attempts`, wipe the
 * copies and answer with a page or a redirect. The router's layer adds the protective headers, so
 * handlers set only those that must differ.
 */
#include "engine/sources/registration/routes.hpp"

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <utility>

#include "engine/sources/registration/binding.hpp"
#include "engine/sources/registration/exchange.hpp"
#include "engine/sources/registration/finish.hpp"
#include "engine/sources/registration/installation.hpp"
#include "engine/sources/registration/query.hpp"
#include "fleet/access/browser.hpp"
#include "fleet/access/identity.hpp"
#include "runtime/task.hpp"

namespace hub::engine::sources::registration::routes {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
namespace access = fleet::access;
using pages::Notice;

namespace {

// Allows no script at all and forms only to the hub, which is enough for the entry page and the
// notices; `start` sets its own policy.
constexpr std::string_view kDefaultPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// A text that is overwritten with zeros when dropped.
class Wiped {
  public:
    Wiped() = default;
    explicit Wiped(std::string_view text) : text_(text) {}
    // Without copying, and so without moving, the text stays in the one string that the destructor
    // overwrites.
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { std::fill(text_.begin(), text_.end(), '\0'); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// Refuses control bytes such as CR and LF, which could end a header line, but lets the tab (9)
// through. The cast matters where `char` is signed: byte 0xC3 would be -61 and count as below 32.
bool header_safe(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 32 && b != 9) || b == 127;
    });
}

std::optional<std::string_view> query_text(const http::Request& request) {
    std::string_view target(request.head().target().data(), request.head().target().size());
    const auto q = target.find('?');
    if (q == std::string_view::npos) {
        return std::nullopt;
    }
    return target.substr(q + 1);
}

// Returns a copy, so that the handler can wipe it and no longer depends on the request.
std::optional<std::string> parameter(const http::Request& request, std::string_view name) {
    auto v = query::value(query_text(request), name);
    if (!v) {
        return std::nullopt;
    }
    return std::string(*v);
}

// The cookie's token, copied out of the request.
std::optional<std::string> cookie_of(const http::Request& request) {
    auto v = access::browser::cookie::single(request.head(), cookie_name);
    if (!v) {
        return std::nullopt;
    }
    return std::string(*v);
}

// The optional stays engaged and keeps its length, now filled with zeros, so a wiped value must
// not be read as if it were absent.
void wipe(std::optional<std::string>& text) {
    if (text) {
        std::fill(text->begin(), text->end(), '\0');
    }
}

http::Response html(bh::status status, std::string body) {
    // 11 is Beast's number for HTTP/1.1.
    http::Response r{status, 11};
    r.set(bh::field::content_type, "text/html; charset=utf-8");
    r.body() = std::move(body);
    return r;
}

// Binds a freshly minted browser token with `op` and sends the browser on
// to the start page; `refused` answers any refusal.
template <class Op>
http::Response bind_to(Attempts& attempts, clock::Instant now, const binding::Minted& token, Op op,
                       http::Response refused) {
    // The slot is tidied and used within one `with` call, and an attempt gone after tidying is
    // refused like any other. The attempt is given only the token's hash; the text itself leaves
    // in the cookie.
    auto bound = attempts.with([&](std::optional<Attempt>& slot) -> Step<void> {
        Attempts::tidy(slot, now);
        if (!slot) {
            return std::unexpected(steps::Refusal::Gone);
        }
        return op(*slot, token.hash());
    });
    if (!bound) {
        return refused;
    }
    return see_other("/connect/github/start", set_cookie(token.text()));
}

// Two ways in: without a ticket the browser gets the page whose button posts to `open`, and with
// one the ticket is claimed right here and the browser goes on to `start`.
http::Response entry_page(const GithubFlow& flow, const http::Request& request) {
    std::optional<std::string> ticket = parameter(request, "ticket");
    if (!ticket) {
        // The button posts to the hub itself, and a browser sends that POST's
        // Origin only when the page's referrer policy allows it: under
        // "no-referrer" the Origin is "null" and the open route refuses it.
        http::Response r = html(bh::status::ok, pages::entry());
        r.set("Referrer-Policy", "same-origin");
        return r;
    }
    const clock::Instant now = flow.scheduling.clock->now();
    auto token = binding::Minted::fresh();
    if (!token) {
        wipe(ticket);
        return page(bh::status::bad_request, Notice::LinkEnded);
    }
    Attempts attempts = flow.attempts;
    auto answer = bind_to(
        attempts, now, *token,
        [&](Attempt& a, const binding::Hash& h) { return a.claim_ticket(*ticket, h, now); },
        page(bh::status::bad_request, Notice::LinkEnded));
    wipe(ticket);
    return answer;
}

asio::awaitable<http::Response> open(GithubFlow flow, http::Request& request) {
    // Comes first so that a post from another site is answered before any database work.
    if (!access::browser::SameOrigin::of(request.head(),
                                         access::origin::PublicOrigin{flow.origin})) {
        co_return page(bh::status::forbidden, Notice::NotFromPage);
    }
    const clock::Instant asked = flow.scheduling.clock->now();
    auto who =
        co_await access::identity::identify(request.head(), true, flow.scheduling.pool, asked);
    if (!who) {
        co_return page(bh::status::service_unavailable, Notice::TryLater);
    }
    const auto& id = *who;
    // A missing actor is allowed; only one known to be an agent is turned away.
    if (!id || id->kind != access::AccessKind::Browser ||
        id->scope == access::AccessScope::Builder ||
        (id->actor && id->actor->kind == fleet::events::ActorKind::Agent)) {
        co_return page(bh::status::unauthorized, Notice::SignIn);
    }
    // Read again, because `identify` may have waited on the database since `asked`.
    const clock::Instant now = flow.scheduling.clock->now();
    auto token = binding::Minted::fresh();
    if (!token) {
        co_return page(bh::status::conflict, Notice::NothingWaiting);
    }
    co_return bind_to(
        flow.attempts, now, *token,
        [](Attempt& a, const binding::Hash& h) { return a.bind_browser(h); },
        page(bh::status::conflict, Notice::NothingWaiting));
}

http::Response start(const GithubFlow& flow, const http::Request& request) {
    std::optional<std::string> cookie = cookie_of(request);
    const Declaration* github = flow.scheduling.registry.declaration("github");
    // Checked before `begin_manifest`, so an incomplete declaration answers with an error without
    // having touched the attempt.
    if (github == nullptr || github->web_origin.empty() || github->manifest == nullptr ||
        github->form_path == nullptr) {
        wipe(cookie);
        return page(bh::status::internal_server_error, Notice::TryLater);
    }
    // Made from the cookie and a purpose, Creation here and Installation in `back_from_create`.
    // The attempt gets only the hash, while the text travels in the address. Without a cookie the
    // state is made from empty text, and `begin_manifest` is told that the cookie is missing.
    const binding::Minted state = binding::Minted::state(
        cookie ? std::string_view(*cookie) : std::string_view(), binding::Purpose::Creation);
    const clock::Instant now = flow.scheduling.clock->now();
    Attempts attempts = flow.attempts;
    auto manifest = attempts.step(std::nullopt, now, [&](Attempt& a, clock::Instant) {
        return a.begin_manifest(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt,
                                state.hash());
    });
    wipe(cookie);
    if (!manifest) {
        if (manifest.error() == steps::Refusal::WrongPhase) {
            return page(bh::status::conflict, Notice::StepDone);
        }
        return page(bh::status::bad_request, Notice::ElsewhereOrOld);
    }
    auto form = github->form_path(manifest->organisation
                                      ? std::optional<std::string_view>(*manifest->organisation)
                                      : std::nullopt);
    if (!form) {
        return page(bh::status::bad_request, Notice::NothingWaiting);
    }
    const std::string text = github->manifest(source_exchange::ManifestInput{
        manifest->name, flow.origin, source_exchange::ManifestHook::HubAddress});
    Wiped target(github->web_origin + *form + "?state=" + state.text());
    http::Response r = html(bh::status::ok, pages::to_github(target.text(), text));
    const std::string policy = pages::to_github_policy(github->web_origin);
    // If the policy cannot be a header, `protect` later fills in the default one, under which the
    // script does not run and the form cannot post to GitHub.
    if (header_safe(policy)) {
        r.set("Content-Security-Policy", policy);
    }
    return r;
}

asio::awaitable<http::Response> back_from_create(GithubFlow flow, http::Request& request) {
    std::optional<std::string> cookie = cookie_of(request);
    std::optional<std::string> code = parameter(request, "code");
    std::optional<std::string> state = parameter(request, "state");
    const clock::Instant now = flow.scheduling.clock->now();
    auto begun = flow.attempts.step(std::nullopt, now, [&](Attempt& a, clock::Instant) {
        return a.begin_exchange(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt,
                                state ? std::optional<std::string_view>(*state) : std::nullopt);
    });
    wipe(state);
    if (!begun) {
        wipe(cookie);
        wipe(code);
        if (begun.error() == steps::Refusal::WrongPhase) {
            co_return page(bh::status::conflict, Notice::StepDone);
        }
        co_return page(bh::status::bad_request, Notice::ElsewhereOrOld);
    }
    // Has to come before the cookie is wiped, since the state is made from its text.
    binding::Minted installation = binding::Minted::state(
        cookie ? std::string_view(*cookie) : std::string_view(), binding::Purpose::Installation);
    wipe(cookie);
    switch (begun->exchange) {
        case steps::Exchange::Other:
            wipe(code);
            co_return page(bh::status::ok, Notice::AppMade);
        // Sends the browser on from the slug alone, without exchanging the code; with no slug
        // there is no address to give.
        case steps::Exchange::SameAgain: {
            wipe(code);
            std::optional<std::string> address;
            if (begun->slug) {
                address = exchange::location(flow.scheduling, *begun->slug, installation.text());
            }
            if (!address) {
                co_return page(bh::status::conflict, Notice::StepDone);
            }
            http::Response r = see_other(*address, std::nullopt);
            wipe(address);
            co_return r;
        }
        case steps::Exchange::Begin:
            break;
    }
    // A missing code is passed on as empty text, so `exchanged` still runs once `begin_exchange`
    // has let it begin.
    std::string given = code ? *code : std::string();
    wipe(code);
    auto executor = flow.scheduling.executor;
    auto task =
        runtime::spawn(std::move(executor), exchange::exchanged(flow.scheduling, std::move(given),
                                                                std::move(installation), begun->id,
                                                                begun->starter, flow.attempts));
    auto created = co_await task.join();
    // Empty either when the task gave no result or when the exchange gave no address; both end the
    // flow for this browser, so `last` also drops the cookie.
    if (!created || !*created) {
        co_return last(bh::status::ok, Notice::CouldNotConnect);
    }
    http::Response r = see_other(**created, std::nullopt);
    wipe(*created);
    co_return r;
}

// Only the finished phases go through `last` and clear the cookie. Any other phase answers with a
// plain page, which leaves the cookie in the browser.
http::Response by_phase(shown::Phase phase) {
    switch (phase) {
        case shown::Phase::Connected:
            return last(bh::status::ok, Notice::AllConnected);
        case shown::Phase::Failed:
        case shown::Phase::Cancelled:
            return last(bh::status::ok, Notice::CouldNotConnect);
        default:
            return page(bh::status::ok, Notice::AppMade);
    }
}

asio::awaitable<http::Response> back_from_install(GithubFlow flow, http::Request& request) {
    std::optional<std::string> cookie = cookie_of(request);
    std::optional<std::string> installation_id = parameter(request, "installation_id");
    std::optional<std::string> state = parameter(request, "state");
    const clock::Instant now = flow.scheduling.clock->now();
    auto returned = flow.attempts.step(std::nullopt, now, [&](Attempt& a, clock::Instant) {
        return Step<steps::InstallReturn>(
            a.install_return(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt,
                             state ? std::optional<std::string_view>(*state) : std::nullopt));
    });
    wipe(cookie);
    wipe(state);
    if (!returned) {
        co_return page(bh::status::ok, Notice::IfInstalled);
    }
    // The page is the same as for a refused step and does not tell why the return was not
    // accepted. If `browser_ok` is set, the watch is woken to look for the installation on its
    // own.
    if (!returned->accepted) {
        if (returned->browser_ok) {
            flow.attempts.wake();
        }
        co_return page(bh::status::ok, Notice::IfInstalled);
    }
    // Only an attempt in the AppCreated phase goes on to the check; a reload after the end just
    // shows how it ended.
    if (returned->phase != shown::Phase::AppCreated) {
        co_return by_phase(returned->phase);
    }
    const AttemptId id = returned->id;
    auto confirmed = co_await installation::after_install(
        flow.scheduling, std::move(returned->waiting), std::move(installation_id));
    if (confirmed) {
        auto executor = flow.scheduling.executor;
        auto task = runtime::spawn(std::move(executor),
                                   finish::store(flow.scheduling, flow.attempts, id, *confirmed));
        auto finished = co_await task.join();
        // Empty inside when `store` began no turn. That case, a `Released` outcome and an
        // unconfirmed id all fall through to the wait below.
        if (finished && *finished) {
            if (std::holds_alternative<steps::Stored>(**finished)) {
                co_return last(bh::status::ok, Notice::AllConnected);
            }
            if (std::holds_alternative<steps::FailedWith>(**finished)) {
                co_return last(bh::status::ok, Notice::CouldNotConnect);
            }
        }
    }
    // The watch gets a chance to finish the attempt while this request waits. If the attempt has
    // not ended in that time, the browser is told that Pelko goes on without it.
    flow.attempts.wake();
    auto ended = co_await flow.attempts.ended_within(id, flow.scheduling.clock);
    if (!ended) {
        co_return page(bh::status::ok, Notice::AppMade);
    }
    co_return by_phase(*ended);
}

void protect_answer(const void*, const http::Request&, http::Response& response) {
    protect(response);
}

}  // namespace

std::optional<std::string> set_cookie(std::string_view token) {
    Wiped text(std::string(cookie_name) + "=" + std::string(token) + "; Max-Age=" +
               std::to_string(cookie_lifetime_seconds) + "; " + std::string(cookie_attributes));
    if (!header_safe(text.text())) {
        return std::nullopt;
    }
    return text.text();
}

// `Max-Age=0` makes the browser drop the cookie. The attributes are repeated because a browser
// replaces a stored cookie only if name, domain and path match.
std::string cleared_cookie() {
    return std::string(cookie_name) + "=; Max-Age=0; " + std::string(cookie_attributes);
}

// The address is checked before anything is set, so an unusable one gives an error page with
// neither redirect nor cookie. `cookie` is taken by value and wiped once it is in the header.
http::Response see_other(std::string_view address, std::optional<std::string> cookie) {
    if (!header_safe(address)) {
        wipe(cookie);
        return page(bh::status::internal_server_error, Notice::TryLater);
    }
    http::Response r{bh::status::see_other, 11};
    r.set(bh::field::location, address);
    if (cookie) {
        r.set(bh::field::set_cookie, *cookie);
        wipe(cookie);
    }
    return r;
}

http::Response page(bh::status status, Notice kind) {
    return html(status, pages::notice(kind));
}

http::Response last(bh::status status, Notice kind) {
    http::Response r = page(status, kind);
    r.set(bh::field::set_cookie, cleared_cookie());
    return r;
}

void protect(http::Response& response) {
    response.set(bh::field::cache_control, "no-store");
    // Set only if absent: the entry page needs its `same-origin` for the post, while elsewhere
    // `no-referrer` keeps query texts with tickets, codes or states out of the Referer.
    if (response.find("Referrer-Policy") == response.end()) {
        response.set("Referrer-Policy", "no-referrer");
    }
    response.set("X-Content-Type-Options", "nosniff");
    response.set(bh::field::strict_transport_security, "max-age=31536000");
    response.set("Cross-Origin-Opener-Policy", "same-origin");
    // Keeps the policy that `start` set for the hand-over page.
    if (response.find("Content-Security-Policy") == response.end()) {
        response.set("Content-Security-Policy", kDefaultPolicy);
    }
}

http::Router router(GithubFlow flow) {
    http::Router r;
    r.get("/connect/github",
          [flow](http::Request& request) -> http::Reply { return entry_page(flow, request); });
    // The coroutine takes `flow` by value, so it does not depend on this lambda; `request` is a
    // reference and must outlive the reply.
    r.post("/connect/github/open", [flow](http::Request& request) -> http::Reply {
        return http::Reply(open(flow, request));
    });
    r.get("/connect/github/start",
          [flow](http::Request& request) -> http::Reply { return start(flow, request); });
    r.get("/connect/github/created", [flow](http::Request& request) -> http::Reply {
        return http::Reply(back_from_create(flow, request));
    });
    r.get("/connect/github/installed", [flow](http::Request& request) -> http::Reply {
        return http::Reply(back_from_install(flow, request));
    });
    // Registered before the route runs, so the headers are added to its answer whichever handler
    // made it.
    r.layer([](http::Request& request, const http::Next& next) -> http::Reply {
        request.on_answer(&protect_answer, nullptr);
        return next(request);
    });
    return r;
}

}  // namespace hub::engine::sources::registration::routes
