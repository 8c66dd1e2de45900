#pragma once

// The connection test through the API: the input `ConnectionTestInput`,
// read by its own parse so that its secrets are never kept as the engine's
// JSON and so that any malformed value gives one fixed error; its checks
// into a test subject; the result object `ConnectionTestResult`; and the
// mutation `testConnection`.

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_errors.hpp"
#include "fleet/devices/graphql/credential_input.hpp"
#include "fleet/devices/graphql/input.hpp"
#include "fleet/sessions/connection_test/ssh_test.hpp"
#include "graphql/schema.hpp"
#include "schema/area.hpp"

namespace hub::fleet::sessions::graphql::connection_test {

using api_errors::FieldError;
using namespace fleet::sessions::connection_test;

enum class TestProtocol { Ssh, Rdp, Vnc };

// `ConnectionTestInput` once its shape was read: every member as sent.
struct ConnectionTestInput {
    std::optional<std::string> device_id;
    std::optional<std::string> host;
    bool has_ssh = false;
    std::optional<std::int32_t> ssh_port;  // none when sent as null
    std::optional<devices::graphql::credential_input::SshCredential> credential;
    TestProtocol protocol = TestProtocol::Ssh;
    std::optional<devices::graphql::input::RdpSettingsInput> rdp;
    std::optional<devices::graphql::input::VncSettingsInput> vnc;
    std::optional<devices::graphql::credential_input::password::PasswordCredential> password;

    // Any value that is not of the type's shape, wherever the fault sits,
    // is the one VALIDATION failure at `input`. The strings of `raw` are
    // wiped.
    static std::expected<ConnectionTestInput, ::graphql::InputFailure> parse(
        boost::json::value& raw);

    // The subject, or every field error the rules find at their stage.
    std::expected<TestSubject, std::vector<FieldError>> into_subject() &&;
};

// Trimmed; 1 to 253 of letters, digits, "-", "." and ":".
std::expected<std::string, FieldError> checked_host(std::string_view text);
// A UUID, else "That device id is not valid." at `deviceId`.
std::expected<devices::DeviceId, FieldError> device(std::string_view text);

// The `Protocol` enum (SSH, RDP, VNC), for every area that shows one.
void register_protocol(::graphql::SchemaBuilder& builder);

// The result's object value.
::graphql::Output output(ConnectionTest test);

// Registers the input and result types and gives `testConnection`, the last
// field of `SessionsMutation`.
void component(::graphql::SchemaBuilder& builder, std::vector<::graphql::Field>& fields);

}  // namespace hub::fleet::sessions::graphql::connection_test
