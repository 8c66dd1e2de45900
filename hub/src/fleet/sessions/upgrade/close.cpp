#include "fleet/sessions/upgrade/close.hpp"

#include <utility>

namespace hub::fleet::sessions::upgrade {

std::uint16_t close_code(EndReason reason) {
    switch (reason) {
        case EndReason::Operator:
        case EndReason::RemoteClosed:
            return 1000;
        case EndReason::HubShutdown:
            return 1001;
        case EndReason::ProtocolError:
            return 1002;
        case EndReason::GatewayError:
        case EndReason::AuthFailed:
            return 1011;
        case EndReason::HostKeyMismatch:
            return 4001;
        case EndReason::Timeout:
            return 4002;
        case EndReason::ServerCertificateMismatch:
            return 4003;
    }
    return 1011;
}

End ended(EndReason reason) {
    return End{std::nullopt, reason, std::nullopt};
}

End end_of(live::EndCause cause) {
    return End{std::move(cause.actor), cause.reason, std::nullopt};
}

}  // namespace hub::fleet::sessions::upgrade
