/*
 * Grants or refuses address and device turns at once by counting per key; only the hub-wide permit
 * is waited for. The returned guard's destructor gives the count back.
 */
#include "fleet/metrics/ingest/turns.hpp"

namespace hub::fleet::metrics::ingest {

Turns::Turns()
    : addresses_(std::make_shared<detail::Counts<Address>>()),
      devices_(std::make_shared<detail::Counts<DeviceId>>()),
      permits_(kPermits) {
    // Written without the mutex, which works because no other copy shares the counts yet.
    addresses_->limit = kPerAddress;
    devices_->limit = kPerDevice;
}

std::optional<AddressTurn> Turns::address(const Address& address) const {
    if (!addresses_->take(address)) {
        return std::nullopt;
    }
    return AddressTurn(addresses_, address);
}

std::optional<DeviceTurn> Turns::device(DeviceId device) const {
    if (!devices_->take(device)) {
        return std::nullopt;
    }
    return DeviceTurn(devices_, device);
}

boost::asio::awaitable<std::optional<runtime::Permit>> Turns::request() const {
    co_return co_await permits_.acquire_for(kPermitWait);
}

}  // namespace hub::fleet::metrics::ingest
