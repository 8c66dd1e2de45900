// The desktop window under Xvfb, with gnome-keyring on the session bus,
// driven through pelko-desktop-test's test bridge: the bridge in the page,
// the router's refusals, the key store, the embedded assets and their
// policy, the listener check and the system browser. A screenshot a step.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "assets.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runners.hpp"
#include "support/browser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto start_limit = 60s;

class Desktop {
  public:
    Desktop() {
        folder_ =
            fs::temp_directory_path() / ("pelko-desktop-window-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        socket_ = (folder_ / "bridge.sock").string();
        ::setenv("PELKO_DESKTOP_TEST_SOCKET", socket_.c_str(), 1);
        // Software rendering: Xvfb has no GPU.
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        char* argv[] = {const_cast<char*>(PELKO_DESKTOP_TEST_BINARY), nullptr};
        if (::posix_spawn(&pid_, PELKO_DESKTOP_TEST_BINARY, nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~Desktop() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    bool connect() {
        const auto until = std::chrono::steady_clock::now() + start_limit;
        while (std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket_.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                fd_ = fd;
                return true;
            }
            ::close(fd);
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    json::Object request(const json::Object& r) {
        std::string line = json::write(r) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        std::string in;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') {
            in.push_back(c);
        }
        auto parsed = json::parse(in);
        return parsed && parsed->if_object() ? *parsed->if_object() : json::Object{};
    }

    // Runs an async function body in the page; its JSON result.
    json::Value script(std::string body) {
        json::Object r;
        r.insert("op", "script");
        r.insert("body", std::move(body));
        auto a = request(r);
        if (const auto* ok = a.find("ok")) {
            return *ok;
        }
        const auto* error = a.find("error");
        return json::Value(std::string("script error: ") +
                           (error && error->if_string() ? *error->if_string() : "?"));
    }

    json::Value call(std::string view, std::string name, std::string args) {
        json::Object r;
        r.insert("op", "call");
        r.insert("view", std::move(view));
        r.insert("name", std::move(name));
        r.insert("args", std::move(args));
        auto a = request(r);
        const auto* reply = a.find("reply");
        return reply ? *reply : json::Value(nullptr);
    }

    void screenshot(const std::string& step) {
        fs::create_directories(PELKO_DESKTOP_SHOTS);
        json::Object r;
        r.insert("op", "screenshot");
        r.insert("path", std::string(PELKO_DESKTOP_SHOTS) + "/" + step + ".png");
        request(r);
    }

    // Waits until the page's script gives true.
    bool until(const std::string& condition) {
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (script("return Boolean(" + condition + ");") == json::Value(true)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    fs::path folder_;
    std::string socket_;
    // Made before the program starts, which reads its settings.
    pelko_test::Browser browser_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// What the page's invoke gives: {"ok": V} or {"rejected": E}.
std::string invoke(const std::string& name, const std::string& args) {
    return "try { return { ok: await window.__PELKO_DESKTOP__.invoke(" +
           json::write(json::Value(name)) + ", " + args +
           ") }; } catch (e) { return { rejected: e }; }";
}

json::Value member(const json::Value& v, std::string_view key) {
    const auto* o = v.if_object();
    const auto* m = o ? o->find(key) : nullptr;
    return m ? *m : json::Value("<missing>");
}

// A plain HTTP server on 127.0.0.1 that answers every request with 204.
struct TinyServer {
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    explicit TinyServer(in_addr_t address = htonl(INADDR_LOOPBACK)) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                char buf[4096];
                (void)::read(c, buf, sizeof buf);
                const char reply[] =
                    "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: "
                    "close\r\n\r\n";
                (void)::write(c, reply, sizeof reply - 1);
                ::close(c);
            }
        });
    }
    ~TinyServer() {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        thread.join();
    }
};

TEST(DesktopWindow, ServesTheFrontEndAndRoutesItsCalls) {
    Desktop d;
    ASSERT_GT(d.pid_, 0);
    ASSERT_TRUE(d.connect()) << "pelko-desktop-test did not open its test socket";
    ASSERT_TRUE(d.until("document.readyState === 'complete' && window.__PELKO_DESKTOP__"));
    // No hub saved and no token: the start-up guard shows the welcome.
    EXPECT_TRUE(
        d.until("location.href === 'tauri://localhost/welcome' && "
                "document.querySelector('h1')?.textContent === 'Welcome to Pelko'"));
    d.screenshot("01-start");
    // Run from its build folder, the desktop carries the hub's programs the
    // build put beside it: the welcome offers a hub on this computer, but
    // not to root, whom the launcher refuses.
    if (::geteuid() == 0) {
        EXPECT_TRUE(
            d.until("[...document.querySelectorAll('.choice .reason')].some((r) => "
                    "r.textContent === 'The hub does not run as root. Start the app as "
                    "your own user.') && "
                    "document.querySelector('a[href=\"/welcome/create\"]') === null"))
            << "run as root, the welcome offers a hub the launcher would refuse";
    } else {
        EXPECT_TRUE(d.until("document.querySelector('a[href=\"/welcome/create\"]') !== null"))
            << "the welcome does not offer to create a hub";
    }

    // The marker and the plugin keys the front end uses.
    EXPECT_EQ(d.script("return window.__PELKO_DESKTOP__.capabilities.includes('keyStore');"),
              json::Value(true));
    // A feature is listed once its commands have bodies.
    EXPECT_EQ(d.script("const c = window.__PELKO_DESKTOP__.capabilities; return "
                       "[c.includes('commandLine'), c.includes('mcpPermissions'), "
                       "c.includes('processLog'), c.includes('updates')];"),
              json::Value(json::Array{true, true, true, true}));
    EXPECT_EQ(member(d.script(invoke("plugin:app|version", "{}")), "ok"),
              json::Value(PELKO_VERSION));

    // Refusals: a name in another case, an ungranted plugin key, a missing
    // argument.
    EXPECT_EQ(member(d.script(invoke("Access_token_read", "{origin: 'https://hub'}")), "rejected"),
              json::Value("Command Access_token_read not allowed by ACL"));
    EXPECT_EQ(member(d.script(invoke("plugin:dialog|message", "{message: 'hi'}")), "rejected"),
              json::Value("Command plugin:dialog|message not allowed by ACL"));
    const auto missing = member(d.script(invoke("access_token_read", "{}")), "rejected");
    ASSERT_TRUE(missing.if_string());
    EXPECT_NE(missing.if_string()->find("missing required key origin"), std::string::npos);

    // The key store through the page, read back by secret-tool.
    EXPECT_EQ(member(d.script(invoke("access_token_write",
                                     "{origin: 'https://hub.example', token: 'a b\\nc'}")),
                     "ok"),
              json::Value(nullptr));
    pelko_desktop::os_program::Run lookup{
        "/usr/bin/secret-tool",
        {"lookup", "service", "app.pelko.desktop", "account", "https://hub.example"},
        std::chrono::seconds(10),
        pelko_desktop::os_program::AtLimit::Kill,
        true,
        4096};
    EXPECT_EQ(pelko_desktop::os_program::run(lookup).value_or("<none>"), "a b\nc");
    EXPECT_EQ(
        member(d.script(invoke("access_token_read", "{origin: 'https://hub.example'}")), "ok"),
        json::Value("a b\nc"));
    const auto refused = member(
        d.script(invoke("access_token_read", "{origin: 'https://hub.example/'}")), "rejected");
    EXPECT_EQ(member(refused, "code"), json::Value("origin"));
    EXPECT_EQ(member(refused, "message"), json::Value("the hub origin is not an https origin"));
    d.screenshot("02-commands");

    // A view other than "main": the access token is there, the builder
    // token is not; arguments are strict JSON.
    EXPECT_EQ(
        member(d.call("tab-1", "access_token_read", R"({"origin":"https://hub.example"})"), "ok"),
        json::Value("a b\nc"));
    const auto builder =
        member(d.call("tab-1", "builder_token_read", R"({"origin":"not an origin"})"), "err");
    EXPECT_EQ(member(builder, "code"), json::Value("caller"));
    EXPECT_EQ(member(builder, "message"),
              json::Value("only the main window may use the builder token"));
    EXPECT_TRUE(
        member(d.call("main", "access_token_read", R"({"origin":"a","origin":"b"})"), "shell")
            .if_string());
    EXPECT_EQ(
        member(member(d.call("tab-1", "hub_listener_check", R"({"origin":"http://127.0.0.1:1"})"),
                      "err"),
               "code"),
        json::Value("caller"));

    // Every route is the start page with its policy; other files have none.
    const auto page = d.script(
        "const r = await fetch('/devices/42'); const t = await r.text();"
        "return { csp: r.headers.get('content-security-policy'), index: t.includes('<div') };");
    const auto expected = pelko_desktop::assets::exact("/index.html");
    ASSERT_TRUE(expected && expected->policy);
    EXPECT_EQ(member(page, "csp"), json::Value(*expected->policy));
    EXPECT_EQ(member(page, "index"), json::Value(true));
    EXPECT_EQ(d.script("const r = await fetch('/_app/version.json'); return "
                       "r.headers.get('content-security-policy');"),
              json::Value(nullptr));

    // Plain http reaches 127.0.0.1 and nothing else.
    TinyServer server;
    const std::string here = "http://127.0.0.1:" + std::to_string(server.port) + "/";
    EXPECT_EQ(d.script("try { const r = await fetch('" + here +
                       "'); return r.status; } catch (e) { return String(e); }"),
              json::Value(204));
    EXPECT_EQ(
        d.script(
            "try { await fetch('http://198.51.100.7:8080/', {mode: 'no-cors'}); return 'fetched'; }"
            " catch (e) { return 'blocked'; }"),
        json::Value("blocked"));

    // The listener check: the test's own server is this user's.
    EXPECT_EQ(member(d.script(invoke("hub_listener_check", "{origin: 'http://127.0.0.1:" +
                                                               std::to_string(server.port) + "'}")),
                     "ok"),
              json::Value("own"));

    // The system browser gets the address as browsers write it.
    EXPECT_EQ(member(d.script(invoke("system_browser_open", "{url: 'HTTP://Example.COM'}")), "ok"),
              json::Value(nullptr));
    EXPECT_EQ(d.browser_.opened(), std::vector<std::string>{"http://example.com/"});
    EXPECT_EQ(member(member(d.script(invoke("system_browser_open", "{url: 'ftp://example.com'}")),
                            "rejected"),
                     "code"),
              json::Value("scheme"));
    d.screenshot("03-done");

    // No native dialog is open to answer.
    json::Object dialog;
    dialog.insert("op", "dialog");
    dialog.insert("response", "accept");
    EXPECT_EQ(member(json::Value(d.request(dialog)), "error"),
              json::Value("no native dialog is open"));

    // A file input the page clicks opens the native file chooser: answered
    // with a file, the page gets that file.
    const auto chosen = d.folder_ / "chosen.txt";
    std::ofstream(chosen) << "chosen";
    d.script(
        "window.__picked = null; const i = document.createElement('input'); i.type = 'file';"
        "i.onchange = () => { window.__picked = i.files[0] ? i.files[0].name : ''; };"
        "document.body.append(i); i.click(); return true;");
    dialog.insert("path", chosen.string());
    json::Object answered;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        answered = d.request(dialog);
        if (answered.find("ok") != nullptr) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(answered.find("ok"), nullptr) << json::write(json::Value(answered));
    EXPECT_TRUE(d.until("window.__picked === 'chosen.txt'"));

    // A saved loopback hub that nothing serves: the listener gate keeps the
    // token read from it, the guard goes to sign-in, and sign-in says why.
    std::uint16_t closed = 0;
    {
        TinyServer gone;
        closed = gone.port;
    }
    d.script("localStorage.setItem('pelko.hubAddress', 'http://127.0.0.1:" +
             std::to_string(closed) + "'); setTimeout(() => location.assign('/devices'), 0);");
    EXPECT_TRUE(
        d.until("location.href === 'tauri://localhost/sign-in' && "
                "document.body.innerText.includes('Nothing answers at the hub address')"));
    EXPECT_TRUE(d.until("document.body.innerText.includes('Hub: http://127.0.0.1:" +
                        std::to_string(closed) + "')"));
    d.screenshot("04-sign-in-gated");
}

}  // namespace
