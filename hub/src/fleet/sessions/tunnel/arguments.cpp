#include "fleet/sessions/tunnel/arguments.hpp"

#include "config.hpp"

namespace hub::fleet::sessions::tunnel::arguments {

namespace {

constexpr std::string_view kTrue = "true";

void on(guac_protocol::ArgValues& values, std::string name, bool when) {
    if (when) {
        values.set(std::move(name), std::string(kTrue));
    }
}

}  // namespace

std::string_view security_word(devices::RdpSecurity security) {
    switch (security) {
        case devices::RdpSecurity::Any:
            return "any";
        case devices::RdpSecurity::Nla:
            return "nla";
        case devices::RdpSecurity::NlaExt:
            return "nla-ext";
        case devices::RdpSecurity::Tls:
            return "tls";
        case devices::RdpSecurity::Vmconnect:
            return "vmconnect";
        case devices::RdpSecurity::Rdp:
            return "rdp";
    }
    return "any";
}

std::expected<guac_protocol::ArgValues, std::string> connect_values(
    bool vnc, const devices::Device& device, std::string_view drive_root,
    const credentials::secret::Secret* password, const trust::ServerCertificate* accepted,
    const devices::IpAddr& target, devices::RdpSecurity security) {
    guac_protocol::ArgValues values;
    const auto& remote = device.remote;
    values.set("hostname", target.to_string());
    values.set("port", std::to_string(vnc ? remote.vnc.port : remote.rdp.port));
    if (password != nullptr) {
        if (!config::is_utf8(password->text())) {
            return std::unexpected(std::string("password"));
        }
        values.set("password", std::string(password->text()));
    }
    on(values, "disable-copy", !remote.transfer.copy);
    on(values, "disable-paste", !remote.transfer.paste);
    if (vnc) {
        if (remote.vnc.username) {
            values.set("username", *remote.vnc.username);
        }
        return values;
    }
    const auto& rdp = remote.rdp;
    values.set("username", rdp.username);
    if (rdp.domain) {
        values.set("domain", *rdp.domain);
    }
    values.set("security", std::string(security_word(security)));
    on(values, "ignore-cert", rdp.ignore_certificate);
    if (accepted != nullptr) {
        values.set("cert-fingerprints", "sha256:" + accepted->fingerprint_sha256);
    }
    values.set("resize-method", rdp.resize_method == devices::ResizeMethod::DisplayUpdate
                                    ? "display-update"
                                    : "reconnect");
    on(values, "disable-audio", !rdp.audio_out);
    on(values, "enable-audio-input", rdp.microphone);
    on(values, "disable-download", !remote.transfer.download);
    on(values, "disable-upload", !remote.transfer.upload);
    if (rdp.shared_drive) {
        std::string root(drive_root);
        while (!root.empty() && root.back() == '/') {
            root.pop_back();
        }
        values.set("enable-drive", std::string(kTrue));
        values.set("drive-path", root + "/" + device.id.to_string());
        values.set("create-drive-path", std::string(kTrue));
    }
    return values;
}

std::string time_zone(const std::optional<std::string>& zone) {
    if (zone && guac_protocol::connect::is_zone_name(*zone)) {
        return *zone;
    }
    return "UTC";
}

}  // namespace hub::fleet::sessions::tunnel::arguments
