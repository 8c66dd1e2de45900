/*
 * Carries out the web interface operations: listing, suggesting, creating, updating, accepting or
 * dismissing a suggestion, and accepting a certificate. Input passes the rules before anything is
 * written, then the store does the writes on the caller's transaction. Operations that read and
 * then write do so inside a savepoint, under a row or device lock, so their steps stand or fall
 * together. Committing the outer transaction is left to the caller.
 */
#include "fleet/web_interfaces/web_interfaces.hpp"

#include <algorithm>

#include "fleet/checks/store/http_urls.hpp"
#include "fleet/web_interfaces/rules.hpp"
#include "fleet/web_interfaces/store.hpp"
#include "fleet/web_interfaces/suggestion.hpp"
#include "url/url.hpp"

namespace hub::fleet::web_interfaces {

// The order within a device is the order of the input, so the sorting of the query survives. A
// device without interfaces has no entry.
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

// Drops the candidates that were dismissed, that break the address rule or whose URL is already
// kept, and leaves the rest in their order. Candidates are not compared with one another, so two
// checks with the same URL give two suggestions.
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
        // The same rule as for typed input, so what is offered here would also pass when it is
        // accepted.
        auto parsed = rules::parse_url(text);
        if (!parsed) {
            continue;
        }
        // Serialised forms are compared, so a difference in the case of the host does not hide a
        // match.
        if (std::find(kept.begin(), kept.end(), parsed->url.href()) != kept.end()) {
            continue;
        }
        out.push_back(Suggestion{check, std::move(parsed->text), rules::host_label(parsed->url)});
    }
    return out;
}

}  // namespace suggestion

// Three reads for all the devices together, not three per device: the candidate URLs, the
// dismissals among them, and the interfaces kept. The first failure ends the whole call.
asio::awaitable<std::expected<std::unordered_map<DeviceId, std::vector<Suggestion>>, Error>>
suggestions(pg::Pool pool, std::vector<DeviceId> devices) {
    auto candidates = co_await checks::http_urls(pool, devices);
    if (!candidates) {
        co_return std::unexpected(Error::of_checks(std::move(candidates.error())));
    }
    // The ids of all devices go into one list, so a single query finds the dismissals.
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
    // Used for a device with no interfaces. As a named object it lets the conditional below yield
    // a reference, so no list is copied.
    static const std::vector<WebInterface> none;
    std::unordered_map<DeviceId, std::vector<Suggestion>> out;
    for (const auto& [device, list] : *candidates) {
        auto found = kept->find(device);
        auto made =
            suggestion::filter(list, found == kept->end() ? none : found->second, *dismissed);
        // Devices with nothing to suggest are left out, so a caller must read a missing entry as
        // an empty list.
        if (!made.empty()) {
            out.emplace(device, std::move(made));
        }
    }
    co_return out;
}

}  // namespace hub::fleet::web_interfaces

namespace hub::fleet::web_interfaces {

namespace {

std::expected<NewInterface, Error> checked(const WebInterfaceInput& input) {
    auto fresh = rules::validate(input);
    if (!fresh) {
        return std::unexpected(Error::invalid(std::move(fresh.error())));
    }
    return std::move(*fresh);
}

// Opens a transaction nested in the caller's. Its writes join the outer one only when release
// commits it; the error returns in the operations below leave without doing so.
asio::awaitable<std::expected<pg::Transaction, Error>> savepoint(pg::Executor tx) {
    auto nested = co_await pg::begin(tx);
    if (!nested) {
        co_return std::unexpected(Error::of_database(std::move(nested.error())));
    }
    co_return std::move(*nested);
}

asio::awaitable<std::expected<void, Error>> release(pg::Transaction& nested) {
    auto done = co_await nested.commit();
    if (!done) {
        co_return std::unexpected(Error::of_database(std::move(done.error())));
    }
    co_return std::expected<void, Error>{};
}

}  // namespace

// One statement needs no savepoint. A device that does not exist shows up as a foreign-key
// violation, which the insert reports as NotFound.
asio::awaitable<std::expected<WebInterface, Error>> create(pg::Executor tx, DeviceId device,
                                                           WebInterfaceInput input, Instant at) {
    auto fresh = checked(input);
    if (!fresh) {
        co_return std::unexpected(std::move(fresh.error()));
    }
    co_return co_await store::insert(tx, WebInterfaceId::make(), device, std::move(*fresh), at);
}

asio::awaitable<std::expected<Updated, Error>> update(pg::Executor tx, WebInterfaceId id,
                                                      WebInterfaceInput input) {
    // Validation comes first, so a bad input is reported even when the id does not exist, and no
    // lock is taken for it.
    auto fresh = checked(input);
    if (!fresh) {
        co_return std::unexpected(std::move(fresh.error()));
    }
    auto nested = co_await savepoint(tx);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // The row stays locked from here on, so the URL read now is still the one being replaced when
    // the origins are compared.
    auto found = co_await store::get_locked(*nested, id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    auto replaced = co_await store::update(*nested, id, *fresh);
    if (!replaced) {
        co_return std::unexpected(std::move(replaced.error()));
    }
    const bool kept = rules::same_origin((*found)->url, fresh->url);
    if (!kept) {
        auto dropped = co_await store::drop_pin(*nested, id);
        if (!dropped) {
            co_return std::unexpected(std::move(dropped.error()));
        }
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    // Both members start as the interface read before the write, and only current takes the new
    // values, so the caller can compare the two.
    Updated out{**found, **found};
    out.current.label = std::move(fresh->label);
    out.current.url = std::move(fresh->url);
    out.current.open_in = fresh->open_in;
    if (!kept) {
        out.current.pin.reset();
    }
    co_return out;
}

asio::awaitable<std::expected<Accepted, Error>> accept_suggestion(pg::Pool pool, pg::Executor tx,
                                                                  CheckId check, Instant at) {
    auto source = co_await suggestion::http_check(std::move(pool), check);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    WebInterfaceInput input;
    // No label is set, so validate falls back to the URL's host. Moving the url out leaves
    // source->device usable below.
    input.url = std::move(source->url);
    auto fresh = checked(input);
    if (!fresh) {
        co_return std::unexpected(std::move(fresh.error()));
    }
    auto nested = co_await savepoint(tx);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // The lock must come before the list is read. Otherwise two calls accepting the same URL could
    // both find no match and both insert it.
    auto locked = co_await store::lock_device(*nested, source->device);
    if (!locked) {
        co_return std::unexpected(std::move(locked.error()));
    }
    std::vector<DeviceId> devices{source->device};
    auto kept = co_await store::for_devices(pg::Executor(*nested), std::move(devices));
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    // An interface that already has the URL is returned as it is, pin and label included, and
    // false says that nothing was created. Accepting a suggestion twice therefore yields the same
    // interface.
    for (WebInterface& i : *kept) {
        if (suggestion::same_url(i.url, fresh->url)) {
            // Nothing to store: the rollback also gives the device's lock up.
            auto undone = co_await nested->rollback();
            if (!undone) {
                co_return std::unexpected(Error::of_database(std::move(undone.error())));
            }
            co_return Accepted{std::move(i), false};
        }
    }
    auto made = co_await store::insert(*nested, WebInterfaceId::make(), source->device,
                                       std::move(*fresh), at);
    if (!made) {
        co_return std::unexpected(std::move(made.error()));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    co_return Accepted{std::move(*made), true};
}

// The lookup comes first, so an id that is no HTTP check gives NotFound and records nothing. It
// also supplies the device to return, which the dismissal row does not hold.
asio::awaitable<std::expected<DeviceId, Error>> dismiss_suggestion(pg::Pool pool, pg::Executor tx,
                                                                   CheckId check, Instant at) {
    auto source = co_await suggestion::http_check(std::move(pool), check);
    if (!source) {
        co_return std::unexpected(std::move(source.error()));
    }
    auto stored_row = co_await store::insert_dismissed(tx, check, at);
    if (!stored_row) {
        co_return std::unexpected(std::move(stored_row.error()));
    }
    co_return source->device;
}

asio::awaitable<std::expected<WebInterface, Error>> accept_certificate(
    pg::Executor tx, WebInterfaceId id, std::string fingerprint_text,
    events::OperatorId accepted_by, Instant at) {
    auto nested = co_await savepoint(tx);
    if (!nested) {
        co_return std::unexpected(std::move(nested.error()));
    }
    // Locking the row first keeps a concurrent update from changing the URL between the https test
    // and the write of the pin.
    auto found = co_await store::get_locked(*nested, id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    if (!*found) {
        co_return std::unexpected(Error::not_found(Missing{id}));
    }
    // The order of the tests decides the answer: a missing interface comes before a malformed
    // fingerprint, and that before an address that is not https.
    auto print = rules::fingerprint(fingerprint_text);
    if (!print) {
        co_return std::unexpected(Error::invalid({std::move(print.error())}));
    }
    if (!rules::is_https((*found)->url)) {
        co_return std::unexpected(Error::invalid({api_errors::FieldError::make(
            "fingerprintSha256", "Only an https interface has a certificate to accept.")}));
    }
    auto pinned = co_await store::set_pin(*nested, id, *print, accepted_by, at);
    if (!pinned) {
        co_return std::unexpected(std::move(pinned.error()));
    }
    auto released = co_await release(*nested);
    if (!released) {
        co_return std::unexpected(std::move(released.error()));
    }
    // The result is the locked row with the new pin put in, so it needs no second read. Any
    // earlier pin is replaced here just as in the database.
    WebInterface out = std::move(**found);
    out.pin = Pin{*print, at};
    co_return out;
}

}  // namespace hub::fleet::web_interfaces
