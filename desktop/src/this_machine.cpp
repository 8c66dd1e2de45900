// This computer's facts, the Tailscale client asked through the system runner.

#include "this_machine.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "json/read.hpp"
#include "runners.hpp"
#include "url/url.hpp"

namespace pelko_desktop::this_machine {
namespace {

// Applies to each question on its own: read asks the client two, so a silent client can hold it
// for about two seconds.
constexpr auto client_limit = std::chrono::seconds(1);
constexpr std::size_t client_cap = 16384;
constexpr int ssh_probe_ms = 300;

// Returns a view into s, so the text behind it must outlive the result. For "  ab " the first kept
// index is 2 and the last 3, giving a length of 3 - 2 + 1 = 2.
std::string_view trimmed(std::string_view s) {
    const auto space = " \t\r\n\v\f";
    const auto a = s.find_first_not_of(space);
    // Blank or empty text ends here, since substr would throw on a start of npos.
    if (a == std::string_view::npos) {
        return {};
    }
    return s.substr(a, s.find_last_not_of(space) - a + 1);
}

std::optional<std::string> ask(const std::string& client, std::vector<std::string> arguments) {
    os_program::Run r{
        client, std::move(arguments), client_limit, os_program::AtLimit::Kill, true, client_cap};
    auto out = os_program::run(r);
    if (!out) {
        return std::nullopt;
    }
    return *out;
}

// Tells whether a TCP connection to port 22 opens within ssh_probe_ms; nothing is read from it.
// The address must be dotted IPv4, which own_address_of ensures.
bool ssh_answers(const std::string& address) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(22);
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool opened = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    // A non-blocking connect normally reports EINPROGRESS and finishes later. The socket turns
    // writable on failure too, so SO_ERROR has to tell the two apart; a poll that times out leaves
    // opened false.
    if (!opened && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, ssh_probe_ms) == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            opened = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return opened;
}

std::string login_name() {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_name == nullptr) {
        return {};
    }
    // getpwuid hands out storage that a later call may overwrite, so the name is copied first. A
    // name that is not UTF-8 becomes empty, as it is headed for JSON.
    std::string name = pw->pw_name;
    return g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr) ? name
                                                                                   : std::string();
}

}  // namespace

json::Value to_json(const ThisMachine& m) {
    json::Object o;
    o.insert("name", m.name);
    o.insert("user", m.user);
    o.insert("os", m.os);
    // The key is present either way, with null for no address.
    o.insert("vpnAddress", m.vpn_address ? json::Value(*m.vpn_address) : json::Value(nullptr));
    o.insert("sshListening", m.ssh_listening);
    return o;
}

std::string computer_name_of(std::string_view host) {
    auto name = trimmed(host);
    // "desk.home.lan" gives "desk"; without a dot, npos keeps the whole name. The second trim
    // drops blanks that stood before the dot.
    name = trimmed(name.substr(0, name.find('.')));
    return std::string(name);
}

std::optional<std::string> own_address_of(std::string_view prefs_text, std::string_view status_text,
                                          std::string_view login_server) {
    auto prefs = json::parse(prefs_text);
    if (!prefs || !prefs->if_object()) {
        return std::nullopt;
    }
    const auto* control = prefs->if_object()->find("ControlURL");
    if (control == nullptr || !control->if_string()) {
        return std::nullopt;
    }
    // A missing LoggedOut passes, but one that is present must be the boolean false.
    if (const auto* out = prefs->if_object()->find("LoggedOut")) {
        if (!out->if_bool() || *out->if_bool()) {
            return std::nullopt;
        }
    }
    auto control_url = url::parse(*control->if_string());
    auto server_url = url::parse(login_server);
    if (!control_url || !server_url) {
        return std::nullopt;
    }
    // Compared by origin, so a different path on the same server still matches. A client logged in
    // to another coordination server yields no address.
    const auto a = url::origin(*control_url);
    const auto b = url::origin(*server_url);
    if (!a || !b || !(*a == *b)) {
        return std::nullopt;
    }
    auto status = json::parse(status_text);
    if (!status || !status->if_object()) {
        return std::nullopt;
    }
    const auto* state = status->if_object()->find("BackendState");
    if (state == nullptr || !state->if_string() || *state->if_string() != "Running") {
        return std::nullopt;
    }
    const auto* self = status->if_object()->find("Self");
    if (self == nullptr || !self->if_object()) {
        return std::nullopt;
    }
    const auto* ips = self->if_object()->find("TailscaleIPs");
    if (ips == nullptr || !ips->if_array()) {
        return std::nullopt;
    }
    for (const auto& ip : *ips->if_array()) {
        if (!ip.if_string()) {
            continue;
        }
        in_addr v4{};
        if (::inet_pton(AF_INET, ip.if_string()->c_str(), &v4) != 1) {
            continue;
        }
        const auto host = ntohl(v4.s_addr);
        const unsigned first = host >> 24, second = (host >> 16) & 0xff;
        if (first == 100 && second >= 64 && second <= 127) {
            return *ip.if_string();
        }
    }
    return std::nullopt;
}

ThisMachine read(std::string_view login_server) {
    ThisMachine m;
    std::error_code ec;
    for (const char* path : client_paths) {
        // The first path that exists decides: the loop ends there even when that client fails to
        // answer. With ec passed, a path that cannot be examined counts as absent instead of
        // throwing.
        if (std::filesystem::exists(path, ec)) {
            auto prefs = ask(path, {"debug", "prefs"});
            if (!prefs) {
                break;
            }
            auto status = ask(path, {"status", "--json", "--peers=false"});
            if (status) {
                m.vpn_address = own_address_of(*prefs, *status, login_server);
            }
            break;
        }
    }
    // Without an address the probe is skipped and the flag stays false.
    m.ssh_listening = m.vpn_address && ssh_answers(*m.vpn_address);
    // Zeroed and filled to one byte less than its size, so a cut-off name still ends in a null.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) {
        m.name = computer_name_of(host);
    }
    m.user = login_name();
    return m;
}

}  // namespace pelko_desktop::this_machine
