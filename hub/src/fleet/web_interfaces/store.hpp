#pragma once

// The web interface store: the interfaces of many devices with their
// accepted pins in one statement, which checks' suggestions were dismissed,
// and the writes of the interface mutations, each one statement on the
// handle the caller gives.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fingerprint.hpp"
#include "fleet/events/ids.hpp"
#include "fleet/web_interfaces/model.hpp"
#include "pg/pool.hpp"
#include "pg/session.hpp"

namespace hub::fleet::web_interfaces::store {

namespace asio = boost::asio;

struct Row {
    WebInterfaceId id;
    DeviceId device_id;
    std::string label;
    std::string url;
    std::string open_in;
    std::optional<std::string> fingerprint_sha256;
    std::optional<Instant> accepted_at;
};

// Unreadable for an unknown place to open or a fingerprint that does not
// read; a pin needs both of its columns.
std::expected<WebInterface, Error> to_interface(Row row);

// By device, creation time and id.
asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Pool pool, std::vector<DeviceId> devices);

asio::awaitable<std::expected<std::unordered_set<CheckId>, Error>> dismissed_among(
    pg::Pool pool, std::vector<CheckId> checks);

// By device, creation time and id, on the caller's connection or transaction.
asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Executor db, std::vector<DeviceId> devices);

// NotFound(missing) for a foreign-key violation of exactly that constraint,
// Database for anything else.
Error missing_or_database(pg::Error error, std::string_view constraint, Missing missing);

// The stored interface, without a pin; NotFound for a device that is gone.
asio::awaitable<std::expected<WebInterface, Error>> insert(pg::Executor db, WebInterfaceId id,
                                                           DeviceId device, NewInterface fresh,
                                                           Instant created_at);

// The interface with its pin, its row locked until the transaction ends;
// none when there is no such interface.
asio::awaitable<std::expected<std::optional<WebInterface>, Error>> get_locked(pg::Executor db,
                                                                              WebInterfaceId id);

// Replaces label, URL and place to open.
asio::awaitable<std::expected<void, Error>> update(pg::Executor db, WebInterfaceId id,
                                                   const NewInterface& fields);

// Deletes the interface's pin, if it has one.
asio::awaitable<std::expected<void, Error>> drop_pin(pg::Executor db, WebInterfaceId id);

// The device of the deleted interface; none when there was no such row.
asio::awaitable<std::expected<std::optional<DeviceId>, Error>> remove(pg::Executor db,
                                                                      WebInterfaceId id);

// Inserts the pin, or replaces all three values of the one there is;
// NotFound for an interface that is gone.
asio::awaitable<std::expected<void, Error>> set_pin(pg::Executor db, WebInterfaceId id,
                                                    fingerprint::CertificateFingerprint print,
                                                    events::OperatorId accepted_by,
                                                    Instant accepted_at);

// Records the dismissal; a check dismissed before keeps its first row.
// NotFound for a check that is gone.
asio::awaitable<std::expected<void, Error>> insert_dismissed(pg::Executor db, CheckId check,
                                                             Instant dismissed_at);

// Serialises the changes of one device's interface list until the
// transaction (or the savepoint it was taken in) ends.
asio::awaitable<std::expected<void, Error>> lock_device(pg::Executor db, DeviceId device);

}  // namespace hub::fleet::web_interfaces::store
