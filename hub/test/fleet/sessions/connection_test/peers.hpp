#pragma once

// The servers the connection test probes meet, each started inside a
// network-namespace test host: the answering stand-in (RDP replies, banners,
// silence), xrdp with a certificate made for the test, and Xvnc.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/trust/tools.hpp"
#include "testing/netns.hpp"
#include "testing/xrdp.hpp"

namespace hub::fleet::sessions::connection_test::peers {

using pelko::testing::NetnsHost;

// Waits until something listens on the host's TCP `port`.
inline bool listening(NetnsHost& host, std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (host.run(fmt::format("ss -Hltn 'sport = :{}'", port)).output.find("LISTEN") !=
            std::string::npos) {
            return true;
        }
    }
    return false;
}

// The stand-in on `port`; `mode` as the script says. The connection
// requests it read go to `record`, one line of hex each.
inline void answer(NetnsHost& host, std::uint16_t port, const std::string& mode,
                   const std::string& reply_hex, const std::string& record,
                   const std::string& cert = {}, const std::string& key = {}) {
    host.spawn(fmt::format(
        "exec /usr/bin/python3 {}/hub/test/fleet/sessions/connection_test/answering_server.py "
        "{} {} {} {} {} {} {}",
        PELKO_SOURCE_DIR, host.address(), port, mode, reply_hex.empty() ? "00" : reply_hex, record,
        cert, key));
    ASSERT_TRUE(listening(host, port)) << "the stand-in did not start";
}

// A self-signed certificate for "rdp.test" in `dir`: cert.pem, key.pem.
inline void make_certificate(const trust::test::Scratch& dir) {
    trust::test::shell(fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 2 -subj /CN=rdp.test "
        "2>/dev/null",
        dir.path("key.pem"), dir.path("cert.pem")));
}

// The certificate's SHA-256 as openssl prints it, lower-case with colons.
inline std::string openssl_fingerprint(const std::string& cert) {
    std::string out = trust::test::shell("openssl x509 -noout -fingerprint -sha256 -in " + cert);
    out = out.substr(out.find('=') + 1);
    out.erase(out.find_last_not_of('\n') + 1);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// xrdp on the host's port 3389 with the certificate of `dir`. xrdp keeps one
// pid file for the machine: one xrdp at a time.
inline void start_xrdp(NetnsHost& host, const trust::test::Scratch& dir) {
    std::ifstream in("/etc/xrdp/xrdp.ini");
    std::ofstream out(dir.path("xrdp.ini"));
    std::string line;
    while (std::getline(in, line)) {
        if (line == "port=3389") {
            line = "port=tcp://" + host.address() + ":3389";
        } else if (line == "certificate=") {
            line = "certificate=" + dir.path("cert.pem");
        } else if (line == "key_file=") {
            line = "key_file=" + dir.path("key.pem");
        }
        out << line << "\n";
    }
    out.close();
    host.spawn("exec xrdp -n -c " + dir.path("xrdp.ini"));
    ASSERT_TRUE(listening(host, 3389)) << "xrdp did not start";
}

// An RDP desktop on the host's port 3389, as the gateway's tests make
// theirs: xrdp over TLS with the certificate of `dir`, signing in to an
// Xvnc on the host's loopback whose VNC password is `password`, the
// desktop's display number in dir/display. Each xrdp gets a /run/xrdp of
// its own (its pid file is machine-wide) in the mount namespace `ip netns
// exec` gives the command (the folder itself goes with /run at each boot);
// the returned process is xrdp's.
inline pid_t start_xrdp_desktop(NetnsHost& host, const trust::test::Scratch& dir,
                                const std::string& password) {
    trust::test::shell(fmt::format("printf '%s\\n' '{}' | vncpasswd -f > {}", password,
                                   dir.path("vncpasswd")));
    host.spawn(fmt::format(
        "{}exec Xvnc -displayfd 3 -rfbport 5900 -interface 127.0.0.1 -SecurityTypes VncAuth "
        "-PasswordFile {} -geometry 800x600 -depth 24 -nolisten tcp 3>{} >/dev/null 2>&1",
        pelko::testing::own_keymap_folder, dir.path("vncpasswd"), dir.path("display")));
    pelko::testing::write_xrdp_ini(dir.path("xrdp.ini"),
                                   {host.address(), dir.path("cert.pem"), dir.path("key.pem"),
                                    dir.path("xrdp.log")});
    const pid_t xrdp = host.spawn(fmt::format(
        "mkdir -p /run/xrdp && mount -t tmpfs tmpfs /run/xrdp && exec xrdp -n -c {} >/dev/null 2>&1",
        dir.path("xrdp.ini")));
    EXPECT_TRUE(listening(host, 3389)) << "xrdp did not start";
    return xrdp;
}

// Xvnc on the host's port 5900, without authentication. It picks a free
// display number itself: the lock files of X displays are machine-wide in
// /tmp, and one left by a killed server whose pid has since been reused
// makes that display look taken.
inline void start_xvnc(NetnsHost& host) {
    host.spawn(fmt::format(
        "{}exec Xvnc -displayfd 3 -rfbport 5900 -interface {} -SecurityTypes None -nolisten unix "
        "-nolisten tcp 3>/dev/null",
        pelko::testing::own_keymap_folder, host.address()));
    ASSERT_TRUE(listening(host, 5900)) << "Xvnc did not start";
}

}  // namespace hub::fleet::sessions::connection_test::peers
