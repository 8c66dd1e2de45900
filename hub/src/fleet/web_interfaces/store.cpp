#include "fleet/web_interfaces/store.hpp"

#include <utility>

namespace hub::fleet::web_interfaces::store {

namespace {

constexpr std::string_view kForDevices =
    "SELECT i.id, i.device_id, i.label, i.url, i.open_in, p.fingerprint_sha256, p.accepted_at "
    "FROM web_interfaces.interfaces i LEFT JOIN web_interfaces.pins p ON p.interface_id = i.id "
    "WHERE i.device_id = ANY($1) ORDER BY i.device_id, i.created_at, i.id";

constexpr std::string_view kDismissedAmong =
    "SELECT check_id FROM web_interfaces.dismissed WHERE check_id = ANY($1)";

template <class T>
std::expected<T, Error> column(const pg::Row& row, std::string_view name) {
    auto v = row.get<T>(name);
    if (!v) {
        return std::unexpected(Error::of_database(std::move(v.error())));
    }
    return std::move(*v);
}

std::expected<Row, Error> read_row(const pg::Row& row) {
    Row r;
    auto id = column<WebInterfaceId>(row, "id");
    auto device = column<DeviceId>(row, "device_id");
    auto label = column<std::string>(row, "label");
    auto url = column<std::string>(row, "url");
    auto open_in = column<std::string>(row, "open_in");
    auto fingerprint = column<std::optional<std::string>>(row, "fingerprint_sha256");
    auto accepted = column<std::optional<Instant>>(row, "accepted_at");
    for (const Error* e :
         {id ? nullptr : &id.error(), device ? nullptr : &device.error(),
          label ? nullptr : &label.error(), url ? nullptr : &url.error(),
          open_in ? nullptr : &open_in.error(), fingerprint ? nullptr : &fingerprint.error(),
          accepted ? nullptr : &accepted.error()}) {
        if (e != nullptr) {
            return std::unexpected(*e);
        }
    }
    r.id = *id;
    r.device_id = *device;
    r.label = std::move(*label);
    r.url = std::move(*url);
    r.open_in = std::move(*open_in);
    r.fingerprint_sha256 = std::move(*fingerprint);
    r.accepted_at = *accepted;
    return r;
}

}  // namespace

std::expected<WebInterface, Error> to_interface(Row row) {
    WebInterface out;
    if (row.fingerprint_sha256 && row.accepted_at) {
        auto fp = fingerprint::CertificateFingerprint::parse(*row.fingerprint_sha256);
        if (!fp) {
            return std::unexpected(Error::unreadable());
        }
        out.pin = Pin{*fp, *row.accepted_at};
    }
    auto open_in = open_in_from_str(row.open_in);
    if (!open_in) {
        return std::unexpected(Error::unreadable());
    }
    out.id = row.id;
    out.device = row.device_id;
    out.label = std::move(row.label);
    out.url = std::move(row.url);
    out.open_in = *open_in;
    return out;
}

asio::awaitable<std::expected<std::vector<WebInterface>, Error>> for_devices(
    pg::Pool pool, std::vector<DeviceId> devices) {
    auto rows = co_await pool.query(kForDevices, devices);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::vector<Row> read;
    read.reserve(static_cast<std::size_t>(rows->size()));
    for (const pg::Row& row : *rows) {
        auto r = read_row(row);
        if (!r) {
            co_return std::unexpected(std::move(r.error()));
        }
        read.push_back(std::move(*r));
    }
    std::vector<WebInterface> out;
    out.reserve(read.size());
    for (Row& r : read) {
        auto i = to_interface(std::move(r));
        if (!i) {
            co_return std::unexpected(std::move(i.error()));
        }
        out.push_back(std::move(*i));
    }
    co_return out;
}

asio::awaitable<std::expected<std::unordered_set<CheckId>, Error>> dismissed_among(
    pg::Pool pool, std::vector<CheckId> checks) {
    auto rows = co_await pool.query(kDismissedAmong, checks);
    if (!rows) {
        co_return std::unexpected(Error::of_database(std::move(rows.error())));
    }
    std::unordered_set<CheckId> out;
    for (const pg::Row& row : *rows) {
        auto v = row.get<CheckId>(0);
        if (!v) {
            co_return std::unexpected(Error::of_database(std::move(v.error())));
        }
        out.insert(*v);
    }
    co_return out;
}

}  // namespace hub::fleet::web_interfaces::store
