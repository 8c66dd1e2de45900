// The tab views on GTK and WebKitGTK, the web_view_* commands and
// web_certificate_read. Views and windows are touched on the GTK thread
// only; the commands hand their work there and wait for it.

#include "commands.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app.hpp"
#include "languages.hpp"
#include "process_log.hpp"
#include "runtime/blocking.hpp"
#include "system_open.hpp"
#include "web_view/acts.hpp"
#include "web_view/certificate.hpp"
#include "web_view/gate.hpp"
#include "web_view/store.hpp"
#include "web_view/tabs.hpp"
#include "web_view/web_view.hpp"

namespace pelko_desktop::web_view {
namespace asio = boost::asio;
using commands::Call;
using commands::Context;
using commands::Outcome;

namespace {

constexpr std::string_view target = "pelko_desktop::web_view::commands";
constexpr std::string_view main_label = "main";
constexpr auto gtk_limit = std::chrono::seconds(10);
constexpr int pop_width = 1200, pop_height = 800;
constexpr const char* display_name = "Pelko";

Tabs registry;

// What the GTK thread alone touches.
struct Shell {
    GtkWidget* window = nullptr;
    GtkOverlay* overlay = nullptr;
    std::filesystem::path data;
    Emit emit;
    std::map<std::string, WebKitWebView*> views;        // by label
    std::map<std::string, GtkWidget*> pop_windows;      // by label
    std::map<std::string, WebKitWebContext*> contexts;  // by session, while its view lives
    // The session that holds the stored site data of each origin of each
    // device, by device and origin.
    std::map<std::pair<std::string, std::string>, std::string> stores;
    // Devices gone from the hub whose stored site data a tab still holds:
    // removed once that tab's view is gone.
    std::set<std::string> forgotten;
};
Shell shell;

std::string view_label(std::string_view id) {
    return fmt::format("web-{}", id);
}
std::string pop_label(std::string_view id) {
    return fmt::format("pop-{}", id);
}

void send(const json::Value& event) {
    if (!shell.emit) {
        process_log::warn("pelko_desktop::web_view::event", "a web-view event was not delivered");
        return;
    }
    shell.emit(event_name, event);
}

Outcome reported(std::expected<json::Value, Error> result) {
    if (!result) {
        process_log::warn(target,
                          fmt::format("a web view command was refused: {}", code(result.error())));
        json::Object o;
        o.insert("code", std::string(code(result.error())));
        return {Outcome::Kind::CommandError, json::Value(std::move(o)), {}};
    }
    return Outcome::of(std::move(*result));
}

template <class T>
using GtkJob = std::shared_ptr<std::function<std::expected<T, Error>()>>;

template <class T>
asio::awaitable<std::expected<T, Error>> run_on_gtk(GtkJob<T> fn) {
    auto job = [fn]() -> std::expected<T, Error> {
        auto promise = std::make_shared<std::promise<std::expected<T, Error>>>();
        auto future = promise->get_future();
        app::on_gtk_thread([promise, fn] { promise->set_value((*fn)()); });
        if (future.wait_for(gtk_limit) != std::future_status::ready) {
            return std::unexpected(Error::Native);
        }
        return future.get();
    };
    try {
        auto result = co_await runtime::blocking(std::move(job));
        co_return result;
    } catch (...) {
        co_return std::unexpected(Error::Native);
    }
}

// Runs fn on the GTK thread and gives its result; "native" when it does not
// answer in time. Not a coroutine itself: the closure goes behind a pointer
// before a coroutine frame sees it (GCC 12 may copy a closure bitwise).
template <class T, class Fn>
asio::awaitable<std::expected<T, Error>> on_gtk(Fn fn) {
    return run_on_gtk<T>(std::make_shared<std::function<std::expected<T, Error>()>>(std::move(fn)));
}

void place(GtkWidget* view, const Bounds& b) {
    gtk_widget_set_halign(view, GTK_ALIGN_START);
    gtk_widget_set_valign(view, GTK_ALIGN_START);
    gtk_widget_set_margin_start(view, static_cast<int>(b.x));
    gtk_widget_set_margin_top(view, static_cast<int>(b.y));
    gtk_widget_set_size_request(view, static_cast<int>(b.width), static_cast<int>(b.height));
}

// The network session of one opening of a tab: the tab's connections, and
// what the gate judged on them, are its own, never another tab's.
std::string session_of(std::string_view device, std::string_view tab_id, Generation g) {
    return fmt::format("{}/{}/{}", device, tab_id, g);
}

// The session's tab id and generation; nothing for a text no opening made.
std::optional<std::pair<std::string, Generation>> tab_of(std::string_view session) {
    const auto first = session.find('/');
    const auto last = session.rfind('/');
    if (first == std::string_view::npos || first == last) {
        return std::nullopt;
    }
    Generation g = 0;
    const auto digits = session.substr(last + 1);
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), g);
    if (fault != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return std::pair{std::string(session.substr(first + 1, last - first - 1)), g};
}

// The origin a tab's stored site data is kept for, and the pin it is made
// under ("-" for none, as for every plain tab).
std::optional<std::pair<std::string, std::string>> bound_pin(const Tab& tab) {
    const auto origin = url::origin(tab.address.url());
    if (!origin) {
        return std::nullopt;
    }
    return std::pair{url::serialize(*origin),
                     tab.embedding.kind == Embedding::Kind::Secure && tab.embedding.pin
                         ? tab.embedding.pin->fingerprint.text()
                         : std::string("-")};
}

// The folder of the tab's origin in its device's folder for the tab's
// stored site data: owner-only, and emptied first unless its data was made
// under the tab's pin, so that no cookie of the server another pin named
// goes to the one this pin names. The device's other origins keep their
// own. Nothing when the data stays in memory.
std::optional<std::filesystem::path> store_for(const std::string& device,
                                               const std::pair<std::string, std::string>& pin) {
    const std::filesystem::path web = shell.data / "web";
    auto folder = store::prepare(web, device, pin.first);
    if (!folder) {
        return std::nullopt;
    }
    if (store::pinned_otherwise(*folder, pin.first, pin.second)) {
        if (!store::clear(web, device, pin.first) ||
            !(folder = store::prepare(web, device, pin.first))) {
            return std::nullopt;
        }
    }
    if (!store::record(*folder, pin.first, pin.second)) {
        // Unrecorded, a later pin could not tell: nothing of it is kept.
        process_log::warn(target, "a device's site data stays in memory: its pin was not recorded");
        return std::nullopt;
    }
    return folder;
}

// A context of its own for each tab: the engine keeps connections alive and
// reuses them across the views of one network session, so tabs sharing one
// would share every connection a pin admitted. The stored site data of each
// origin of a device (in its own folder, apart from the device's other
// origins and from other devices') goes to one session at a time, since two
// sessions may not share a store; a tab opened beside another of its
// origin, or of a device gone from the hub, keeps its site data in memory,
// for its own life.
WebKitWebContext* context_for(const std::string& device, const std::string& session,
                              const Tab& tab) {
    WebKitWebsiteDataManager* manager = nullptr;
    const auto pin = bound_pin(tab);
    std::optional<std::filesystem::path> folder;
    if (pin && !shell.stores.contains({device, pin->first}) && !shell.forgotten.contains(device)) {
        folder = store_for(device, *pin);
    }
    if (folder) {
        const std::string base = folder->string();
        const std::string cache = (*folder / "cache").string();
        manager = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                  "base-cache-directory", cache.c_str(), nullptr);
        // The engine keeps a context's cookies in memory unless told where
        // to keep them.
        const std::string cookies = (*folder / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        shell.stores.emplace(std::pair{device, pin->first}, session);
    } else {
        manager = webkit_website_data_manager_new_ephemeral();
    }
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // The gate is the context's only way out.
    if (auto proxy = gate::proxy_for(session)) {
        WebKitNetworkProxySettings* settings =
            webkit_network_proxy_settings_new(proxy->c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    languages::offer(context);
    shell.contexts.emplace(session, context);
    return context;
}

// The session's view is gone: the gate lets none of its connections on, and
// the store it held is free for the next tab of its origin. A device gone
// from the hub loses its folder once no tab holds a store of it.
void end_session(const std::string& device, const std::string& session) {
    gate::end(session);
    shell.contexts.erase(session);
    for (auto it = shell.stores.begin(); it != shell.stores.end(); ++it) {
        if (it->first.first == device && it->second == session) {
            shell.stores.erase(it);
            break;
        }
    }
    const auto held = shell.stores.lower_bound({device, std::string()});
    const bool in_use = held != shell.stores.end() && held->first.first == device;
    if (!in_use && shell.forgotten.erase(device) > 0) {
        store::remove(shell.data / "web", device);
    }
}

// Ends that opening's registration, its gate session first: a connection
// the session opened in between would find no tab to judge it and go on
// under the system's trust alone. The tab, or nothing when that opening no
// longer held it.
std::optional<Tab> unregister(const std::string& id, Generation g) {
    const auto tab = registry.held(id, g);
    if (!tab) {
        return std::nullopt;
    }
    gate::end(session_of(tab->device, id, g));
    return registry.release(id, g);
}

// Ends whichever opening of the id is registered.
std::optional<Tab> unregister(const std::string& id) {
    for (;;) {
        const auto held = registry.find(id);
        if (!held) {
            return std::nullopt;
        }
        if (auto tab = unregister(id, held->first)) {
            return tab;
        }
        // Closed and opened again meanwhile: the new opening is the one to end.
    }
}

// Tells the context to accept the certificate (DER) for the host (GTK
// thread); false when it could not be read.
bool allow_on(WebKitWebContext* context, const std::string& der, const std::string& host) {
    g_autofree gchar* base64 =
        g_base64_encode(reinterpret_cast<const guchar*>(der.data()), der.size());
    const std::string pem =
        fmt::format("-----BEGIN CERTIFICATE-----\n{}\n-----END CERTIFICATE-----\n", base64);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
    if (certificate == nullptr) {
        if (error != nullptr) {
            g_error_free(error);
        }
        return false;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
    g_object_unref(certificate);
    return true;
}

// The gate serves a secure tab's origin under its own certificate: the
// context accepts it for the origin's host before anything loads, so that
// the first connection does not race the gate's own word to the engine. An
// IPv6 host is named with and without its brackets.
void accept_gate_for(WebKitWebContext* context, const std::string& session, const Tab& tab) {
    if (!tab.embedding.origin) {
        return;
    }
    const auto der = gate::certificate_for(session);
    if (!der) {
        return;
    }
    const Host& host = tab.embedding.origin->host;
    if (host.kind == Host::Kind::Name) {
        allow_on(context, *der, host.name);
        return;
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(host.family, host.ip.data(), text, sizeof text) == nullptr) {
        return;
    }
    allow_on(context, *der, text);
    if (host.family == AF_INET6) {
        allow_on(context, *der, fmt::format("[{}]", text));
    }
}

struct ViewData {
    std::string tab_id;
    Generation generation;  // of the opening that built the view
    std::string device;
    std::string session;  // the view's network session
    bool failed = false;  // the current load failed (GTK thread only)
    acts::Acts acts;      // what the user started in the view (GTK thread only)
    // A load of an address the shell asked for has not begun yet, and the
    // pinned load that waits for it to begin (GTK thread only).
    bool requested = false;
    std::optional<std::string> deferred;
};

// Loads the address in the view for the user.
void load_for_user(WebKitWebView* view, ViewData& d, const std::string& address) {
    d.acts.started(acts::Started::Load, address);
    d.requested = true;
    d.deferred.reset();
    webkit_web_view_load_uri(view, address.c_str());
}

// The deferred pinned load starts once the signal that let it go has
// returned, while the view is still the one it waited in.
void start_deferred(const ViewData& d) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            const auto* held = static_cast<std::pair<std::string, Generation>*>(p);
            auto it = shell.views.find(view_label(held->first));
            if (it == shell.views.end()) {
                return G_SOURCE_REMOVE;
            }
            auto* data =
                static_cast<ViewData*>(g_object_get_data(G_OBJECT(it->second), "pelko-tab"));
            if (data != nullptr && data->generation == held->second && data->deferred &&
                !data->requested) {
                const std::string address = std::move(*data->deferred);
                load_for_user(it->second, *data, address);
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<std::string, Generation>{d.tab_id, d.generation},
        [](gpointer p) { delete static_cast<std::pair<std::string, Generation>*>(p); });
}

acts::Navigation::Type type_of(WebKitNavigationType type) {
    using Type = acts::Navigation::Type;
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
            return Type::Link;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
            return Type::Form;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
            return Type::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD:
            return Type::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
            return Type::Resubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER:
            break;
    }
    return acts::Navigation::Type::Other;
}

// Where a page's navigation (or, with `new_window`, its new window) goes:
// true when it loads in the tab as it is; otherwise it is dropped, or sent
// elsewhere. A page of another origin never loads in a tab: the tab's
// context holds its own origin's cookies and stored site data, which would
// go to that page's server (cookies know no port or scheme), and the page
// could set its own for the tab's origin. What the user started there (a
// click, the tab's opening or a reload redirected there) opens in the
// system browser, which shares nothing with the tab, once for each act;
// what a page does by itself goes nowhere. A new window of the tab's own
// origin never opens: the tab itself goes there.
bool route(ViewData& d, WebKitWebView* view, WebKitNavigationAction* action, bool new_window) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    auto parsed =
        uri != nullptr ? url::parse(uri) : url::Result<url::Url>(std::unexpected(url::Error{}));
    const auto tab = registry.held(d.tab_id, d.generation);
    if (!tab || !parsed) {
        return false;
    }
    const char* shown = webkit_web_view_get_uri(view);
    acts::Navigation n;
    n.type = type_of(webkit_navigation_action_get_navigation_type(action));
    n.gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    n.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    n.new_window = new_window;
    n.loadable = may_load(*parsed, pinning());
    n.own = own_origin(tab->address, *parsed);
    n.main_frame = shown != nullptr && std::string_view(shown) == uri;
    n.target = parsed->href();
    switch (d.acts.decide(n)) {
        case acts::Verdict::Load:
            return true;
        case acts::Verdict::Drop:
            return false;
        case acts::Verdict::Browser:
            system_open::open_in_browser_later(n.target);
            return false;
        case acts::Verdict::BrowserEndsLoad:
            system_open::open_in_browser_later(n.target);
            // The tab's page load ends here, and no page of it loads.
            send(failed(d.tab_id, went_to_browser));
            return false;
        case acts::Verdict::Follow:
            break;
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* held = static_cast<std::pair<std::string, std::string>*>(p);
            auto it = shell.views.find(held->first);
            if (it != shell.views.end()) {
                webkit_web_view_load_uri(it->second, held->second.c_str());
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<std::string, std::string>{view_label(d.tab_id), n.target},
        [](gpointer p) { delete static_cast<std::pair<std::string, std::string>*>(p); });
    return false;
}

// A link's new window (one with a target) comes as a decision.
gboolean on_decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (route(*static_cast<ViewData*>(data), view, action,
              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The user's click, or a key that follows a link or presses a button: the
// input that a page's navigation may be owed to.
gboolean on_press(GtkWidget*, GdkEvent* event, gpointer data) {
    if (event->type == GDK_KEY_PRESS) {
        switch (event->key.keyval) {
            case GDK_KEY_Return:
            case GDK_KEY_KP_Enter:
            case GDK_KEY_ISO_Enter:
            case GDK_KEY_space:
            case GDK_KEY_KP_Space:
                break;
            default:
                return FALSE;
        }
    }
    static_cast<ViewData*>(data)->acts.input();
    return FALSE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* d = static_cast<ViewData*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        d->failed = false;
        d->requested = false;
        if (d->deferred) {
            start_deferred(*d);
        }
        const char* started = webkit_web_view_get_uri(view);
        auto address = started != nullptr ? url::parse(started)
                                          : url::Result<url::Url>(std::unexpected(url::Error{}));
        d->acts.load_started(address ? address->href() : std::string());
    } else if (event != WEBKIT_LOAD_REDIRECTED) {
        d->acts.load_settled();
    }
    // A load that failed (refused by the gate, say) also finishes, and is
    // no loaded page.
    if ((event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) ||
        (event == WEBKIT_LOAD_FINISHED && d->failed)) {
        return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr) {
        return;
    }
    if (auto e = page(d->tab_id, event == WEBKIT_LOAD_FINISHED, uri)) {
        send(*e);
    }
}

// A failed load leaves the view as it was: the engine's own error page
// would load under the failed address and read as that page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    auto* d = static_cast<ViewData*>(data);
    d->failed = true;
    d->acts.load_settled();
    if (d->deferred) {
        d->requested = false;
        start_deferred(*d);
    }
    return TRUE;
}

// A script's new window (window.open) comes as a request for a new view:
// never one, but the same way as a link's.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    route(*static_cast<ViewData*>(data), view, action, true);
    return nullptr;
}

// The view's data, where the shell starts a load for the user.
ViewData* data_of(WebKitWebView* view) {
    return static_cast<ViewData*>(g_object_get_data(G_OBJECT(view), "pelko-tab"));
}

// The view ends: its label is free again.
void on_view_destroy(GtkWidget* view, gpointer data) {
    auto* d = static_cast<ViewData*>(data);
    auto it = shell.views.find(view_label(d->tab_id));
    if (it != shell.views.end() && GTK_WIDGET(it->second) == view) {
        shell.views.erase(it);
    }
    end_session(d->device, d->session);
}

// Closes the tab's view unless the opening that built it still holds the
// tab: a late step of an earlier opening, or a close, never ends the view
// of a newer opening of the same id. True when no view is left.
bool close_unheld_view(const std::string& id) {
    auto it = shell.views.find(view_label(id));
    if (it == shell.views.end()) {
        return true;
    }
    const auto* data =
        static_cast<const ViewData*>(g_object_get_data(G_OBJECT(it->second), "pelko-tab"));
    if (data != nullptr && registry.holds(id, data->generation)) {
        return false;
    }
    GtkWidget* view = GTK_WIDGET(it->second);
    GtkWidget* top = gtk_widget_get_toplevel(view);
    // A popped-out view ends with its window.
    gtk_widget_destroy(top != view && top != shell.window && GTK_IS_WINDOW(top) ? top : view);
    return true;
}

std::expected<std::monostate, Error> build_view(const ValidOpening& opening, Generation g) {
    if (shell.window == nullptr || shell.overlay == nullptr) {
        return std::unexpected(Error::Window);
    }
    const std::string label = view_label(opening.tab_id);
    // A view an ended opening has not closed yet gives way.
    if (!close_unheld_view(opening.tab_id)) {
        return std::unexpected(Error::Native);
    }
    const std::string device = uuid_text(opening.device);
    const std::string session = session_of(device, opening.tab_id, g);
    WebKitWebContext* context = context_for(device, session, opening.tab);
    accept_gate_for(context, session, opening.tab);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    if (view == nullptr) {
        g_object_unref(context);
        end_session(device, session);
        return std::unexpected(Error::Native);
    }
    // The context lives as long as its one view.
    g_object_set_data_full(G_OBJECT(view), "pelko-context", context, g_object_unref);
    gtk_widget_set_name(GTK_WIDGET(view), label.c_str());
    auto* data = new ViewData{opening.tab_id, g, device, session};
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), data);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), data);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data);
    g_signal_connect(view, "create", G_CALLBACK(on_create), data);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), data);
    g_signal_connect(view, "key-press-event", G_CALLBACK(on_press), data);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), data);
    g_object_set_data_full(G_OBJECT(view), "pelko-tab", data,
                           [](gpointer p) { delete static_cast<ViewData*>(p); });
    place(GTK_WIDGET(view), opening.bounds);
    gtk_overlay_add_overlay(shell.overlay, GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // A new view shows an empty page (about:blank) without loading one: a
    // load of it still running would swallow the start of the tab's own.
    shell.views.emplace(label, view);
    return std::monostate{};
}

asio::awaitable<Outcome> open_command(Context&, Call call) {
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto opening = read_opening(call.args);
    if (!opening) {
        co_return reported(std::unexpected(Error::Arguments));
    }
    auto valid = check(*opening, pinning());
    if (!valid) {
        co_return reported(std::unexpected(valid.error()));
    }
    auto gtk_work_1 = on_gtk<bool>([] { return shell.window != nullptr; });
    auto window = co_await std::move(gtk_work_1);
    if (!window || !*window) {
        co_return reported(std::unexpected(Error::Window));
    }
    auto generation = registry.reserve(valid->tab_id, valid->tab);
    if (!generation) {
        co_return reported(std::unexpected(generation.error()));
    }
    const std::string id = valid->tab_id;
    const Generation g = *generation;
    auto gtk_work_2 =
        on_gtk<std::monostate>([opening = *valid, g] { return build_view(opening, g); });
    auto built = co_await std::move(gtk_work_2);
    if (!built) {
        unregister(id, g);
        co_return reported(std::unexpected(Error::Native));
    }
    // The view shows about:blank until here; the address loads only while
    // the tab is still this opening's.
    const std::string address = valid->tab.address.serialization();
    auto gtk_work_3 =
        on_gtk<std::monostate>([id, g, address]() -> std::expected<std::monostate, Error> {
            auto it = shell.views.find(view_label(id));
            if (!registry.holds(id, g)) {
                close_unheld_view(id);
                return std::unexpected(Error::UnknownTab);
            }
            if (it == shell.views.end()) {
                return std::unexpected(Error::Native);
            }
            if (auto* data = data_of(it->second)) {
                load_for_user(it->second, *data, address);
            } else {
                webkit_web_view_load_uri(it->second, address.c_str());
            }
            return std::monostate{};
        });
    auto navigated = co_await std::move(gtk_work_3);
    if (!navigated) {
        unregister(id, g);
        auto gtk_work_4 = on_gtk<std::monostate>([id] {
            close_unheld_view(id);
            return std::expected<std::monostate, Error>(std::monostate{});
        });
        co_await std::move(gtk_work_4);
        co_return reported(std::unexpected(navigated.error()));
    }
    co_return reported(json::Value(nullptr));
}

// The tab id checked and its view found.
asio::awaitable<std::expected<std::string, Error>> open_view(const Call& call) {
    std::string id;
    const json::Value* v = call.args.find("tabId");
    if (v != nullptr && v->if_string() != nullptr) {
        id = *v->if_string();
    }
    if (!valid_tab_id(id)) {
        co_return std::unexpected(Error::TabId);
    }
    auto gtk_work_5 =
        on_gtk<bool>([label = view_label(id)] { return shell.views.contains(label); });
    auto found = co_await std::move(gtk_work_5);
    if (!found) {
        co_return std::unexpected(found.error());
    }
    if (!*found) {
        co_return std::unexpected(Error::UnknownTab);
    }
    co_return id;
}

// The shell's argument check for the named arguments of a command.
std::optional<Outcome> want(const Call& call, std::string_view key, json::Kind kind) {
    const json::Value* v = call.args.find(key);
    if (v == nullptr) {
        return Outcome::shell(
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                        key, call.name, call.name, key));
    }
    if (v->kind() != kind && !(kind == json::Kind::Object && v->kind() == json::Kind::Array)) {
        const std::string_view expected = kind == json::Kind::String ? "a string"
                                          : kind == json::Kind::Bool ? "a boolean"
                                                                     : "an object";
        return Outcome::shell(fmt::format("invalid args `{}` for command `{}`: expected {}", key,
                                          call.name, expected));
    }
    return std::nullopt;
}

asio::awaitable<Outcome> place_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (auto bad = want(call, "bounds", json::Kind::Object)) {
        co_return std::move(*bad);
    }
    const auto bounds = read_bounds(*call.args.find("bounds"));
    if (!bounds) {
        co_return Outcome::shell(fmt::format(
            "invalid args `bounds` for command `{}`: expected x, y, width and height", call.name));
    }
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto id = co_await open_view(call);
    if (!id) {
        co_return reported(std::unexpected(id.error()));
    }
    if (!bounds_in_range(*bounds)) {
        co_return reported(std::unexpected(Error::Bounds));
    }
    auto tab = registry.get(*id);
    if (!tab) {
        co_return reported(std::unexpected(tab.error()));
    }
    if (tab->popped_out) {
        co_return reported(json::Value(nullptr));
    }
    auto gtk_work_6 = on_gtk<std::monostate>(
        [label = view_label(*id), b = *bounds]() -> std::expected<std::monostate, Error> {
            auto it = shell.views.find(label);
            if (it == shell.views.end()) {
                return std::unexpected(Error::Native);
            }
            place(GTK_WIDGET(it->second), b);
            return std::monostate{};
        });
    auto done = co_await std::move(gtk_work_6);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

asio::awaitable<Outcome> show_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (auto bad = want(call, "shown", json::Kind::Bool)) {
        co_return std::move(*bad);
    }
    const bool shown = *call.args.find("shown")->if_bool();
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto id = co_await open_view(call);
    if (!id) {
        co_return reported(std::unexpected(id.error()));
    }
    auto tab = registry.get(*id);
    if (!tab) {
        co_return reported(std::unexpected(tab.error()));
    }
    if (tab->popped_out) {
        co_return reported(json::Value(nullptr));
    }
    auto gtk_work_7 = on_gtk<std::monostate>(
        [label = view_label(*id), shown]() -> std::expected<std::monostate, Error> {
            auto it = shell.views.find(label);
            if (it == shell.views.end()) {
                return std::unexpected(Error::Native);
            }
            gtk_widget_set_visible(GTK_WIDGET(it->second), shown);
            return std::monostate{};
        });
    auto done = co_await std::move(gtk_work_7);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

asio::awaitable<Outcome> go_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (auto bad = want(call, "to", json::Kind::String)) {
        co_return std::move(*bad);
    }
    const std::string to = *call.args.find("to")->if_string();
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto id = co_await open_view(call);
    if (!id) {
        co_return reported(std::unexpected(id.error()));
    }
    if (to != "BACK" && to != "FORWARD" && to != "RELOAD") {
        co_return reported(std::unexpected(Error::Step));
    }
    auto gtk_work_8 = on_gtk<std::monostate>(
        [label = view_label(*id), to]() -> std::expected<std::monostate, Error> {
            auto it = shell.views.find(label);
            if (it == shell.views.end()) {
                return std::unexpected(Error::Native);
            }
            if (to == "RELOAD") {
                if (auto* data = data_of(it->second)) {
                    data->acts.started(acts::Started::Reload);
                }
                webkit_web_view_reload(it->second);
            } else {
                const char* script = to == "BACK" ? "history.back()" : "history.forward()";
                webkit_web_view_evaluate_javascript(it->second, script, -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
            }
            return std::monostate{};
        });
    auto done = co_await std::move(gtk_work_8);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

// Pins the tab's view and loads its opening address again (GTK thread): the
// connections the tab keeps alive were judged without the pin, and the
// device's stored site data is now made under it.
std::expected<std::monostate, Error> pin_view(const std::string& id, const Fingerprint& fingerprint,
                                              WebKitWebView* view) {
    auto* data = data_of(view);
    if (data == nullptr || !registry.holds(id, data->generation)) {
        return std::unexpected(Error::UnknownTab);
    }
    auto tab = registry.set_pin(id, fingerprint);
    if (!tab) {
        return std::unexpected(tab.error());
    }
    gate::close_tunnels(data->session, *tab->embedding.origin);
    if (const auto pin = bound_pin(*tab)) {
        const auto it = shell.stores.find({data->device, pin->first});
        const auto folder = it != shell.stores.end() && it->second == data->session
                                ? store::prepare(shell.data / "web", data->device, pin->first)
                                : std::nullopt;
        if (folder && !store::record(*folder, pin->first, pin->second)) {
            process_log::warn(target, "a device's pin was not recorded with its site data");
        }
    }
    const std::string address = tab->address.serialization();
    // A load asked for before that has not begun yet (the tab's opening,
    // pinned at once) and this one could go as one load that never comes
    // to an end: this one waits for that one to begin, and then ends it.
    if (data->requested) {
        data->deferred = address;
        return std::monostate{};
    }
    load_for_user(view, *data, address);
    return std::monostate{};
}

asio::awaitable<Outcome> pin_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (auto bad = want(call, "pin", json::Kind::String)) {
        co_return std::move(*bad);
    }
    const std::string text = *call.args.find("pin")->if_string();
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto id = co_await open_view(call);
    if (!id) {
        co_return reported(std::unexpected(id.error()));
    }
    const auto fingerprint = Fingerprint::from_str(text);
    if (!fingerprint) {
        co_return reported(std::unexpected(Error::Fingerprint));
    }
    const auto before = registry.get(*id);
    if (!before) {
        co_return reported(std::unexpected(before.error()));
    }
    if (before->embedding.kind == Embedding::Kind::Plain || !before->embedding.origin) {
        co_return reported(std::unexpected(Error::PinScheme));
    }
    const bool same = before->embedding.pin && before->embedding.pin->fingerprint == *fingerprint;
    auto gtk_work_9 = on_gtk<std::monostate>(
        [id = *id, fingerprint = *fingerprint, same]() -> std::expected<std::monostate, Error> {
            auto it = shell.views.find(view_label(id));
            if (it == shell.views.end()) {
                return std::unexpected(Error::Native);
            }
            if (same) {
                return pin_view(id, fingerprint, it->second);
            }
            // What the page's sites stored under the earlier pin goes before
            // the pin is the tab's: a connection the page opens meanwhile is
            // still judged under the earlier one.
            auto* pending = new std::pair<std::string, Fingerprint>{id, fingerprint};
            webkit_website_data_manager_clear(
                webkit_web_view_get_website_data_manager(it->second), WEBKIT_WEBSITE_DATA_ALL, 0,
                nullptr,
                [](GObject* manager, GAsyncResult* result, gpointer p) {
                    std::unique_ptr<std::pair<std::string, Fingerprint>> held(
                        static_cast<std::pair<std::string, Fingerprint>*>(p));
                    GError* error = nullptr;
                    if (!webkit_website_data_manager_clear_finish(
                            WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
                        // Nothing of it may go to the newly pinned site.
                        process_log::warn(target, "a tab's site data was not cleared at its pin");
                        g_clear_error(&error);
                        return;
                    }
                    auto view = shell.views.find(view_label(held->first));
                    if (view != shell.views.end() &&
                        webkit_web_view_get_website_data_manager(view->second) ==
                            WEBKIT_WEBSITE_DATA_MANAGER(manager)) {
                        pin_view(held->first, held->second, view->second);
                    }
                },
                pending);
            return std::monostate{};
        });
    auto done = co_await std::move(gtk_work_9);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

struct PopData {
    std::string tab_id;
    Generation generation;
};

void on_pop_destroy(GtkWidget*, gpointer data) {
    auto* d = static_cast<PopData*>(data);
    shell.pop_windows.erase(pop_label(d->tab_id));
    unregister(d->tab_id, d->generation);
}

std::expected<std::monostate, Error> pop_out_view(const std::string& id, Generation g) {
    auto it = shell.views.find(view_label(id));
    if (it == shell.views.end()) {
        registry.undo_pop_out(id, g);
        return std::unexpected(Error::Native);
    }
    GtkWidget* view = GTK_WIDGET(it->second);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) {
        registry.undo_pop_out(id, g);
        return std::unexpected(Error::Native);
    }
    const std::string label = pop_label(id);
    gtk_widget_set_name(window, label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), display_name);
    gtk_window_set_default_size(GTK_WINDOW(window), pop_width, pop_height);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(shell.overlay), view);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_object_unref(view);
    auto* data = new PopData{id, g};
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(on_pop_destroy), data,
        [](gpointer p, GClosure*) { delete static_cast<PopData*>(p); }, GConnectFlags(0));
    shell.pop_windows.emplace(label, window);
    // The view fills its window and follows its size.
    gtk_widget_set_halign(view, GTK_ALIGN_FILL);
    gtk_widget_set_valign(view, GTK_ALIGN_FILL);
    gtk_widget_set_margin_start(view, 0);
    gtk_widget_set_margin_top(view, 0);
    gtk_widget_set_size_request(view, -1, -1);
    gtk_widget_show(view);
    gtk_widget_show(window);
    return std::monostate{};
}

asio::awaitable<Outcome> pop_out_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto id = co_await open_view(call);
    if (!id) {
        co_return reported(std::unexpected(id.error()));
    }
    auto generation = registry.pop_out(*id);
    if (!generation) {
        co_return reported(std::unexpected(generation.error()));
    }
    if (!*generation) {
        co_return reported(json::Value(nullptr));
    }
    auto gtk_work_10 =
        on_gtk<std::monostate>([id = *id, g = **generation] { return pop_out_view(id, g); });
    auto done = co_await std::move(gtk_work_10);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

asio::awaitable<Outcome> close_command(Context&, Call call) {
    if (auto bad = want(call, "tabId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    const std::string id = *call.args.find("tabId")->if_string();
    if (!valid_tab_id(id)) {
        co_return reported(std::unexpected(Error::TabId));
    }
    const auto removed = unregister(id);
    const bool popped = removed && removed->popped_out;
    auto gtk_work_11 = on_gtk<std::monostate>([id, popped] {
        if (popped) {
            if (auto it = shell.pop_windows.find(pop_label(id)); it != shell.pop_windows.end()) {
                gtk_widget_destroy(it->second);
                return std::expected<std::monostate, Error>(std::monostate{});
            }
        }
        close_unheld_view(id);
        return std::expected<std::monostate, Error>(std::monostate{});
    });
    auto done = co_await std::move(gtk_work_11);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

// The device is gone from the hub: its stored site data goes too. A tab
// of it still open keeps none of it from then on; its folder goes once
// that tab's view is gone, and at the next start whatever the engine wrote
// into it meanwhile.
asio::awaitable<Outcome> forget_command(Context&, Call call) {
    if (auto bad = want(call, "deviceId", json::Kind::String)) {
        co_return std::move(*bad);
    }
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    const auto device = read_uuid(*call.args.find("deviceId")->if_string());
    if (!device) {
        co_return reported(std::unexpected(Error::DeviceId));
    }
    auto gtk_work_12 = on_gtk<std::monostate>(
        [device = uuid_text(*device)]() -> std::expected<std::monostate, Error> {
            bool in_use = false;
            for (const auto& [key, session] : shell.stores) {
                if (key.first != device) {
                    continue;
                }
                in_use = true;
                // The tab that holds it keeps none of it from now on.
                if (const auto context = shell.contexts.find(session);
                    context != shell.contexts.end()) {
                    webkit_website_data_manager_clear(
                        webkit_web_context_get_website_data_manager(context->second),
                        WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
                }
            }
            if (in_use) {
                shell.forgotten.insert(device);
            }
            if (!store::forget(shell.data / "web", device, in_use)) {
                return std::unexpected(Error::Store);
            }
            return std::monostate{};
        });
    auto done = co_await std::move(gtk_work_12);
    if (!done) {
        co_return reported(std::unexpected(done.error()));
    }
    co_return reported(json::Value(nullptr));
}

asio::awaitable<Outcome> certificate_command(Context&, Call call) {
    if (auto bad = want(call, "url", json::Kind::String)) {
        co_return std::move(*bad);
    }
    const std::string text = *call.args.find("url")->if_string();
    if (call.view != main_label) {
        co_return reported(std::unexpected(Error::Caller));
    }
    auto origin = PinnedOrigin::parse(text);
    if (const auto* e = std::get_if<OriginError>(&origin)) {
        co_return reported(std::unexpected(error_of(*e)));
    }
    auto job = [o = std::get<PinnedOrigin>(origin)] {
        return read_leaf(o,
                         std::chrono::duration_cast<std::chrono::milliseconds>(certificate_limit));
    };
    std::expected<Fingerprint, Error> leaf = std::unexpected(Error::Handshake);
    try {
        leaf = co_await runtime::blocking(std::move(job));
    } catch (...) {
        leaf = std::unexpected(Error::Handshake);
    }
    if (!leaf) {
        co_return reported(std::unexpected(leaf.error()));
    }
    json::Object o;
    o.insert("fingerprintSha256", leaf->text());
    co_return reported(json::Value(std::move(o)));
}

// The tab whose session the connection is of, while that opening holds it.
std::optional<std::pair<std::string, Tab>> holder(const std::string& session) {
    auto id = tab_of(session);
    if (!id) {
        return std::nullopt;
    }
    auto tab = registry.held(id->first, id->second);
    if (!tab) {
        return std::nullopt;
    }
    return std::pair{std::move(id->first), std::move(*tab)};
}

// The session's tab, looked up once for the connection: whether it may
// reach the host at all, and for TLS whether it holds the origin.
gate::Route route_of(const std::string& session, const std::string& host, std::uint16_t port,
                     bool tls) {
    const auto held = holder(session);
    if (!held || !may_connect(held->second.address, host, port, tls)) {
        return gate::Route::Refuse;
    }
    const auto& origin = held->second.embedding.origin;
    return tls && origin && origin->holds(host, port) ? gate::Route::Judge : gate::Route::Pass;
}

// The session's tab answers what the site of its origin presented, with its
// notice. A connection of a tab that is gone, or that no longer holds the
// origin, is refused.
gate::Verdict decide(const std::string& session, const std::string& host, std::uint16_t port,
                     const Fingerprint& leaf, const std::function<bool()>& trusted) {
    const auto held = holder(session);
    if (!held) {
        return gate::Verdict::Refuse;
    }
    const auto& [id, tab] = *held;
    const auto ruling = rule(tab.embedding.pin, tab.embedding.origin,
                             Presented{host, static_cast<long>(port), leaf}, trusted);
    if (ruling.notice) {
        if (const auto* u = std::get_if<Untrusted>(&*ruling.notice)) {
            send(untrusted(id, u->presented));
        } else {
            const auto& m = std::get<Mismatch>(*ruling.notice);
            send(mismatch(id, m.expected, m.presented));
        }
    }
    switch (ruling.answer) {
        case Answer::Accept:
            return gate::Verdict::Accept;
        case Answer::Standard:
            return gate::Verdict::Standard;
        case Answer::Refuse:
            break;
    }
    return gate::Verdict::Refuse;
}

// Tells the session's context to accept the gate's certificate for the host.
bool allow(const std::string& session, const std::string& host, const std::string& der) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    app::on_gtk_thread([promise, session, host, der] {
        auto it = shell.contexts.find(session);
        promise->set_value(it != shell.contexts.end() && allow_on(it->second, der, host));
    });
    return future.wait_for(gtk_limit) == std::future_status::ready && future.get();
}

}  // namespace

bool pinning() {
    return gate::listening();
}

bool registered(std::string_view tab_id) {
    return registry.get(std::string(tab_id)).has_value();
}

void attach(GtkWidget* window, GtkOverlay* overlay, std::filesystem::path data, Emit emit) {
    shell.window = window;
    shell.overlay = overlay;
    // A tab opened once the window is closing finds no window to lie in,
    // not a freed one.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer) {
                         if (shell.window == gone) {
                             shell.window = nullptr;
                             shell.overlay = nullptr;
                         }
                     }),
                     nullptr);
    shell.data = std::move(data);
    shell.emit = std::move(emit);
    // A store an earlier run left with the engine's modes.
    store::mend(shell.data / "web");
    gate::start(gate::Hooks{route_of, decide, allow});
}

void end_all() {
    // Each tab's session ends at the gate with its registration.
    for (const auto& entry : registry.all()) {
        unregister(entry.first);
    }
    // Copies: each destroy takes its own entry out of the maps.
    const auto windows = shell.pop_windows;
    for (const auto& [label, window] : windows) {
        gtk_widget_destroy(window);
    }
    std::vector<std::string> ids;
    for (const auto& [label, view] : shell.views) {
        ids.push_back(label.substr(view_label("").size()));
    }
    for (const auto& id : ids) {
        close_unheld_view(id);
    }
}

void end_at_exit() {
    end_all();
    gate::stop();
}

ViewsReport views() {
    ViewsReport report;
    for (const auto& [label, view] : shell.views) {
        GtkWidget* widget = GTK_WIDGET(view);
        GtkAllocation a{};
        gtk_widget_get_allocation(widget, &a);
        int x = 0, y = 0;
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        if (top != nullptr) {
            gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
        }
        report.views.push_back(
            {label, gtk_widget_is_visible(widget) != FALSE, x, y, a.width, a.height});
    }
    for (const auto& [label, window] : shell.pop_windows) {
        report.pop_outs.push_back(label);
    }
    return report;
}

void add_commands(commands::Router& router) {
    router.add("web_view_open", open_command);
    router.add_inline("web_view_pinning",
                      [](Context&, const Call&) { return Outcome::of(json::Value(pinning())); });
    router.add("web_view_place", place_command);
    router.add("web_view_show", show_command);
    router.add("web_view_go", go_command);
    router.add("web_view_pin", pin_command);
    router.add("web_view_pop_out", pop_out_command);
    router.add("web_view_close", close_command);
    router.add("web_view_forget", forget_command);
    router.add("web_certificate_read", certificate_command);
}

}  // namespace pelko_desktop::web_view
