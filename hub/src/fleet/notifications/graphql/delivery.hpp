#pragma once

// One delivery-log entry as the API shows it (`Delivery`), and the one
// hub-wide batching loader of each channel's newest entry: the ids asked
// for within 10 ms, across requests, cost one read per 1000.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fleet/notifications/model.hpp"
#include "graphql/dataloader.hpp"
#include "graphql/schema.hpp"
#include "pg/pool.hpp"

namespace hub::fleet::notifications::graphql {

struct DeliveryNode {
    std::string id;
    std::optional<std::string> channel_id;
    std::string channel_name;
    NotificationKind kind = NotificationKind::Test;
    Instant at;
    bool ok = false;
    std::optional<DeliveryReason> reason;
    std::optional<std::int32_t> code;

    static DeliveryNode from(Delivery d);
};

::graphql::Output delivery_output(DeliveryNode node);

// Keyed by channel; a channel without entries has no value.
class LastDeliveries {
  public:
    using Engine = ::graphql::DataLoader<ChannelId, Delivery, Error>;
    using Result = Engine::Result;

    LastDeliveries(pg::Pool pool, ::graphql::LoaderOptions options = {});
    boost::asio::awaitable<Result> load(ChannelId id) const { return engine_->load(id); }

  private:
    std::shared_ptr<Engine> engine_;
};

// `Delivery` with the enums it names.
void register_delivery(::graphql::SchemaBuilder& builder);

// The one loader, into the schema's shared data.
void add_last_deliveries(::graphql::Data& data, const pg::Pool& pool,
                         ::graphql::LoaderOptions options);

}  // namespace hub::fleet::notifications::graphql
