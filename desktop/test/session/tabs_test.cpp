// Device tabs in pelko-desktop-test under Xvfb, driven through its test
// bridge, against sites of the test's own on 127.0.0.1: a pinned tab
// loads the pinned site and refuses another certificate before any request
// reaches it; an unpinned tab refuses an untrusted site and loads it once
// pinned; the tab commands' refusals and the registry's edges; the
// device's stored site data, kept apart for each of its origins, and an
// earlier version's store of it; the program's end while pinned tabs'
// connections are relayed; and, in this process with its GTK loop turned
// step by step, a tab closed while its view is being built, a closed tab's
// session ending with its registration, and what comes as the main window
// closes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "commands.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "runners.hpp"
#include "states.hpp"
#include "support/browser.hpp"
#include "support/tls_site.hpp"
#include "web_view/store.hpp"
#include "web_view/tabs.hpp"
#include "web_view/web_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelko_desktop;
using pelko_test::Site;

constexpr auto limit = 60s;
const std::string device = "123e4567-e89b-12d3-a456-426614174000";
// A page that asks its site one request after another, for as long as it
// is open: its connection is always being relayed.
const std::string busy_page =
    "<html><head><title>device</title></head><body><script>(async () => { for (let i = 0;; i++) "
    "{ await fetch('/busy/' + i, {cache: 'no-store'}).catch(() => {}); } })();</script></body>"
    "</html>";

class Desktop {
  public:
    // `wrapper` is a command that ends by running the program given after
    // it, in the same process; the program's standard error goes to
    // `errors` when given.
    explicit Desktop(std::vector<std::string> wrapper = {}, const std::string& errors = {}) {
        folder_ = fs::temp_directory_path() / ("pelko-desktop-tabs-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        socket_ = (folder_ / "bridge.sock").string();
        ::setenv("PELKO_DESKTOP_TEST_SOCKET", socket_.c_str(), 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        wrapper.push_back(PELKO_DESKTOP_TEST_BINARY);
        std::vector<char*> argv;
        for (auto& a : wrapper) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!errors.empty()) {
            posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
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

    // The program's wait status once it has ended by itself; nothing when it
    // was still running at the limit.
    std::optional<int> ended() {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    bool connect() {
        const auto until = std::chrono::steady_clock::now() + limit;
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
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    json::Value script(std::string body) {
        json::Object r;
        r.insert("op", "script");
        r.insert("body", std::move(body));
        std::string line = json::write(json::Value(std::move(r))) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return json::Value("write failed");
        }
        std::string in;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') {
            in.push_back(c);
        }
        auto parsed = json::parse(in);
        const json::Object* o = parsed ? parsed->if_object() : nullptr;
        const json::Value* ok = o ? o->find("ok") : nullptr;
        return ok ? *ok : json::Value("script error: " + in);
    }

    bool close_window(const std::string& name) {
        json::Object r;
        r.insert("op", "close");
        r.insert("window", name);
        std::string line = json::write(json::Value(std::move(r))) + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        std::string in;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') {
            in.push_back(c);
        }
        return in == R"({"ok":true})";
    }

    // The page's invoke as text: {"ok": V} or {"rejected": E}.
    std::string invoke(const std::string& name, const std::string& args) {
        return json::write(script("try { return { ok: await window.__PELKO_DESKTOP__.invoke(" +
                                  json::write(json::Value(name)) + ", " + args +
                                  ") }; } catch (e) { return { rejected: e }; }"));
    }

    // The tab views and pop-out windows as the bridge reports them.
    json::Value views() {
        auto parsed = json::parse(raw(R"({"op":"views"})"));
        const json::Object* o = parsed ? parsed->if_object() : nullptr;
        const json::Value* ok = o ? o->find("ok") : nullptr;
        return ok ? *ok : json::Value(nullptr);
    }

    // One request line as it is; the answer line.
    std::string raw(const std::string& request) {
        const std::string line = request + "\n";
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        std::string in;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') {
            in.push_back(c);
        }
        return in;
    }

    bool until_answer(const std::string& name, const std::string& args, const std::string& answer) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (invoke(name, args) == answer) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    bool until(const std::string& condition) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (script("return Boolean(" + condition + ");") == json::Value(true)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Started, its bridge connected and its page up, with the web-view
    // events gathered in window.__events.
    bool ready() {
        if (pid_ <= 0 || !connect() ||
            !until("document.readyState === 'complete' && window.__PELKO_DESKTOP__")) {
            return false;
        }
        script(
            "window.__events = []; await window.__PELKO_DESKTOP__.listen('web-view', (e) => "
            "window.__events.push(e.payload)); return null;");
        return true;
    }

    // The web-view events of a tab so far, as one JSON text.
    std::string events(const std::string& tab) {
        return json::write(script("return window.__events.filter((e) => e.tabId === " +
                                  json::write(json::Value(tab)) + ");"));
    }

    fs::path folder_;
    std::string socket_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

std::string opening(const std::string& tab, const std::string& url,
                    const std::string& pin = "null") {
    return "{tabId: '" + tab + "', deviceId: '" + device + "', url: '" + url + "', pin: " + pin +
           ", bounds: {x: 10, y: 60, width: 600, height: 400}}";
}

// A test authority in a store file of the test's own (removed with it), a
// certificate it issued for 127.0.0.1, and a self-signed one to pin.
struct TestAuthority {
    explicit TestAuthority(const std::string& prefix)
        : store(fs::temp_directory_path() / (prefix + std::to_string(::getpid()))),
          written(pelko_test::write_pem(ca, store.string())) {}
    ~TestAuthority() {
        std::error_code ec;
        fs::remove(store, ec);
    }
    pelko_test::Certificate ca = pelko_test::authority();
    pelko_test::Certificate trusted = pelko_test::issued_by(ca);
    pelko_test::Certificate pinned = pelko_test::self_signed();
    std::string pin = pelko_test::digest_of(pinned.cert.get());
    std::string trusted_pin = pelko_test::digest_of(trusted.cert.get());
    fs::path store;
    bool written;
};

TEST(DesktopTabs, PinnedTabsLoadOnlyTheirCertificate) {
    const auto pinned = pelko_test::self_signed();
    const auto other = pelko_test::self_signed();
    const std::string pin = pelko_test::digest_of(pinned.cert.get());
    const std::string other_pin = pelko_test::digest_of(other.cert.get());
    Site good(&pinned), impostor(&other), untrusted(&other), plain;

    Desktop d;
    ASSERT_TRUE(d.ready());
    EXPECT_EQ(d.invoke("web_view_pinning", "{}"), R"({"ok":true})");

    // The pinned site loads although nothing trusts its certificate.
    const std::string good_url = fmt::format("https://127.0.0.1:{}/", good.port());
    EXPECT_EQ(d.invoke("web_view_open", opening("good", good_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === 'good' && e.kind === 'LOADED')"))
        << d.events("good");
    EXPECT_EQ(json::write(d.script("return window.__events.filter((e) => e.tabId === 'good')"
                                   ".map((e) => [e.kind, e.url].join(' '));")),
              json::write(json::Value(json::Array{"LOADING " + good_url, "LOADED " + good_url})));
    EXPECT_GE(good.requests(), 1);

    // Another certificate where the pin holds: refused before a request.
    const std::string impostor_url = fmt::format("https://127.0.0.1:{}/", impostor.port());
    EXPECT_EQ(d.invoke("web_view_open", opening("impostor", impostor_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(
        d.until("window.__events.some((e) => e.tabId === 'impostor' && e.kind === 'MISMATCH')"))
        << d.events("impostor");
    EXPECT_EQ(
        d.script(
            "const e = window.__events.find((e) => e.tabId === 'impostor' && e.kind === "
            "'MISMATCH'); return Object.keys(e).join(' ') + ' ' + e.expected + ' ' + e.presented;"),
        json::Value("kind tabId expected presented " + pin + " " + other_pin));
    EXPECT_EQ(impostor.requests(), 0);

    // An unpinned tab of the same origin beside it hears of an untrusted
    // site; its connection is its own, judged by it alone, so the pinned
    // tab hears nothing of it. The engine connects ahead of a load as well
    // as for it, so the pinned tab may hear of a second mismatch of its own
    // at any time: what tells the two tabs' connections apart is the kind of
    // notice, a mismatch from a pinned tab's ruling only and an untrusted
    // site from an unpinned one's.
    EXPECT_EQ(d.invoke("web_view_open", opening("beside", impostor_url)), R"({"ok":null})");
    EXPECT_TRUE(
        d.until("window.__events.some((e) => e.tabId === 'beside' && e.kind === 'UNTRUSTED')"));
    EXPECT_EQ(d.script("return window.__events.filter((e) => (e.tabId === 'impostor' && e.kind "
                       "=== 'UNTRUSTED') || (e.tabId === 'beside' && e.kind === "
                       "'MISMATCH')).length;"),
              json::Value(0))
        << d.events("impostor") << d.events("beside");
    EXPECT_EQ(impostor.requests(), 0);
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'beside'}"), R"({"ok":null})");

    // Unpinned and untrusted: refused with its fingerprint; loads once pinned.
    // The notice may come from the engine's connection ahead of the load,
    // before a slow machine's engine has begun the load itself: the pin is
    // given once the load has begun, as a person pins a refused page.
    const std::string untrusted_url = fmt::format("https://127.0.0.1:{}/", untrusted.port());
    EXPECT_EQ(d.invoke("web_view_open", opening("open", untrusted_url)), R"({"ok":null})");
    EXPECT_TRUE(
        d.until("['LOADING', 'UNTRUSTED'].every((kind) => window.__events.some((e) => e.tabId "
                "=== 'open' && e.kind === kind))"))
        << d.events("open");
    EXPECT_NE(d.events("open").find(R"("fingerprintSha256":")" + other_pin + "\""),
              std::string::npos);
    EXPECT_EQ(untrusted.requests(), 0);
    EXPECT_EQ(d.invoke("web_view_pin", "{tabId: 'open', pin: '" + other_pin + "'}"),
              R"({"ok":null})");
    EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === 'open' && e.kind === 'LOADED')"))
        << d.events("open");
    EXPECT_GE(untrusted.requests(), 1);

    // Plain http passes as it is.
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.port());
    EXPECT_EQ(d.invoke("web_view_open", opening("plain", plain_url)), R"({"ok":null})");
    EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === 'plain' && e.kind === 'LOADED')"));
    EXPECT_EQ(d.invoke("web_view_open", opening("plainpin", plain_url, "'" + pin + "'")),
              R"({"rejected":{"code":"pin_scheme"}})");

    // The commands' refusals.
    EXPECT_EQ(d.invoke("web_view_open", opening("plain", plain_url)),
              R"({"rejected":{"code":"tab_open"}})");
    EXPECT_EQ(d.invoke("web_view_go", "{tabId: 'plain', to: 'back'}"),
              R"({"rejected":{"code":"step"}})");
    EXPECT_EQ(d.invoke("web_view_go", "{tabId: 'none', to: 'back'}"),
              R"({"rejected":{"code":"unknown_tab"}})");
    EXPECT_EQ(d.invoke("web_view_go", "{tabId: 'plain', to: 'RELOAD'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_pin", "{tabId: 'plain', pin: '" + pin + "'}"),
              R"({"rejected":{"code":"pin_scheme"}})");
    EXPECT_EQ(d.invoke("web_view_pin", "{tabId: 'none', pin: 'bad'}"),
              R"({"rejected":{"code":"unknown_tab"}})");
    EXPECT_EQ(d.invoke("web_view_place",
                       "{tabId: 'plain', bounds: {x: 0, y: 0, width: 100001, height: 1}}"),
              R"({"rejected":{"code":"bounds"}})");
    EXPECT_EQ(d.invoke("web_view_place", "{tabId: 'plain', bounds: [0, 0, 300, 200]}"),
              R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_show", "{tabId: 'plain', shown: false}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: ''}"), R"({"rejected":{"code":"tab_id"}})");

    // Popped out twice: the second changes nothing; closing ends it.
    EXPECT_EQ(d.invoke("web_view_pop_out", "{tabId: 'plain'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_pop_out", "{tabId: 'plain'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_place", "{tabId: 'plain', bounds: [0, 0, 1, 1]}"),
              R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'plain'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_show", "{tabId: 'plain', shown: true}"),
              R"({"rejected":{"code":"unknown_tab"}})");
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'plain'}"), R"({"ok":null})");

    // A pop-out window closed by hand releases its tab.
    EXPECT_EQ(d.invoke("web_view_open", opening("byhand", plain_url)), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_pop_out", "{tabId: 'byhand'}"), R"({"ok":null})");
    EXPECT_TRUE(d.close_window("pop-byhand"));
    EXPECT_TRUE(d.until_answer("web_view_show", "{tabId: 'byhand', shown: true}",
                               R"({"rejected":{"code":"unknown_tab"}})"));
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'byhand'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_open", opening("byhand", plain_url)), R"({"ok":null})")
        << "the id is free again";
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'byhand'}"), R"({"ok":null})");

    // A command from a tab's own page is refused.
    json::Object call;
    call.insert("op", "call");
    call.insert("view", "web-good");
    call.insert("name", "web_view_close");
    call.insert("args", R"({"tabId":"good"})");
    EXPECT_EQ(d.raw(json::write(json::Value(std::move(call)))),
              R"({"reply":{"err":{"code":"caller"}}})");

    // At most 32 tabs: three are open, 29 more fit.
    for (int i = 0; i < 29; ++i) {
        ASSERT_EQ(d.invoke("web_view_open", opening(fmt::format("n{}", i), plain_url)),
                  R"({"ok":null})")
            << i;
    }
    EXPECT_EQ(d.invoke("web_view_open", opening("n29", plain_url)),
              R"({"rejected":{"code":"tab_limit"}})");
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'n0'}"), R"({"ok":null})");
    EXPECT_EQ(d.invoke("web_view_open", opening("n29", plain_url)), R"({"ok":null})");

    // A certificate read of the pinned site gives the pin.
    EXPECT_EQ(d.invoke("web_certificate_read", "{url: '" + good_url + "'}"),
              R"({"ok":{"fingerprintSha256":")" + pin + "\"}}");
}

// Two tabs of one device: a pinned one, and a plain one whose page asks the
// pinned site for a resource every 250 ms and tells its own site how each
// ask ended. The plain tab's asks are refused as they are without the
// pinned tab (none reaches the site, over the pinned tab's connections or
// under its judgement), while the pinned tab loads; and so after it is
// closed.
// Pinned at once after its opening, while the unpinned load may still be
// under way (before the engine has begun it, or before its refusal), a tab
// loads under the pin. The race is narrow, so a dozen tabs run it.
TEST(DesktopTabs, ATabPinnedAtOnceAfterItsOpeningLoads) {
    const auto untrusted = pelko_test::self_signed();
    const std::string pin = pelko_test::digest_of(untrusted.cert.get());
    Site site(&untrusted);
    const std::string url = fmt::format("https://127.0.0.1:{}/", site.port());

    Desktop d;
    ASSERT_TRUE(d.ready());
    constexpr int tabs = 12;
    for (int i = 0; i < tabs; ++i) {
        const std::string tab = "now" + std::to_string(i);
        EXPECT_EQ(d.invoke("web_view_open", opening(tab, url)), R"({"ok":null})");
        EXPECT_EQ(d.invoke("web_view_pin", "{tabId: '" + tab + "', pin: '" + pin + "'}"),
                  R"({"ok":null})");
    }
    EXPECT_TRUE(d.until("Array.from({length: " + std::to_string(tabs) +
                        "}, (_, i) => 'now' + i).every((tab) => window.__events.some((e) => "
                        "e.tabId === tab && e.kind === 'LOADED'))"))
        << json::write(
               d.script("return Array.from({length: " + std::to_string(tabs) +
                        "}, (_, i) => 'now' + i).filter((tab) => !window.__events.some((e) => "
                        "e.tabId === tab && e.kind === 'LOADED')).map((tab) => tab + ' ' + "
                        "JSON.stringify(window.__events.filter((e) => e.tabId === tab)));"));
    EXPECT_GE(site.requests(), tabs);
}

TEST(DesktopTabs, APinnedTabsJudgementAdmitsNoOtherTabOfItsDevice) {
    const auto pinned = pelko_test::self_signed();
    const std::string pin = pelko_test::digest_of(pinned.cert.get());
    Site site(&pinned);
    site.idle_for(3600);  // kept open for as long as the client keeps it
    const std::string site_url = fmt::format("https://127.0.0.1:{}/", site.port());
    Site plain(nullptr,
               "<html><head><title>device</title></head><body><script>let n = 0; "
               "setInterval(() => { const i = n++; fetch('" +
                   site_url +
                   "asked/' + i, {mode: 'no-cors', cache: 'no-store'}).then(() => "
                   "fetch('/passed/' + i), () => fetch('/failed/' + i)); }, 250);"
                   "</script></body></html>");
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.port());

    Desktop d;
    ASSERT_TRUE(d.ready());
    EXPECT_EQ(d.invoke("web_view_open", opening("pinned", site_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === 'pinned' && e.kind === 'LOADED')"))
        << d.events("pinned");
    EXPECT_EQ(d.invoke("web_view_open", opening("plain", plain_url)), R"({"ok":null})");
    const auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return done();
    };
    EXPECT_TRUE(until(
        [&] { return plain.requests_to("/failed/") >= 8 || plain.requests_to("/passed/") >= 8; }));
    EXPECT_GE(plain.requests_to("/failed/"), 8);
    EXPECT_EQ(plain.requests_to("/passed/"), 0);
    EXPECT_EQ(site.requests_to("/asked/"), 0) << "the plain tab's asks reached the pinned site";
    EXPECT_GE(site.requests_to("/"), 1) << "the pinned tab's page";
    EXPECT_EQ(d.events("plain").find("UNTRUSTED"), std::string::npos) << d.events("plain");

    // Nothing the closed tab's connections carried reaches the site any more.
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'pinned'}"), R"({"ok":null})");
    const int failed = plain.requests_to("/failed/");
    const int passed = plain.requests_to("/passed/");
    const int asked = site.requests_to("/asked/");
    EXPECT_TRUE(until([&] {
        return plain.requests_to("/failed/") >= failed + 8 ||
               plain.requests_to("/passed/") >= passed + 8;
    }));
    EXPECT_EQ(plain.requests_to("/passed/"), passed);
    EXPECT_EQ(site.requests_to("/asked/"), asked) << "asks reached the site after the close";
    EXPECT_TRUE(until([&] { return site.open_connections() == 0; }))
        << "the closed tab's connections to the site are still open";
}

// With a trust store of the test's own (SSL_CERT_FILE): a site whose
// certificate that store trusts is refused where the tab is pinned
// elsewhere, before any request; and a pinned page's WebSockets are judged
// alike: accepted while its site presents the pinned certificate, refused
// with a mismatch and no request once it presents the trusted one.
TEST(DesktopTabs, PinsHoldOverSystemTrustAndForWebSockets) {
    const TestAuthority authority("pelko-desktop-tabs-ca-");
    ASSERT_TRUE(authority.written);
    const auto& [ca, trusted, pinned, pin, trusted_pin, store, written] = authority;
    ::setenv("SSL_CERT_FILE", store.c_str(), 1);

    Site impostor(&trusted);
    const std::string impostor_url = fmt::format("https://127.0.0.1:{}/", impostor.port());
    // A page that opens a WebSocket to its own origin every 100 ms.
    Site sockets(&pinned,
                 "<html><head><title>device</title></head><body><script>setInterval(() => new "
                 "WebSocket('wss://' + location.host + '/live'), 100);</script></body></html>");
    const std::string sockets_url = fmt::format("https://127.0.0.1:{}/", sockets.port());

    Desktop d;
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(d.ready());
    const auto mismatches = [&](const std::string& tab) {
        return "window.__events.filter((e) => e.tabId === '" + tab +
               "' && e.kind === 'MISMATCH').length";
    };
    const auto first_mismatch = [&](const std::string& tab) {
        return d.script("const e = window.__events.find((e) => e.tabId === '" + tab +
                        "' && e.kind === 'MISMATCH'); return e.expected + ' ' + e.presented;");
    };

    EXPECT_EQ(d.invoke("web_view_open", opening("trusted", impostor_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(d.until(mismatches("trusted") + " >= 1")) << d.events("trusted");
    EXPECT_EQ(first_mismatch("trusted"), json::Value(pin + " " + trusted_pin));
    EXPECT_EQ(impostor.requests(), 0);

    EXPECT_EQ(d.invoke("web_view_open", opening("sockets", sockets_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(
        d.until("window.__events.some((e) => e.tabId === 'sockets' && e.kind === 'LOADED')"))
        << d.events("sockets");
    const auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return done();
    };
    EXPECT_TRUE(until([&] { return sockets.upgrades() >= 2; }))
        << "the page's WebSockets reach its site under the pin";
    sockets.present(trusted);
    EXPECT_TRUE(d.until(mismatches("sockets") + " >= 2")) << d.events("sockets");
    EXPECT_EQ(first_mismatch("sockets"), json::Value(pin + " " + trusted_pin));
    // A connection judged before the change may still carry an upgrade
    // under the pin, however late it comes to it; none that presented the
    // trusted certificate carries a request.
    EXPECT_TRUE(d.until(mismatches("sockets") + " >= 4"));
    EXPECT_EQ(sockets.requests_under(trusted), 0);
    EXPECT_EQ(d.invoke("web_view_close", "{tabId: 'sockets'}"), R"({"ok":null})");
    // A refused page never reads as loaded.
    EXPECT_EQ(d.events("trusted").find("LOADED"), std::string::npos) << d.events("trusted");
}

// A front that answers the first connection with the pinned certificate
// and every later one with another that the system trusts (a test
// authority laid over the system's store, in a mount namespace of the
// desktop's alone): the pinned tab takes its page over the one connection
// the gate judged, a later connection (a new pin ends the tunnels and
// reloads) is refused with a mismatch, and no request is ever served under
// the trusted certificate.
TEST(DesktopTabs, APinnedTabTakesNoOtherCertificateTheSystemTrusts) {
    const std::string unshare = "/usr/bin/unshare";
    const std::string system_store = "/etc/ssl/certs/ca-certificates.crt";
    if (::geteuid() != 0 || !fs::exists(unshare) || !fs::exists(system_store)) {
        GTEST_SKIP() << "the test authority needs root and a mount namespace";
    }
    const TestAuthority authority("pelko-desktop-tabs-system-");
    ASSERT_TRUE(authority.written);
    const auto& [ca, trusted, pinned, pin, trusted_pin, store, written] = authority;
    Site front(&pinned);
    front.present_from(1, trusted);
    const std::string front_url = fmt::format("https://127.0.0.1:{}/", front.port());

    Desktop d({unshare, "-m", "--propagation", "private", "sh", "-c",
               "mount --bind \"$1\" " + system_store + " && exec \"$2\"", "sh", store.string()});
    ASSERT_TRUE(d.ready());
    const auto seen = [](const std::string& kind) {
        return "window.__events.some((e) => e.tabId === 'front' && e.kind === '" + kind + "')";
    };

    EXPECT_EQ(d.invoke("web_view_open", opening("front", front_url, "'" + pin + "'")),
              R"({"ok":null})");
    EXPECT_TRUE(d.until(seen("LOADED") + " || " + seen("MISMATCH"))) << d.events("front");
    EXPECT_EQ(d.invoke("web_view_pin", "{tabId: 'front', pin: '" + pin + "'}"), R"({"ok":null})");
    EXPECT_TRUE(d.until(seen("MISMATCH"))) << d.events("front");
    EXPECT_EQ(d.script("const e = window.__events.find((e) => e.tabId === 'front' && e.kind === "
                       "'MISMATCH'); return e.expected + ' ' + e.presented;"),
              json::Value(pin + " " + trusted_pin));
    EXPECT_EQ(front.requests_under(trusted), 0) << d.events("front");
    EXPECT_GE(front.requests_under(pinned), 1) << "the page came over the judged connection";
    EXPECT_GE(front.connections(), 2);
}

// A new document in the main view (here a reload) ends every tab: the
// popped-out ones with their windows, not only the embedded views; their
// ids are free again.
TEST(DesktopTabs, ANewDocumentEndsPoppedOutTabsWithTheirWindows) {
    Site plain;
    const std::string plain_url = fmt::format("http://127.0.0.1:{}/", plain.port());
    Desktop d;
    ASSERT_TRUE(d.ready());
    for (const char* tab : {"embedded", "out1", "out2"}) {
        ASSERT_EQ(d.invoke("web_view_open", opening(tab, plain_url)), R"({"ok":null})") << tab;
    }
    for (const char* tab : {"out1", "out2"}) {
        ASSERT_EQ(d.invoke("web_view_pop_out", std::string("{tabId: '") + tab + "'}"),
                  R"({"ok":null})")
            << tab;
    }
    const auto views = [&] { return json::write(d.views()); };
    ASSERT_NE(views().find(R"("popOuts":["pop-out1","pop-out2"])"), std::string::npos) << views();

    d.script("window.__before = true; setTimeout(() => location.reload(), 0); return null;");
    ASSERT_TRUE(
        d.until("!window.__before && document.readyState === 'complete' && "
                "window.__PELKO_DESKTOP__"));
    EXPECT_EQ(views(), R"({"views":[],"popOuts":[]})");
    for (const char* window : {"pop-out1", "pop-out2"}) {
        EXPECT_FALSE(d.close_window(window)) << window << " is still open";
    }
    for (const char* tab : {"embedded", "out1", "out2"}) {
        EXPECT_EQ(d.invoke("web_view_open", opening(tab, plain_url)), R"({"ok":null})") << tab;
    }
}

// The device's stored site data goes to the first tab open of the device:
// a page that sets its own cookie (kept for an hour) and tells its site
// which one it found. The first tab finds its cookie again once closed and
// opened again; a second tab beside it starts with an empty store in memory
// and keeps nothing; with the first closed, a tab of another id is the
// device's first and finds the first tab's cookie.
TEST(DesktopTabs, TheDevicesStoredSiteDataGoesToItsFirstTab) {
    Site site(nullptr,
              "<html><head><title>device</title></head><body><script>"
              "const tab = new URLSearchParams(location.search).get('tab');"
              "const found = document.cookie.match(/kept=(\\w+)/);"
              "document.cookie = 'kept=' + tab + '; max-age=3600; path=/';"
              "fetch('/seen/' + tab + '/' + (found ? found[1] : 'none'), {cache: 'no-store'});"
              "</script></body></html>");
    const auto at = [&](const std::string& tab) {
        return fmt::format("http://127.0.0.1:{}/?tab={}", site.port(), tab);
    };
    Desktop d;
    ASSERT_TRUE(d.ready());
    const auto seen = [&](const std::string& tab, int times) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (site.requests_to("/seen/" + tab + "/") < times &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        return site.requests_to("/seen/" + tab + "/") >= times;
    };
    struct Step {
        const char* what;
        const char* tab;    // the tab id, opened at ?tab=<id>; nothing: "first" closes
        const char* found;  // the cookie its page found
        bool closes;        // closed once its page told
    };
    const Step steps[] = {
        {"the device's first tab, on a new store", "first", "none", false},
        {"a second tab beside it", "second", "none", true},
        {"the first tab closed", nullptr, nullptr, false},
        {"the first tab opened again", "first", "first", true},
        {"another id, now the device's first tab", "other", "first", true},
    };
    std::map<std::string, int> told, found;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.tab == nullptr) {
            ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'first'}"), R"({"ok":null})");
            continue;
        }
        const std::string tab = step.tab;
        ASSERT_EQ(d.invoke("web_view_open", opening(tab, at(tab))), R"({"ok":null})");
        ASSERT_TRUE(seen(tab, ++told[tab]));
        const std::string path = fmt::format("/seen/{}/{}", tab, step.found);
        EXPECT_EQ(site.requests_to(path), ++found[path]) << "its page found another cookie";
        if (step.closes) {
            ASSERT_EQ(d.invoke("web_view_close", "{tabId: '" + tab + "'}"), R"({"ok":null})");
        }
    }
}

// The app's data folder of one test, with the stored site data of the
// devices' tabs in web/ under it; put back as it was at the end.
struct DataFolder {
    DataFolder() {
        const char* before = std::getenv("XDG_DATA_HOME");
        if (before != nullptr) {
            kept = before;
        }
        fs::create_directories(folder);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    }
    ~DataFolder() {
        if (kept) {
            ::setenv("XDG_DATA_HOME", kept->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path web() const { return folder / "pelko" / "web"; }
    fs::path folder =
        fs::temp_directory_path() / ("pelko-desktop-store-" + std::to_string(::getpid()));
    std::optional<std::string> kept;
};

// Every entry under the folder, the folder too, whose mode is not 0700 (a
// folder) or 0600 (a file), with its mode; empty when none.
std::string loose_modes(const fs::path& folder) {
    std::string loose;
    const auto check = [&](const fs::path& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return;
        }
        const mode_t mode = st.st_mode & 07777;
        if ((S_ISDIR(st.st_mode) && mode != 0700) || (S_ISREG(st.st_mode) && mode != 0600)) {
            loose += fmt::format("{} {:o}\n", path.string(), mode);
        }
    };
    check(folder);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        check(it->path());
    }
    return loose;
}

// A page that finds its site's cookie, tells its site which one it found,
// and sets its own (kept for an hour); it leaves something in local storage
// too.
const std::string cookie_page =
    "<html><head><title>device</title></head><body><script>"
    "const tab = new URLSearchParams(location.search).get('tab');"
    "const found = document.cookie.match(/kept=(\\w+)/);"
    "document.cookie = 'kept=' + tab + '; max-age=3600; path=/';"
    "localStorage.setItem('kept', tab);"
    "fetch('/seen/' + tab + '/' + (found ? found[1] : 'none'), {cache: 'no-store'});"
    "</script></body></html>";

// The device's stored site data is its owner's alone under the common umask
// 022: a store an earlier run left open to others is mended at start, and
// what the engine writes for a tab (its cookies among it) is made so, while
// the tab is open and after the program's end; so is the program's log.
TEST(DesktopTabs, TheStoredSiteDataIsItsOwnersAlone) {
    DataFolder data;
    const mode_t umask_before = ::umask(022);
    const std::string earlier = "00000000-0000-4000-8000-000000000001";
    const std::string earlier_origin = "https://127.0.0.1:8443";
    const fs::path kept = data.web() / earlier / web_view::store::folder_name(earlier_origin);
    fs::create_directories(kept / "cache");
    std::ofstream(kept / web_view::store::pins_name) << earlier_origin << " -\n";
    std::ofstream(kept / "cookies.sqlite") << "earlier";
    std::ofstream(kept / "cache" / "record") << "earlier";
    for (const auto& [path, mode] : {std::pair{data.folder / "pelko", 0755},
                                     {data.web(), 0755},
                                     {data.web() / earlier, 0755},
                                     {kept, 0750},
                                     {kept / "cache", 0775},
                                     {kept / web_view::store::pins_name, 0640},
                                     {kept / "cookies.sqlite", 0644},
                                     {kept / "cache" / "record", 0666}}) {
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
    }
    Site site(nullptr, cookie_page);
    {
        Desktop d;
        ASSERT_TRUE(d.ready());
        EXPECT_EQ(loose_modes(data.web()), "") << "the earlier store was not mended at start";
        EXPECT_TRUE(fs::exists(kept / "cookies.sqlite")) << "the earlier store was not kept";

        const auto url = fmt::format("http://127.0.0.1:{}/?tab=kept", site.port());
        ASSERT_EQ(d.invoke("web_view_open", opening("kept", url)), R"({"ok":null})");
        const auto cookies =
            data.web() / device /
            web_view::store::folder_name(fmt::format("http://127.0.0.1:{}", site.port())) /
            "cookies.sqlite";
        const auto until = std::chrono::steady_clock::now() + limit;
        while ((site.requests_to("/seen/kept/") < 1 || !fs::exists(cookies)) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(fs::exists(cookies)) << "the tab's cookie was not stored";
        EXPECT_EQ(loose_modes(data.web()), "") << "while the tab is open";
        ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'kept'}"), R"({"ok":null})");
    }
    EXPECT_EQ(loose_modes(data.web()), "") << "after the program's end";
    EXPECT_EQ(loose_modes(data.folder / "pelko" / "logs"), "") << "the program's log";
    ::umask(umask_before);
}

// The device's stored site data goes to no server of another pin: a
// cookie set under one pin is found again under it, but not once the tab
// opens under a new pin of its origin, nor once an open tab is pinned anew;
// what is stored under the new pin is kept for it. Another origin of the
// device, the same host at another port under a pin of its own, is sent
// nothing of the first's, nor the first anything of it, and its pin,
// recorded after the first's, leaves the first's record as it was: the
// first's change of pin is noticed, and leaves the other's store as it was.
// A device gone from the hub leaves no site data behind, at once or, while
// its tab is open, once the tab is closed.
TEST(DesktopTabs, StoredSiteDataGoesToNoServerOfAnotherPin) {
    DataFolder data;
    const auto first = pelko_test::self_signed();
    const auto second = pelko_test::self_signed();
    const auto third = pelko_test::self_signed();
    const auto beside_pin = pelko_test::self_signed();
    const auto pin_of = [](const pelko_test::Certificate& c) {
        return "'" + pelko_test::digest_of(c.cert.get()) + "'";
    };
    Site site(&first, cookie_page);
    // Another origin of the device: the same host at another port.
    Site beside(&beside_pin, cookie_page);
    const auto on = [](Site& s, const std::string& tab) {
        return fmt::format("https://127.0.0.1:{}/?tab={}", s.port(), tab);
    };
    const auto at = [&](const std::string& tab) { return on(site, tab); };
    const auto seen_at = [](Site& s, const std::string& path) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (s.requests_to(path) < 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        return s.requests_to(path) >= 1;
    };
    const auto seen = [&](const std::string& path) { return seen_at(site, path); };
    auto d = std::make_unique<Desktop>();
    ASSERT_TRUE(d->ready());

    struct Step {
        const char* what;
        Site* site;
        const char* tab;                        // opened at ?tab=<id>, closed once its page told
        const pelko_test::Certificate* serves;  // what the site presents from then on
        const pelko_test::Certificate* pin;     // the tab's pin
        const char* found;                      // the cookie its page found
    };
    const Step steps[] = {
        {"the first pin, on a new store", &site, "one", &first, &first, "none"},
        {"the same pin again", &site, "two", &first, &first, "one"},
        {"another origin of the device, under a pin of its own", &beside, "b1", &beside_pin,
         &beside_pin, "none"},
        {"a new pin of the first origin", &site, "three", &second, &second, "none"},
        {"the new pin again", &site, "four", &second, &second, "three"},
        {"the other origin again, its pin unchanged", &beside, "b2", &beside_pin, &beside_pin,
         "b1"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.site->present(*step.serves);
        ASSERT_EQ(d->invoke("web_view_open",
                            opening(step.tab, on(*step.site, step.tab), pin_of(*step.pin))),
                  R"({"ok":null})");
        EXPECT_TRUE(seen_at(*step.site, fmt::format("/seen/{}/{}", step.tab, step.found)))
            << "its page found another cookie";
        ASSERT_EQ(d->invoke("web_view_close", fmt::format("{{tabId: '{}'}}", step.tab)),
                  R"({"ok":null})");
    }
    for (const char* cookie : {"kept=one", "kept=two"}) {
        EXPECT_EQ(beside.requests_carrying(cookie), 0)
            << "the other origin's server got " << cookie;
    }
    EXPECT_EQ(site.requests_carrying("kept=b1"), 0) << "the first origin's server got kept=b1";

    // An open tab pinned anew, the site presenting another certificate: its
    // page loads again without the cookie of the earlier pin.
    ASSERT_EQ(d->invoke("web_view_open", opening("five", at("five"), pin_of(second))),
              R"({"ok":null})");
    ASSERT_TRUE(seen("/seen/five/four"));
    site.present(third);
    ASSERT_EQ(d->invoke("web_view_pin", "{tabId: 'five', pin: " + pin_of(third) + "}"),
              R"({"ok":null})");
    EXPECT_TRUE(seen("/seen/five/none")) << "the tab pinned anew sent the earlier pin's cookie";
    EXPECT_EQ(site.requests_to("/seen/five/five"), 0);
    ASSERT_EQ(d->invoke("web_view_close", "{tabId: 'five'}"), R"({"ok":null})");
    ASSERT_EQ(d->invoke("web_view_open", opening("six", at("six"), pin_of(third))),
              R"({"ok":null})");
    EXPECT_TRUE(seen("/seen/six/five")) << "what was stored under the new pin was not kept";

    // The device goes while its tab is open: the tab keeps none of its site
    // data from then on, and none of it is left once the program starts
    // again.
    EXPECT_EQ(d->invoke("web_view_forget", "{deviceId: 'not-a-device'}"),
              R"({"rejected":{"code":"device_id"}})");
    EXPECT_EQ(d->invoke("web_view_forget", "{deviceId: '" + device + "'}"), R"({"ok":null})");
    ASSERT_EQ(d->invoke("web_view_go", "{tabId: 'six', to: 'RELOAD'}"), R"({"ok":null})");
    EXPECT_TRUE(seen("/seen/six/none")) << "the forgotten device's open tab kept its cookie";
    ASSERT_EQ(d->invoke("web_view_close", "{tabId: 'six'}"), R"({"ok":null})");
    ASSERT_EQ(d->invoke("web_view_open", opening("seven", at("seven"), pin_of(third))),
              R"({"ok":null})");
    EXPECT_TRUE(seen("/seen/seven/none")) << "a forgotten device's cookie came back";
    ASSERT_EQ(d->invoke("web_view_close", "{tabId: 'seven'}"), R"({"ok":null})");
    d.reset();
    d = std::make_unique<Desktop>();
    ASSERT_TRUE(d->ready());
    EXPECT_FALSE(fs::exists(data.web() / device)) << "the forgotten device's site data stayed";
}

// A page that sets its origin's cookie ("kept=" and the name given), tells
// its site it is shown, then does what its address asks with the address
// `to`: a link, a link to a new window, a form posted, a new window opened
// with noopener, each filling the page to be clicked; a script's
// navigation, a form posted by a script, a same-origin navigation that its
// site redirects on (at /on/<tab>), a frame, and requests (fetch, an image,
// a WebSocket), each done by itself.
std::string elsewhere_page(const std::string& cookie) {
    return "<html><head><title>device</title></head><body style='margin:0'><script>"
           "document.cookie = 'kept=" +
           cookie +
           "; max-age=3600; path=/';"
           "const q = new URLSearchParams(location.search);"
           "const how = q.get('how'), to = q.get('to'), tab = q.get('tab');"
           "const full = 'display:block;position:fixed;left:0;top:0;width:100vw;height:100vh;"
           "margin:0;border:0';"
           "const shown = {"
           "  link: `<a style='${full}' href='${to}'>go</a>`,"
           "  blank: `<a style='${full}' href='${to}' target='_blank'>go</a>`,"
           "  form: `<form method='post' action='${to}'><button style='${full}' name='n' "
           "value='v'>go</button></form>`,"
           "  open: `<div style='${full}' onclick=\"window.open('${to}', '_blank', "
           "'noopener')\">go</div>`,"
           "  submit: `<form method='post' action='${to}'><input name='n' value='v'></form>`,"
           "  frame: `<iframe src='${to}'></iframe>`,"
           "}[how];"
           "if (shown) document.body.innerHTML = shown;"
           "fetch('/shown/' + tab, {cache: 'no-store'}).finally(() => {"
           "  if (how === 'script') location.href = to;"
           "  if (how === 'submit') document.forms[0].submit();"
           "  if (how === 'redirected') location.href = '/on/' + tab;"
           "  if (how === 'requests') {"
           "    fetch(to, {mode: 'no-cors', credentials: 'include', cache: 'no-store'})"
           "      .catch(() => {});"
           "    new Image().src = to + '/image';"
           "    try { new WebSocket(to.replace(/^http/, 'ws') + '/live'); } catch (e) {}"
           "  }"
           "});"
           "</script></body></html>";
}

// Clicks the middle of the tab's view as a user would, through the X
// server; false when the view or its window is not found.
bool click(Desktop& d, const std::string& tab) {
    const json::Value views = d.views();
    const json::Object* all = views.if_object();
    const json::Value* list = all != nullptr ? all->find("views") : nullptr;
    if (list == nullptr || list->if_array() == nullptr) {
        return false;
    }
    for (const auto& v : *list->if_array()) {
        const json::Object* view = v.if_object();
        const json::Value* label = view != nullptr ? view->find("label") : nullptr;
        if (label == nullptr || label->if_string() == nullptr ||
            *label->if_string() != "web-" + tab) {
            continue;
        }
        const auto number = [&](const char* key) {
            const json::Value* n = view->find(key);
            return n != nullptr && n->if_number() != nullptr
                       ? static_cast<int>(n->if_number()->to_double())
                       : 0;
        };
        // The window's place on the screen, and the view's in the window.
        os_program::Run find{"/usr/bin/xdotool",
                             {"search", "--onlyvisible", "--pid", std::to_string(d.pid_), "--name",
                              ".*", "getwindowgeometry", "--shell", "%1"},
                             std::chrono::milliseconds(10000)};
        find.capture = true;
        find.cap = 4096;
        const auto geometry = os_program::run(find);
        if (!geometry) {
            return false;
        }
        const auto at = [&](const std::string& key) {
            const auto found = geometry->find("\n" + key + "=");
            return found == std::string::npos
                       ? 0
                       : std::atoi(geometry->c_str() + found + key.size() + 2);
        };
        const int x = at("X") + number("x") + number("width") / 2;
        const int y = at("Y") + number("y") + number("height") / 2;
        os_program::Run press{"/usr/bin/xdotool",
                              {"mousemove", std::to_string(x), std::to_string(y), "click", "1"},
                              std::chrono::milliseconds(10000)};
        return os_program::run(press).has_value();
    }
    return false;
}

// A device tab's page of one origin never takes its store to another: a
// pinned https page and a plain http page, each on 127.0.0.1 with a cookie
// of its own (no Secure flag, so that it would go to plain http too), lead
// by every way a page can to other origins of the same host: another port
// over plain http and over https (a site whose certificate the system
// trusts, so that only the tab's rule stands between), and the same port
// under another name. Where the user clicked (a link, a link to a new
// window, a form posted, a new window opened with noopener) or the tab's
// opening was redirected there at the end of a chain of its origin's
// redirects, the address goes to the system browser; what a page does by
// itself (a script's navigation, also one its own origin redirects there,
// a form it posts, a frame, requests and a WebSocket) goes nowhere. No
// server of another origin is ever sent a request from a tab, its cookie
// or any other. A link or a new window of the page's own origin is
// followed in the tab itself.
TEST(DesktopTabs, APageOfAnotherOriginOpensInTheSystemBrowserWithNoneOfTheTabsStore) {
    if (!fs::exists("/usr/bin/xdotool")) {
        GTEST_SKIP() << "no xdotool to click with";
    }
    const TestAuthority authority("pelko-desktop-tabs-elsewhere-");
    ASSERT_TRUE(authority.written);
    const auto& [ca, trusted, pinned, pin, trusted_pin, store, written] = authority;
    Site secure(&pinned, elsewhere_page("secure"));
    Site plain(nullptr, elsewhere_page("plain"));
    Site other_http, other_https(&trusted);
    const std::string secure_origin = fmt::format("https://127.0.0.1:{}", secure.port());
    const std::string plain_origin = fmt::format("http://127.0.0.1:{}", plain.port());
    // Own: the page's own origin, which the tab itself goes to.
    enum Other { Http, Https, Named, Own };
    const auto other = [&](Other o, const std::string& tab) {
        switch (o) {
            case Http:
                return fmt::format("http://127.0.0.1:{}/{}", other_http.port(), tab);
            case Https:
                return fmt::format("https://127.0.0.1:{}/{}", other_https.port(), tab);
            case Named:
            case Own:
                break;
        }
        return fmt::format("http://localhost:{}/{}", other_http.port(), tab);
    };

    // The test authority laid over the system's store, in a mount namespace
    // of the desktop's alone, so that the engine itself would trust the
    // other https site; without root the rows still hold, on less.
    const std::string unshare = "/usr/bin/unshare";
    const std::string system_store = "/etc/ssl/certs/ca-certificates.crt";
    std::vector<std::string> trusting;
    if (::geteuid() == 0 && fs::exists(unshare) && fs::exists(system_store)) {
        trusting = {unshare,
                    "-m",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    "mount --bind \"$1\" " + system_store + " && exec \"$2\"",
                    "sh",
                    store.string()};
    }
    pelko_test::Browser browser;
    Desktop d(trusting);
    ASSERT_TRUE(d.ready());

    struct Case {
        const char* tab;
        bool secure;  // the pinned page, else the plain one
        const char* how;
        Other to;
        bool clicked;
        bool browser;  // the address goes to the system browser
    };
    // What goes nowhere first: the cases the browser waits for come after,
    // so that every page's own doing has been judged by the end.
    const Case cases[] = {
        {"s_script_http", true, "script", Http, false, false},
        {"s_script_https", true, "script", Https, false, false},
        {"s_submit_http", true, "submit", Http, false, false},
        {"s_submit_https", true, "submit", Https, false, false},
        {"s_frame_https", true, "frame", Https, false, false},
        {"s_frame_http", true, "frame", Http, false, false},
        {"s_requests_https", true, "requests", Https, false, false},
        {"s_requests_http", true, "requests", Http, false, false},
        {"p_script_http", false, "script", Http, false, false},
        {"p_frame_http", false, "frame", Http, false, false},
        {"p_requests_http", false, "requests", Http, false, false},
        {"p_requests_https", false, "requests", Https, false, false},
        {"s_redirected_http", true, "redirected", Http, false, false},
        {"s_redirected_https", true, "redirected", Https, false, false},
        {"p_redirected_http", false, "redirected", Http, false, false},
        {"s_link_http", true, "link", Http, true, true},
        {"s_link_https", true, "link", Https, true, true},
        {"s_link_named", true, "link", Named, true, true},
        {"s_blank_http", true, "blank", Http, true, true},
        {"s_form_http", true, "form", Http, true, true},
        {"s_form_https", true, "form", Https, true, true},
        {"s_open_http", true, "open", Http, true, true},
        {"s_open_https", true, "open", Https, true, true},
        {"s_opened_http", true, "opened", Http, false, true},
        {"s_opened_https", true, "opened", Https, false, true},
        {"s_link_own", true, "link", Own, true, false},
        {"s_open_own", true, "open", Own, true, false},
        {"p_open_own", false, "open", Own, true, false},
        {"p_link_http", false, "link", Http, true, true},
        {"p_open_https", false, "open", Https, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        Site& site = c.secure ? secure : plain;
        const std::string origin = c.secure ? secure_origin : plain_origin;
        const std::string to =
            c.to == Own ? fmt::format("{}/own/{}", origin, c.tab) : other(c.to, c.tab);
        // Its own origin's chain of two redirects, then away.
        site.redirect(fmt::format("/on/{}", c.tab), fmt::format("/chain/{}", c.tab));
        site.redirect(fmt::format("/chain/{}", c.tab), to);
        const bool opened_away = std::string_view(c.how) == "opened";
        const std::string address =
            opened_away ? fmt::format("{}/on/{}", origin, c.tab)
                        : fmt::format("{}/?how={}&tab={}&to={}", origin, c.how, c.tab, to);
        ASSERT_EQ(
            d.invoke("web_view_open", opening(c.tab, address, c.secure ? "'" + pin + "'" : "null")),
            R"({"ok":null})");
        const auto shown = std::chrono::steady_clock::now() + limit;
        while (!opened_away && site.requests_to(fmt::format("/shown/{}", c.tab)) < 1 &&
               std::chrono::steady_clock::now() < shown) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(site.requests_to(fmt::format("/shown/{}", c.tab)), opened_away ? 0 : 1)
            << d.events(c.tab);
        if (c.clicked) {
            ASSERT_TRUE(d.until("window.__events.some((e) => e.tabId === '" + std::string(c.tab) +
                                "' && e.kind === 'LOADED')"))
                << d.events(c.tab);
            ASSERT_TRUE(click(d, c.tab));
        }
        if (c.browser) {
            EXPECT_TRUE(browser.until_opened(to, limit)) << d.events(c.tab);
        }
        if (c.to == Own) {
            EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === '" + std::string(c.tab) +
                                "' && e.kind === 'LOADED' && e.url === '" + to + "')"))
                << d.events(c.tab);
        }
        if (opened_away) {
            EXPECT_TRUE(d.until("window.__events.some((e) => e.tabId === '" + std::string(c.tab) +
                                "' && e.kind === 'FAILED' && e.reason === 'system_browser')"))
                << d.events(c.tab);
        }
        if (std::string_view(c.how) == "redirected") {
            // Its own origin was asked, and its answer led nowhere.
            const auto asked = std::chrono::steady_clock::now() + limit;
            while (site.requests_to(fmt::format("/chain/{}", c.tab)) < 1 &&
                   std::chrono::steady_clock::now() < asked) {
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(site.requests_to(fmt::format("/chain/{}", c.tab)), 1);
        }
        EXPECT_EQ(other_http.requests() + other_https.requests(), 0)
            << "a server of another origin was sent a request";
        ASSERT_EQ(d.invoke("web_view_close", fmt::format("{{tabId: '{}'}}", c.tab)),
                  R"({"ok":null})");
    }
    EXPECT_GE(secure.requests_carrying("kept=secure"), 1) << "the pinned page set no cookie";
    EXPECT_GE(plain.requests_carrying("kept=plain"), 1) << "the plain page set no cookie";
    EXPECT_EQ(other_http.requests_carrying("kept="), 0);
    EXPECT_EQ(other_https.requests_carrying("kept="), 0);
    EXPECT_EQ(other_http.requests() + other_https.requests(), 0);
    EXPECT_EQ(other_https.connections(), 0);
    // Nothing but what the user asked for, and the tab's own loads
    // redirected, went to the browser.
    std::vector<std::string> wanted;
    for (const auto& c : cases) {
        if (c.browser) {
            wanted.push_back(other(c.to, c.tab));
        }
    }
    auto opened = browser.opened();
    std::sort(opened.begin(), opened.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(opened, wanted);
}

// A page that, once its site is told it is shown, does by itself what its
// address asks, each time to an address of its own origin (at /on/<tab>)
// that its site redirects away: a script's navigation, one that replaces
// the page, a refresh, a form it sends, a frame, and twenty navigations one
// after another (at /loop/<tab>/<n>); or a frame sent to /on/<tab>?0 and
// ?1 in turn, for as long as the page is open. Asked to wait for a click,
// the click opens three new windows away and navigates twice, now and a
// little later.
const std::string by_itself_page =
    "<html><head><title>device</title></head><body style='margin:0'><script>"
    "const q = new URLSearchParams(location.search);"
    "const how = q.get('how'), tab = q.get('tab'), away = q.get('away');"
    "const on = '/on/' + tab;"
    "fetch('/shown/' + tab, {cache: 'no-store'}).finally(() => {"
    "  if (how === 'script') location.href = on;"
    "  if (how === 'replace') location.replace(on);"
    "  if (how === 'refresh') {"
    "    const m = document.createElement('meta');"
    "    m.httpEquiv = 'refresh'; m.content = '0;url=' + on; document.head.appendChild(m);"
    "  }"
    "  if (how === 'submit') {"
    "    document.body.innerHTML = `<form method='post' action='${on}'><input name='n' "
    "value='v'></form>`;"
    "    document.forms[0].submit();"
    "  }"
    "  if (how === 'frame') document.body.innerHTML = `<iframe src='${on}'></iframe>`;"
    "  if (how === 'frames') {"
    "    document.body.innerHTML = `<iframe id='f'></iframe>`;"
    "    let n = 0;"
    "    setInterval(() => { document.getElementById('f').src = on + '?' + (n++ % 2); }, 50);"
    "  }"
    "  if (how === 'loop') {"
    "    let n = 0;"
    "    const t = setInterval(() => { location.href = '/loop/' + tab + '/' + n++;"
    "      if (n === 20) clearInterval(t); }, 100);"
    "  }"
    "  if (how === 'click') {"
    "    document.body.innerHTML = `<div id='all' style='display:block;position:fixed;left:0;"
    "top:0;width:100vw;height:100vh'>go</div>`;"
    "    document.getElementById('all').onclick = () => {"
    "      for (let i = 0; i < 3; i++) window.open(away + '/window' + i, '_blank', 'noopener');"
    "      location.href = on;"
    "      setTimeout(() => { location.href = '/loop/' + tab + '/0'; }, 300);"
    "    };"
    "  }"
    "});"
    "</script></body></html>";

// What a page does by itself never reaches the system browser, however its
// own origin redirects it, nor another server: a script's navigation, one
// that replaces the page, a refresh, a form it sends, a frame, and a loop
// of navigations. What the user started does, once for each act: a click
// the page answers with three new windows and two navigations away, the
// user's reload of a page its site now redirects away (also while the
// page's frame is redirected away meanwhile, again and again), and the tab's
// opening redirected away; but not the opening redirected to an address
// of another scheme.
TEST(DesktopTabs, APageStartsNothingInTheSystemBrowserByItself) {
    if (!fs::exists("/usr/bin/xdotool")) {
        GTEST_SKIP() << "no xdotool to click with";
    }
    Site site(nullptr, by_itself_page);
    Site other;
    const std::string origin = fmt::format("http://127.0.0.1:{}", site.port());
    const std::string elsewhere = fmt::format("http://127.0.0.1:{}", other.port());
    pelko_test::Browser browser;
    Desktop d;
    ASSERT_TRUE(d.ready());
    const auto asked = [&](const std::string& path, int times) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (site.requests_to(path) < times && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        return site.requests_to(path) >= times;
    };

    struct Case {
        const char* tab;
        const char* how;
        int asks;  // the requests to /on/<tab> or /loop/<tab>/ that show it done
    };
    const Case cases[] = {
        {"script", "script", 1}, {"replace", "replace", 1}, {"refresh", "refresh", 1},
        {"submit", "submit", 1}, {"frame", "frame", 1},     {"loop", "loop", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tab);
        const std::string tab = c.tab;
        site.redirect("/on/" + tab, fmt::format("{}/{}", elsewhere, tab));
        for (int n = 0; n < 20; ++n) {
            site.redirect(fmt::format("/loop/{}/{}", tab, n),
                          fmt::format("{}/loop/{}/{}", elsewhere, tab, n));
        }
        ASSERT_EQ(d.invoke("web_view_open",
                           opening(tab, fmt::format("{}/?how={}&tab={}", origin, c.how, tab))),
                  R"({"ok":null})");
        const std::string done =
            std::string_view(c.how) == "loop" ? "/loop/" + tab + "/" : "/on/" + tab;
        EXPECT_TRUE(asked(done, c.asks)) << d.events(tab);
        ASSERT_EQ(d.invoke("web_view_close", fmt::format("{{tabId: '{}'}}", tab)),
                  R"({"ok":null})");
    }

    // The tab's opening redirected to an address the browser is never
    // handed: one of a scheme other than http and https.
    const std::pair<const char*, std::string> schemes[] = {
        {"file", "file:///etc/hostname"},
        {"data", "data:text/html,<p>data</p>"},
        {"javascript", "javascript:location.href='" + elsewhere + "/javascript'"},
        {"about", "about:blank"},
        {"mailto", "mailto:someone@example.test"},
        {"custom", "pelko-test:open"},
        {"ftp", "ftp://127.0.0.1:21/file"},
        {"ws", fmt::format("ws://127.0.0.1:{}/live", other.port())},
        {"blob", "blob:" + origin + "/made"},
    };
    for (const auto& [name, to] : schemes) {
        SCOPED_TRACE(name);
        const std::string tab = std::string("scheme_") + name;
        site.redirect("/on/" + tab, to);
        ASSERT_EQ(d.invoke("web_view_open", opening(tab, origin + "/on/" + tab)), R"({"ok":null})");
        EXPECT_TRUE(asked("/on/" + tab, 1)) << d.events(tab);
        ASSERT_EQ(d.invoke("web_view_close", fmt::format("{{tabId: '{}'}}", tab)),
                  R"({"ok":null})");
    }

    // A click: one address of the five it leads to.
    site.redirect("/on/click", elsewhere + "/click");
    site.redirect("/loop/click/0", elsewhere + "/click-later");
    ASSERT_EQ(
        d.invoke("web_view_open", opening("click", fmt::format("{}/?how=click&tab=click&away={}",
                                                               origin, elsewhere))),
        R"({"ok":null})");
    ASSERT_TRUE(asked("/shown/click", 1));
    ASSERT_TRUE(d.until("window.__events.some((e) => e.tabId === 'click' && e.kind === 'LOADED')"))
        << d.events("click");
    ASSERT_TRUE(click(d, "click"));
    const std::vector<std::string> led_to = {elsewhere + "/window0", elsewhere + "/window1",
                                             elsewhere + "/window2", elsewhere + "/click",
                                             elsewhere + "/click-later"};
    const auto clicked_open = [&] {
        int n = 0;
        for (const auto& opened : browser.opened()) {
            n += std::find(led_to.begin(), led_to.end(), opened) != led_to.end() ? 1 : 0;
        }
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    while (clicked_open() < 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(clicked_open(), 1) << "the click led to no address, or to more than one";
    // Its later navigation was asked for too, and went nowhere.
    EXPECT_TRUE(asked("/loop/click/0", 1));
    ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'click'}"), R"({"ok":null})");

    // The user's reload of a page its site now redirects away.
    const std::string reloaded = fmt::format("{}/?how=none&tab=reloaded", origin);
    ASSERT_EQ(d.invoke("web_view_open", opening("reloaded", reloaded)), R"({"ok":null})");
    ASSERT_TRUE(asked("/shown/reloaded", 1));
    site.redirect("/?how=none&tab=reloaded", elsewhere + "/reloaded");
    ASSERT_EQ(d.invoke("web_view_go", "{tabId: 'reloaded', to: 'RELOAD'}"), R"({"ok":null})");
    EXPECT_TRUE(browser.until_opened(elsewhere + "/reloaded", limit));
    EXPECT_TRUE(
        d.until("window.__events.some((e) => e.tabId === 'reloaded' && e.kind === "
                "'FAILED' && e.reason === 'system_browser')"))
        << d.events("reloaded");
    ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'reloaded'}"), R"({"ok":null})");

    // The user's reload, answered only once the page's frame has been sent
    // away again and again meanwhile: the reload's own address goes to the
    // browser, none of the frame's.
    site.redirect("/on/frames?0", elsewhere + "/frames0");
    site.redirect("/on/frames?1", elsewhere + "/frames1");
    const std::string frames = "/?how=frames&tab=frames";
    ASSERT_EQ(d.invoke("web_view_open", opening("frames", origin + frames)), R"({"ok":null})");
    ASSERT_TRUE(asked("/on/frames?", 3));
    site.hold(frames);
    site.redirect(frames, elsewhere + "/reloaded-frames");
    ASSERT_EQ(d.invoke("web_view_go", "{tabId: 'frames', to: 'RELOAD'}"), R"({"ok":null})");
    ASSERT_TRUE(asked(frames, 2));
    EXPECT_TRUE(asked("/on/frames?", site.requests_to("/on/frames?") + 5))
        << "the frame went nowhere while the reload waited";
    site.release();
    EXPECT_TRUE(browser.until_opened(elsewhere + "/reloaded-frames", limit));
    ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'frames'}"), R"({"ok":null})");

    // The tab's opening redirected away, last: once it is handed on, what
    // went before has been.
    site.redirect("/on/opening", elsewhere + "/opening");
    ASSERT_EQ(d.invoke("web_view_open", opening("opening", origin + "/on/opening")),
              R"({"ok":null})");
    EXPECT_TRUE(browser.until_opened(elsewhere + "/opening", limit));
    ASSERT_EQ(d.invoke("web_view_close", "{tabId: 'opening'}"), R"({"ok":null})");

    auto opened = browser.opened();
    std::erase_if(opened, [&](const std::string& a) {
        return std::find(led_to.begin(), led_to.end(), a) != led_to.end();
    });
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{elsewhere + "/opening", elsewhere + "/reloaded",
                                                elsewhere + "/reloaded-frames"}));
    EXPECT_EQ(clicked_open(), 1);
    EXPECT_EQ(other.requests(), 0) << "another server was sent a request";
}

// Whether a store file of that name in the folder holds the text, committed,
// within the limit: the engine writes what a page stored in its own time,
// and an SQLite store holds a write's bytes while its rollback journal
// (the name and "-journal") still stands beside it; a program ended then
// leaves the write to be rolled back at the next start. So the file is read
// before the journal is looked for: a journal gone after the read was
// committed.
bool committed_under(const fs::path& folder, const std::string& name, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename() != name) {
                continue;
            }
            std::ifstream in(it->path(), std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            if (content.find(text) != std::string::npos &&
                !fs::exists(it->path().parent_path() / (name + "-journal"))) {
                return true;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// A device's store as an earlier version kept it, one for all the device's
// origins beside the record of their pins (the engine's own files, written
// by a tab of the first origin): recorded for that origin alone, it is its
// store from the next start on, and the device's other origin finds nothing
// of it; recorded for both, or for none, it is cleared. Either way nothing
// is left of the earlier layout.
TEST(DesktopTabs, AnEarlierStoreOfADeviceStaysWithItsOneOriginAlone) {
    const auto first = pelko_test::self_signed();
    const auto other = pelko_test::self_signed();
    const std::string first_pin = pelko_test::digest_of(first.cert.get());
    const std::string other_pin = pelko_test::digest_of(other.cert.get());
    const auto origin_of = [](Site& s) { return fmt::format("https://127.0.0.1:{}", s.port()); };
    const auto seen_at = [](Site& s, const std::string& path) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (s.requests_to(path) < 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(50ms);
        }
        return s.requests_to(path) >= 1;
    };
    const auto visit = [&](Desktop& d, Site& s, const std::string& pin, const std::string& tab,
                           const std::string& found) {
        EXPECT_EQ(
            d.invoke("web_view_open",
                     opening(tab, fmt::format("{}/?tab={}", origin_of(s), tab), "'" + pin + "'")),
            R"({"ok":null})");
        EXPECT_TRUE(seen_at(s, fmt::format("/seen/{}/{}", tab, found)))
            << tab << "'s page found another cookie: it was asked for "
            << s.requests_to(fmt::format("/?tab={}", tab)) << " times, and told of finding "
            << s.requests_to(fmt::format("/seen/{}/none", tab)) << " times none and "
            << s.requests_to(fmt::format("/seen/{}/", tab)) << " times any";
        EXPECT_EQ(d.invoke("web_view_close", "{tabId: '" + tab + "'}"), R"({"ok":null})");
    };
    struct Case {
        const char* what;
        bool first_recorded, other_recorded;
        const char* first_finds;
    };
    const Case cases[] = {
        {"recorded for the first origin alone", true, false, "earlier"},
        {"recorded for both origins", true, true, "none"},
        {"recorded for none", false, false, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DataFolder data;
        Site site(&first, cookie_page);
        Site beside(&other, cookie_page);
        const fs::path folder = data.web() / device;
        const fs::path kept = folder / web_view::store::folder_name(origin_of(site));
        {
            Desktop d;
            ASSERT_TRUE(d.ready());
            visit(d, site, first_pin, "earlier", "none");
            ASSERT_TRUE(committed_under(kept, "cookies.sqlite", "earlier"))
                << "the engine stored no cookie";
        }
        // The earlier layout: the store's files in the device's folder.
        for (const auto& entry : fs::directory_iterator(kept)) {
            fs::rename(entry.path(), folder / entry.path().filename());
        }
        fs::remove(kept);
        std::string pins;
        if (c.first_recorded) {
            pins += fmt::format("{} {}\n", origin_of(site), first_pin);
        }
        if (c.other_recorded) {
            pins += fmt::format("{} {}\n", origin_of(beside), other_pin);
        }
        std::ofstream(folder / web_view::store::pins_name) << pins;

        Desktop d;
        ASSERT_TRUE(d.ready());
        std::string left;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.size() != 64 || !entry.is_directory()) {
                left += name + " ";
            }
        }
        EXPECT_EQ(left, "") << "the earlier layout stayed";
        visit(d, site, first_pin, "again", c.first_finds);
        visit(d, beside, other_pin, "beside", "none");
    }
}

// The program ends by its window's close while pinned tabs' connections
// are being relayed, their pages asking the site one request after
// another, one tab in the window and two popped out (the main window's
// close leaves their windows): every time by itself with exit status 0,
// and nothing on its standard error of a crash or an abort. A relay still
// inside OpenSSL during the process's clean-up at exit crashed it.
TEST(DesktopTabs, EndsCleanlyWhilePinnedTabsConnectionsAreRelayed) {
    constexpr int rounds = 48;
    const auto pinned = pelko_test::self_signed();
    const std::string pin = pelko_test::digest_of(pinned.cert.get());
    Site site(&pinned, busy_page);
    site.idle_for(3600);
    const std::string url = fmt::format("https://127.0.0.1:{}/", site.port());
    const std::string errors =
        (fs::temp_directory_path() / ("pelko-desktop-exit-" + std::to_string(::getpid()))).string();
    const auto until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return done();
    };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        Desktop d({}, errors);
        ASSERT_TRUE(d.ready());
        const int busy = site.requests_to("/busy/");
        for (const char* tab : {"inside", "out1", "out2"}) {
            ASSERT_EQ(d.invoke("web_view_open", opening(tab, url, "'" + pin + "'")),
                      R"({"ok":null})");
        }
        for (const char* tab : {"out1", "out2"}) {
            ASSERT_EQ(d.invoke("web_view_pop_out", std::string("{tabId: '") + tab + "'}"),
                      R"({"ok":null})");
        }
        ASSERT_TRUE(until([&] { return site.requests_to("/busy/") >= busy + 60; }))
            << d.events("inside") << d.events("out1") << d.events("out2");
        ASSERT_TRUE(d.close_window("main"));
        const auto status = d.ended();
        ASSERT_TRUE(status) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 0);
        std::ifstream in(errors);
        const std::string said((std::istreambuf_iterator<char>(in)), {});
        for (const char* sign : {"Sanitizer", "terminate called", "Aborted",
                                 "free(): ", "corrupted", "Assertion", "double free"}) {
            EXPECT_EQ(said.find(sign), std::string::npos) << sign << " in:\n" << said;
        }
        if (HasFailure()) {
            break;
        }
    }
    std::error_code ec;
    fs::remove(errors, ec);
}

// Whether the overlay holds a view of that name.
bool holds_view(GtkWidget* overlay, const std::string& name) {
    bool found = false;
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* c = children; c != nullptr; c = c->next) {
        found = found || name == gtk_widget_get_name(GTK_WIDGET(c->data));
    }
    g_list_free(children);
    return found;
}

// Waits for `done` without turning the GTK loop.
template <class Done>
bool wait_for(Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    return done();
}

// Turns the GTK loop one dispatch at a time until `done` holds.
template <class Done>
bool step_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A tick keeps an iteration from blocking past the deadline.
    const guint tick = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return done();
}

// The command's answer, to come, called as the main view.
std::future<std::string> started(commands::Router& router, std::string name, std::string args) {
    auto reply = std::make_shared<std::promise<std::string>>();
    auto replied = reply->get_future();
    EXPECT_TRUE(router.handle(std::move(name), args, "main", [reply](commands::Outcome o) {
        reply->set_value(commands::envelope(o));
        g_main_context_wakeup(nullptr);
    }));
    return replied;
}

// The tab commands in this process, on a window of the test's own whose GTK
// loop the test turns.
struct TabsHere {
    TabsHere() {
        gtk_container_add(GTK_CONTAINER(window), overlay);
        gtk_widget_show_all(window);
        web_view::add_commands(router);
        web_view::attach(window, GTK_OVERLAY(overlay), data, [](std::string_view, json::Value) {});
    }
    ~TabsHere() {
        gtk_widget_destroy(window);
        std::error_code ec;
        fs::remove_all(data, ec);
    }
    TabsHere(const TabsHere&) = delete;
    TabsHere& operator=(const TabsHere&) = delete;

    // The command's answer, to come.
    std::future<std::string> start(std::string name, std::string args) {
        return started(router, std::move(name), std::move(args));
    }
    // The answer, the GTK loop turned until it came.
    static std::string answer(std::future<std::string>& f) {
        EXPECT_TRUE(step_until([&] { return f.wait_for(0s) == std::future_status::ready; }));
        return f.wait_for(0s) == std::future_status::ready ? f.get() : std::string("(none)");
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* overlay = gtk_overlay_new();
    fs::path data =
        fs::temp_directory_path() / ("pelko-desktop-tab-views-" + std::to_string(::getpid()));
    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
    States states;
    commands::Router router{commands::Context{&rt, &states, {}}};
};

// A close that comes while the opening's view is being built: once the tab
// is registered, and once its view is in the window but not yet told to
// load. The opening then answers unknown_tab and no view stays behind; the
// id opens again.
TEST(DesktopTabs, AClosedTabsOpeningLeavesNoViewBehind) {
    if (!gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display";
    }
    TabsHere here;
    GtkWidget* overlay = here.overlay;
    const auto start = [&](std::string name, std::string args) {
        return here.start(std::move(name), std::move(args));
    };
    const auto answer = [](std::future<std::string>& f) { return TabsHere::answer(f); };
    Site plain;
    const std::string open_t =
        R"({"tabId":"t","deviceId":")" + device +
        fmt::format(R"(","url":"http://127.0.0.1:{}/","pin":null,)", plain.port()) +
        R"("bounds":{"x":10,"y":60,"width":600,"height":400}})";
    const std::string close_t = R"({"tabId":"t"})";

    struct Case {
        const char* when;
        bool view_built;
    };
    for (const Case& c : {Case{"once registered", false}, Case{"once its view is built", true}}) {
        SCOPED_TRACE(c.when);
        auto opened = start("web_view_open", open_t);
        ASSERT_TRUE(step_until([&] {
            return c.view_built ? holds_view(overlay, "web-t") : web_view::registered("t");
        }));
        auto closed = start("web_view_close", close_t);
        ASSERT_TRUE(wait_for([] { return !web_view::registered("t"); }));
        EXPECT_EQ(answer(closed), R"({"ok":null})");
        EXPECT_EQ(answer(opened), R"({"err":{"code":"unknown_tab"}})");
        EXPECT_FALSE(holds_view(overlay, "web-t"));

        auto again = start("web_view_open", open_t);
        EXPECT_EQ(answer(again), R"({"ok":null})");
        EXPECT_TRUE(holds_view(overlay, "web-t"));
        auto ended = start("web_view_close", close_t);
        EXPECT_EQ(answer(ended), R"({"ok":null})");
        EXPECT_FALSE(holds_view(overlay, "web-t"));
    }
}

// A tab closed while the GTK loop is held, its view still there: its
// session at the gate has ended with its registration, so the connection
// its page keeps busy to its pinned site ends then, not once the view is
// gone; a connection the session opened in between would have found no
// tab to judge it.
TEST(DesktopTabs, AClosedTabsSessionEndsWithItsRegistration) {
    if (!gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display";
    }
    TabsHere here;
    const auto pinned = pelko_test::self_signed();
    Site site(&pinned, busy_page);
    site.idle_for(3600);
    const std::string open_p = R"({"tabId":"p","deviceId":")" + device +
                               fmt::format(R"(","url":"https://127.0.0.1:{}/","pin":"{}",)",
                                           site.port(), pelko_test::digest_of(pinned.cert.get())) +
                               R"("bounds":{"x":10,"y":60,"width":600,"height":400}})";
    auto opened = here.start("web_view_open", open_p);
    EXPECT_EQ(TabsHere::answer(opened), R"({"ok":null})");
    ASSERT_TRUE(step_until(
        [&] { return site.requests_to("/busy/") >= 20 && site.open_connections() >= 1; }));

    auto closed = here.start("web_view_close", R"({"tabId":"p"})");
    ASSERT_TRUE(wait_for([] { return !web_view::registered("p"); }));
    EXPECT_TRUE(holds_view(here.overlay, "web-p"));
    EXPECT_TRUE(wait_for([&] { return site.open_connections() == 0; }))
        << "the closed tab's connection lives on with its view";
    EXPECT_EQ(TabsHere::answer(closed), R"({"ok":null})");
    EXPECT_FALSE(holds_view(here.overlay, "web-p"));
}

// The app's main window closing as its title bar's button would, a tab
// lying over its view, and what comes then; 0 when nothing reached the
// view once it was gone. What the tabs send goes nowhere here, so that no
// call to the main view is under way as it closes. An event another thread
// queued just before the close runs in the same turn of the loop after it,
// one the tab's view sends as it ends, and, once the main view is freed,
// one from another thread and one on the loop's own: none reaches the
// view. A tab opened then answers that there is no window.
int close_the_main_window_while_sending() {
    const fs::path data =
        fs::temp_directory_path() / ("pelko-desktop-main-closed-" + std::to_string(::getpid()));
    runtime::Runtime rt{runtime::RuntimeOptions{.workers = 2}};
    States states;
    commands::Router router{commands::Context{&rt, &states, {}}};
    web_view::add_commands(router);
    const app::Window w = app::open_main(router);
    web_view::attach(w.window, w.overlay, data, [](std::string_view, json::Value) {});
    Site plain;
    const auto open = [&](const std::string& id) {
        return R"({"tabId":")" + id + R"(","deviceId":")" + device +
               fmt::format(R"(","url":"http://127.0.0.1:{}/","pin":null,)", plain.port()) +
               R"("bounds":{"x":10,"y":60,"width":600,"height":400}})";
    };
    // The main page's own load ends every tab when it commits.
    if (!step_until([&] { return !webkit_web_view_is_loading(w.view); })) {
        std::fprintf(stderr, "the main page did not load\n");
        return 2;
    }
    auto opened = started(router, "web_view_open", open("t"));
    if (TabsHere::answer(opened) != R"({"ok":null})") {
        std::fprintf(stderr, "the tab did not open\n");
        return 2;
    }

    struct Seen {
        commands::Router* router;
        bool main_freed = false;
        bool tab_ended = false;
        int turns = 0;  // of the loop, each once what was queued before it has run
    } seen{&router};
    const auto send = [&router](std::string_view kind) {
        router.context().emit(web_view::event_name, web_view::failed("t", kind));
    };
    const auto queued_ran = [&seen] {
        const int before = seen.turns;
        g_idle_add(
            [](gpointer p) -> gboolean {
                ++static_cast<Seen*>(p)->turns;
                return G_SOURCE_REMOVE;
            },
            &seen);
        return step_until([&] { return seen.turns > before; });
    };
    g_object_set_data_full(G_OBJECT(w.view), "pelko-test-freed", &seen,
                           [](gpointer p) { static_cast<Seen*>(p)->main_freed = true; });
    GList* children = gtk_container_get_children(GTK_CONTAINER(w.overlay));
    for (GList* c = children; c != nullptr; c = c->next) {
        if (std::string_view(gtk_widget_get_name(GTK_WIDGET(c->data))) == "web-t") {
            g_signal_connect(c->data, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                                 auto* s = static_cast<Seen*>(p);
                                 s->tab_ended = true;
                                 s->router->context().emit(web_view::event_name,
                                                           web_view::failed("t", "ending"));
                             }),
                             &seen);
        }
    }
    g_list_free(children);

    // A call on a freed view ends the process here: what it frees is
    // overwritten, and WebKit's own check of the view warns.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    g_idle_add(
        [](gpointer window) -> gboolean {
            gtk_widget_destroy(static_cast<GtkWidget*>(window));
            return G_SOURCE_REMOVE;
        },
        w.window);
    std::thread([&] { send("queued"); }).join();
    gtk_main();
    if (!queued_ran() || !seen.tab_ended || !step_until([&] { return seen.main_freed; })) {
        std::fprintf(stderr, "the main view or its tab outlived the window\n");
        return 2;
    }
    std::thread([&] { send("from_a_thread"); }).join();
    g_main_context_acquire(nullptr);
    send("on_the_loop");
    g_main_context_release(nullptr);
    if (!queued_ran()) {
        std::fprintf(stderr, "the loop did not turn\n");
        return 2;
    }

    auto late = started(router, "web_view_open", open("u"));
    const std::string answer = TabsHere::answer(late);
    if (answer != R"({"err":{"code":"window"}})" || web_view::registered("u")) {
        std::fprintf(stderr, "a tab opened after the close answered %s\n", answer.c_str());
        return 3;
    }
    web_view::end_all();
    std::error_code ec;
    fs::remove_all(data, ec);
    return 0;
}

TEST(DesktopTabs, WhatComesAsTheMainWindowClosesFindsNoFreedView) {
    if (!gtk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display";
    }
    // In a process of its own that overwrites what it frees.
    ::setenv("MALLOC_PERTURB_", "165", 1);
    ::setenv("G_SLICE", "always-malloc", 1);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(close_the_main_window_while_sending()), testing::ExitedWithCode(0), "");
    ::unsetenv("MALLOC_PERTURB_");
    ::unsetenv("G_SLICE");
}

// The keep-awake tray through a StatusNotifierWatcher stand-in (run by
// test/session/with-watcher): the panel's click on an entry reaches the
// page as a "stay-awake" event.
TEST(DesktopTray, APanelsClickOnAnEntryReachesThePage) {
    const char* record = std::getenv("PELKO_WATCHER_RECORD");
    const char* standin = std::getenv("PELKO_WATCHER_STANDIN");
    if (record == nullptr || standin == nullptr) {
        GTEST_SKIP() << "runs with the watcher stand-in";
    }
    const fs::path config =
        fs::temp_directory_path() / ("pelko-desktop-tray-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus", 1);
    Desktop d;
    ASSERT_GT(d.pid_, 0);
    ASSERT_TRUE(d.connect());
    ASSERT_TRUE(d.until("document.readyState === 'complete' && window.__PELKO_DESKTOP__"));
    d.script(
        "window.__awake = []; await window.__PELKO_DESKTOP__.listen('stay-awake', (e) => "
        "window.__awake.push(e.payload)); return null;");
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto registered = [&] {
        std::ifstream in(record);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("item ") != std::string::npos;
    };
    while (!registered() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(registered()) << "the tray's item never registered";
    pelko_desktop::os_program::Run click{"/usr/bin/python3",
                                         {standin, "click", record, "Keep awake"},
                                         std::chrono::milliseconds(30000)};
    EXPECT_TRUE(pelko_desktop::os_program::run(click));
    EXPECT_TRUE(d.until("window.__awake.some((p) => p.level === 'awake')"))
        << json::write(d.script("return window.__awake;"));
    std::error_code ec;
    fs::remove_all(config, ec);
}

}  // namespace
