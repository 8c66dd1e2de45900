#pragma once

// A batch loader keyed by device id whose batches fail with one area's
// error, shared by every field that waited on the batch.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "graphql/dataloader.hpp"
#include "ids.hpp"

namespace hub::fleet::devices::graphql::standing {

template <class V, class E>
class DeviceLoader {
  public:
    using Engine = ::graphql::DataLoader<ids::DeviceId, V, E>;
    using Result = typename Engine::Result;

    DeviceLoader(typename Engine::Fetch fetch, ::graphql::LoaderOptions options)
        : engine_(std::make_shared<Engine>(std::move(fetch), options)) {}

    boost::asio::awaitable<Result> load(ids::DeviceId key) const { return engine_->load(key); }

  private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace hub::fleet::devices::graphql::standing
