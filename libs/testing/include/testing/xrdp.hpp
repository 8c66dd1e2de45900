#pragma once

// The configuration of an xrdp desktop on a test host, as the tests stage
// it: Debian's /etc/xrdp/xrdp.ini with its listening address, TLS and
// certificate changed, signing in straight to the host's VNC server on
// 127.0.0.1:5900 with the name and password the client gives.

#include <fstream>
#include <string>

namespace pelko::testing {

struct XrdpDesktop {
    std::string address;  // the test host's address; xrdp listens on port 3389
    std::string certificate;
    std::string key;
    std::string log;
};

inline void write_xrdp_ini(const std::string& path, const XrdpDesktop& desktop) {
    std::ifstream in("/etc/xrdp/xrdp.ini");
    std::ofstream out(path);
    std::string line;
    bool globals = false;
    while (std::getline(in, line)) {
        if (line == "[Globals]") {
            globals = true;
        } else if (!line.empty() && line[0] == '[') {
            globals = false;
        }
        if (globals && line.starts_with("port=")) {
            line = "port=tcp://" + desktop.address + ":3389";
        } else if (globals && line.starts_with("security_layer=")) {
            line = "security_layer=tls";
        } else if (globals && line.starts_with("certificate=")) {
            line = "certificate=" + desktop.certificate;
        } else if (globals && line.starts_with("key_file=")) {
            line = "key_file=" + desktop.key;
        } else if (globals && line.starts_with("autorun=")) {
            line = "autorun=desk";
        } else if (line.starts_with("LogFile=")) {
            line = "LogFile=" + desktop.log;
        }
        out << line << "\n";
    }
    out << "\n[desk]\nname=desk\nlib=libvnc.so\nusername=ask\npassword=ask\n"
           "ip=127.0.0.1\nport=5900\n";
}

}  // namespace pelko::testing
