/*
 * Builds an RDP desktop from separate programs started inside a test host. The constructor goes
 * step by step: a temporary folder, the certificates, an X server, then the RDP server that uses
 * its display, each needing the one before. A failed step returns early and leaves `running_`
 * false, so tests check that first. The programs' files and logs share `folder_`, and X clients
 * reach the desktop through `display_`.
 */
#include "support/rdp_desktop.hpp"

#include <fmt/core.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/xrdp.hpp"

namespace gateway::testing {

namespace {

using namespace std::chrono_literals;
using pelko::testing::CommandResult;
using pelko::testing::run_command;

// Makes the text one shell word. A single quote cannot be escaped inside single quotes, so each
// one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A file that is missing gives an empty string, which lets callers poll for a file that a program
// has yet to write.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits on a condition, polling, for at most `limit`.
template <class F>
bool within(std::chrono::milliseconds limit, F f) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last try after the deadline, so a condition met during the final sleep still counts.
    return f();
}

}  // namespace

RdpDesktop::RdpDesktop(RdpServer server, const std::string& user, const std::string& password,
                       const std::string& certificate, std::uint32_t width, std::uint32_t height) {
    char pattern[] = "/tmp/pelko-rdp-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) {
        return;
    }
    folder_ = pattern;
    const std::string make =
        fmt::format("python3 {}/gateway/test/support/make_certificate.py", PELKO_SOURCE_DIR);
    // One key serves the three certificates, so the configuration below can pair key.pem with
    // whichever `certificate` names.
    const auto made = run_command(fmt::format(
        "cd {0} && openssl genrsa -out key.pem 2048 2>/dev/null && {1} key.pem cert.pem rdp.test 0 "
        "2 "
        "&& {1} key.pem other.pem rdp.test 0 2 && {1} key.pem expired.pem old.test -40 -30",
        folder_, make));
    if (made.status != 0) {
        ADD_FAILURE() << "certificates: " << made.output;
        return;
    }
    const std::string display_file = folder_ + "/display";
    if (server == RdpServer::Xrdp) {
        // The status is that of vncpasswd, the last command of the pipe. The X server reads the
        // password file at the path used here, so it has to be written first.
        if (run_command(fmt::format("printf '%s\\n' {} | vncpasswd -f > {}/vncpasswd",
                                    quoted(password), folder_))
                .status != 0) {
            return;
        }
        // The fixed ports do not clash between desktops because each host has its own network
        // namespace. Descriptor 3 is redirected to the display file, where the server writes the
        // display number it chose.
        host_.spawn(fmt::format(
            "{4}exec Xvnc -displayfd 3 -rfbport 5900 -interface 127.0.0.1 -SecurityTypes VncAuth "
            "-PasswordFile {0}/vncpasswd -geometry {1}x{2} -depth 24 -nolisten tcp 3>{3} "
            ">{0}/x.out 2>&1",
            folder_, width, height, display_file, pelko::testing::own_keymap_folder));
    } else {
        // The shadow server opens the display, reads its monitors, closes it
        // and opens it again: an X server that resets when its last client
        // goes may still be resetting then, and the second opening fails.
        host_.spawn(fmt::format(
            "{}exec Xvfb -displayfd 3 -screen 0 {}x{}x24 -nolisten tcp -noreset 3>{} >{}/x.out "
            "2>&1",
            pelko::testing::own_keymap_folder, width, height, display_file, folder_));
    }
    // The newline ends the number, so waiting for it avoids reading a number half written. A file
    // holding 12 and a newline gives the display :12.
    if (!within(10s, [&] { return slurp(display_file).find('\n') != std::string::npos; })) {
        ADD_FAILURE() << "the X server did not start: " << slurp(folder_ + "/x.out");
        return;
    }
    display_ = ":" + slurp(display_file).substr(0, slurp(display_file).find('\n'));

    if (server == RdpServer::Xrdp) {
        pelko::testing::write_xrdp_ini(
            folder_ + "/xrdp.ini", {host_.address(), folder_ + "/" + certificate,
                                    folder_ + "/key.pem", folder_ + "/xrdp.log"});
        // xrdp keeps its pid file in /run/xrdp, machine-wide: each host
        // gets a folder of its own there, in the mount namespace that
        // `ip netns exec` gives the command. The folder itself goes with
        // /run at each boot and only xrdp's service makes it again.
        server_ = host_.spawn(fmt::format(
            "mkdir -p /run/xrdp && mount -t tmpfs tmpfs /run/xrdp && "
            "exec xrdp -n -c {}/xrdp.ini >{}/xrdp.out 2>&1",
            folder_, folder_));
    } else {
        // The shadow server checks logins against this file, so it is made before the server
        // starts. Both values are quoted, as they pass through a shell.
        const auto sam = run_command(fmt::format("winpr-hash -u {} -p {} -f sam > {}/sam",
                                                 quoted(user), quoted(password), folder_));
        if (sam.status != 0) {
            ADD_FAILURE() << "winpr-hash: " << sam.output;
            return;
        }
        server_ = host_.spawn(fmt::format(
            "cd {0} && HOME={0} DISPLAY={1} exec freerdp-shadow-cli /bind-address:{2} /port:3389 "
            "/sec:nla /sam-file:{0}/sam -auth >{0}/shadow.out 2>&1",
            folder_, display_, host_.address()));
    }
    // The server counts as running once something listens on its port inside the host; -H leaves
    // out the header line.
    running_ = within(10s, [&] {
        return host_.run("ss -Hltn 'sport = :3389'").output.find("LISTEN") != std::string::npos;
    });
    if (!running_) {
        // Only one of the two server logs exists for a given kind; the other adds nothing to the
        // message.
        ADD_FAILURE() << "the RDP server did not start: " << slurp(folder_ + "/xrdp.out")
                      << slurp(folder_ + "/shadow.out") << slurp(folder_ + "/x.out");
    }
}

RdpDesktop::~RdpDesktop() {
    if (!folder_.empty()) {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string RdpDesktop::fingerprint(const std::string& certificate) const {
    auto r = run_command(
        fmt::format("openssl x509 -noout -fingerprint -sha256 -in {}/{}", folder_, certificate));
    // openssl prints a label, an equals sign and the digest, so a line ending in =AB:CD becomes
    // sha256:ab:cd once the newline is cut and the letters are lowered.
    std::string out = r.output.substr(r.output.find('=') + 1);
    out.erase(out.find_last_not_of('\n') + 1);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "sha256:" + out;
}

CommandResult RdpDesktop::x(const std::string& command) const {
    // The command is put in unquoted, so the assignment of DISPLAY applies to its first simple
    // command.
    return host_.run(fmt::format("DISPLAY={} {}", display_, command));
}

void RdpDesktop::start_x(const std::string& command, const std::string& log) {
    // `log` is a name inside `folder_`, the same one `read` takes.
    host_.spawn(fmt::format("DISPLAY={} exec {} >{}/{} 2>&1", display_, command, folder_, log));
}

std::string RdpDesktop::read(const std::string& log) const {
    return slurp(folder_ + "/" + log);
}

std::optional<RgbImage> RdpDesktop::screenshot() const {
    auto r = host_.run(fmt::format("DISPLAY={} xwd -root -silent", display_));
    if (r.status != 0) {
        return std::nullopt;
    }
    return read_xwd(r.output);
}

void RdpDesktop::kill_server() {
    if (server_ > 0) {
        host_.stop(server_);
        // Forgetting the pid makes a second call do nothing.
        server_ = -1;
    }
}

}  // namespace gateway::testing
