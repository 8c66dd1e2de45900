/*
 * Turns database rows of channels and deliveries into the area's records in two steps. from_row
 * first copies each column into a plain row struct and reports a failed read as a database error.
 * channel_of and delivery_of then translate the stored words into enums, with Unreadable for a
 * word that has no match, and move the remaining values across.
 */
#include "fleet/notifications/store/rows.hpp"

#include <utility>

namespace hub::fleet::notifications::store::rows {

namespace {

// Each column by its name; the first failure ends the read.
class Columns {
  public:
    explicit Columns(const pg::Row& row) : row_(row) {}

    // T comes from the target field, so the field's type decides how the column is decoded. After
    // a failure the later calls do nothing and their targets keep their defaults, so the caller
    // must look at failure_ before using the struct.
    template <class T>
    void read(std::string_view name, T& out) {
        if (failure_) {
            return;
        }
        auto v = row_.get<T>(name);
        if (!v) {
            failure_ = std::move(v.error());
            return;
        }
        out = std::move(*v);
    }

    std::optional<pg::Error> failure_;

  private:
    // Held by reference: the row must outlive the reader.
    const pg::Row& row_;
};

}  // namespace

std::expected<ChannelRow, Error> ChannelRow::from_row(const pg::Row& row) {
    ChannelRow out;
    Columns c(row);
    c.read("id", out.id);
    c.read("name", out.name);
    c.read("kind", out.kind);
    c.read("on_by_default", out.on_by_default);
    c.read("settings", out.settings);
    c.read("secrets", out.secrets);
    c.read("title_template", out.title_template);
    c.read("body_template", out.body_template);
    c.read("created_at", out.created_at);
    c.read("updated_at", out.updated_at);
    // One test after the last read covers every column, and the half-filled struct is dropped.
    if (c.failure_) {
        return std::unexpected(Error::of_database(std::move(*c.failure_)));
    }
    return out;
}

std::expected<DeliveryRow, Error> DeliveryRow::from_row(const pg::Row& row) {
    DeliveryRow out;
    Columns c(row);
    c.read("id", out.id);
    c.read("channel_id", out.channel_id);
    c.read("channel_name", out.channel_name);
    c.read("kind", out.kind);
    c.read("at", out.at);
    c.read("ok", out.ok);
    c.read("reason", out.reason);
    c.read("code", out.code);
    if (c.failure_) {
        return std::unexpected(Error::of_database(std::move(*c.failure_)));
    }
    return out;
}

std::expected<Channel, Error> channel_of(ChannelRow row) {
    auto kind = channel_kind_of(row.kind);
    if (!kind) {
        return std::unexpected(Error::unreadable());
    }
    return Channel{row.id,
                   std::move(row.name),
                   *kind,
                   row.on_by_default,
                   std::move(row.settings),
                   std::move(row.secrets),
                   std::move(row.title_template),
                   std::move(row.body_template),
                   row.created_at,
                   row.updated_at};
}

std::expected<Delivery, Error> delivery_of(DeliveryRow row) {
    auto kind = notification_kind_from_stored(row.kind);
    if (!kind) {
        return std::unexpected(Error::unreadable());
    }
    std::optional<DeliveryReason> reason;
    // A null reason stays absent. A reason that is present but unknown is refused, so it cannot
    // pass for a delivery without one.
    if (row.reason) {
        reason = delivery_reason_from_stored(*row.reason);
        if (!reason) {
            return std::unexpected(Error::unreadable());
        }
    }
    return Delivery{row.id, row.channel_id, std::move(row.channel_name), *kind, row.at, row.ok,
                    reason, row.code};
}

}  // namespace hub::fleet::notifications::store::rows
