#include "fleet/devices/graphql/credential.hpp"

#include "fleet/devices/graphql/error.hpp"

namespace hub::fleet::devices::graphql::credential {

std::expected<DeviceId, api_errors::FieldError> device_arg(std::string_view text) {
    auto id = DeviceId::parse(text);
    if (!id) {
        return std::unexpected(
            api_errors::FieldError::make("deviceId", "That device id is not valid."));
    }
    return *id;
}

api_errors::ApiError credential_error(const credentials::Error& error, DeviceId device) {
    if (error.kind == credentials::Error::Kind::UnknownDevice) {
        return error::to_graphql(Error::not_found(Missing{device}));
    }
    return api_errors::internal(credentials::display(error));
}

}  // namespace hub::fleet::devices::graphql::credential
