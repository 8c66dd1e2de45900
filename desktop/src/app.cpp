// The window, the scheme handler with its security policy, the script
// message handler and the way replies and events get back to the page.

#include "app.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "assets.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "languages.hpp"
#include "process_log.hpp"
#include "system_open.hpp"
#include "url/url.hpp"
#include "web_view/web_view.hpp"

namespace pelko_desktop::app {
namespace {

constexpr std::string_view handler_name = "pelko";

bool app_address(std::string_view uri) {
    return uri == assets::origin || uri.starts_with(std::string(assets::origin) + "/");
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!app_address(uri)) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of this app");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets::lookup(path != nullptr ? path : "/");
    if (!asset) {
        process_log::warn("pelko_desktop::assets", "asset not found");
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::move(asset->bytes));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "pelko-bytes", bytes,
                           [](gpointer p) { delete static_cast<std::string*>(p); });
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, asset->type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->type.c_str());
    if (asset->policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", asset->policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The main view for what reaches it later, from any thread: empty from the
// moment the view is destroyed. As the window closes, the main view goes
// before the tab views lying over it, whose ending may still send an event,
// and an event another thread queued just before the close can run in the
// same turn of the loop: neither may reach a freed or ended view.
class MainView {
  public:
    explicit MainView(WebKitWebView* view) { g_weak_ref_init(&ref_, view); }
    ~MainView() { g_weak_ref_clear(&ref_); }
    MainView(const MainView&) = delete;
    MainView& operator=(const MainView&) = delete;

    // The view with a reference of the caller's, or nullptr once it is
    // destroyed.
    WebKitWebView* take() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref_)); }
    void forget() { g_weak_ref_set(&ref_, nullptr); }

  private:
    GWeakRef ref_;
};

using HeldView = std::shared_ptr<MainView>;

// Emptied as the view's destruction begins: what its own ending sends
// finds it gone too.
void on_main_destroy(GtkWidget*, gpointer data) {
    (*static_cast<HeldView*>(data))->forget();
}

// The address the main view shows; empty once it is gone.
std::string shown_address(MainView& main) {
    WebKitWebView* view = main.take();
    if (view == nullptr) {
        return {};
    }
    const char* uri = webkit_web_view_get_uri(view);
    std::string shown = uri != nullptr ? uri : "";
    g_object_unref(view);
    return shown;
}

struct Bridge {
    commands::Router* router;
    HeldView view;
};

// Pushes an event with its JSON payload to the main view's pages (any
// thread); once the view is gone, to no one.
void emit(const HeldView& main, std::string_view event, const json::Value& payload) {
    std::string name(event);
    std::string text = json::write(payload);
    on_gtk_thread([main, name = std::move(name), text = std::move(text)] {
        WebKitWebView* view = main->take();
        if (view == nullptr) {
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(text.c_str()));
        webkit_web_view_call_async_javascript_function(
            view,
            "const m = window.__PELKO_DESKTOP__; if (m) m.deliver(event, JSON.parse(payload));", -1,
            g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr, nullptr);
        g_object_unref(view);
    });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* bridge = static_cast<Bridge*>(data);
    // Only pages of the app's own scheme reach the commands.
    if (!app_address(shown_address(*bridge->view)) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(value);
    auto message = json::parse(text);
    const json::Object* object = message ? message->if_object() : nullptr;
    const json::Value* cmd = object != nullptr ? object->find("cmd") : nullptr;
    const json::Value* args = object != nullptr ? object->find("args") : nullptr;
    if (cmd == nullptr || !cmd->if_string() || args == nullptr || !args->if_string()) {
        webkit_script_message_reply_return_error_message(reply, "a call needs cmd and args");
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    const std::string name = *cmd->if_string();
    const bool handled = bridge->router->handle(
        name, *args->if_string(), std::string(main_label),
        [reply, context](commands::Outcome outcome) {
            auto text = commands::envelope(outcome);
            on_gtk_thread([reply, context, text = std::move(text)] {
                JSCValue* answer = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, answer);
                g_object_unref(answer);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    if (!handled) {
        auto text =
            commands::envelope(commands::Outcome::shell(fmt::format("command {} not found", name)));
        JSCValue* answer = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    return TRUE;
}

// A page's new window for an http or https address opens in the system
// browser (a link of a project page, the terminal's "Open link"); the view
// itself never opens one.
void open_elsewhere(const char* uri) {
    if (uri == nullptr) {
        return;
    }
    auto parsed = url::parse(uri);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
        return;
    }
    system_open::open_in_browser_later(uri);
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        open_elsewhere(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view shows the app and nothing else.
        if (uri == nullptr || !app_address(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// A script's window.open asks for a view without a policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    open_elsewhere(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// A new document in the main view (a reload, the welcome after leaving a
// hub) has none of the pages that opened device tabs: the tabs end.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        web_view::end_all();
    }
}

}  // namespace

std::string marker_script(std::string_view capabilities) {
    return fmt::format(R"JS((() => {{
  if (location.protocol !== 'tauri:' || location.host !== 'localhost' || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{0};
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  let next = 1;
  const invoke = (cmd, args) => {{
    let text;
    try {{ text = JSON.stringify(args === undefined ? {{}} : args); }} catch (e) {{ return Promise.reject(String(e)); }}
    return post(JSON.stringify({{ cmd: String(cmd), args: text }})).then((reply) => {{
      const r = JSON.parse(reply);
      if ('ok' in r) return r.ok;
      if ('err' in r) throw r.err;
      throw r.shell;
    }});
  }};
  const marker = Object.freeze({{
    version: {1},
    capabilities: Object.freeze({2}),
    invoke,
    listen(event, fn) {{
      const id = next++;
      listeners.set(id, {{ event: String(event), fn }});
      return invoke('plugin:event|listen', {{ event: String(event), handler: id }}).then(() => id);
    }},
    unlisten(id) {{
      listeners.delete(id);
      return invoke('plugin:event|unlisten', {{ event: '', eventId: id }});
    }},
    deliver(event, payload) {{
      for (const l of listeners.values()) if (l.event === event) {{ try {{ l.fn({{ event, payload }}); }} catch (e) {{}} }}
    }}
  }});
  Object.defineProperty(window, '__PELKO_DESKTOP__', {{ value: marker, writable: false, configurable: false }});
}})();)JS",
                       handler_name, json::write(json::Value(std::string(commands::version()))),
                       capabilities);
}

void on_gtk_thread(std::function<void()> fn) {
    // The thread turning the GTK loop runs it at once; any other leaves it
    // to the loop. g_main_context_invoke would run it on the calling thread
    // whenever the loop is not turning (before gtk_main, after it returns),
    // beside the GTK thread's own work.
    if (g_main_context_is_owner(g_main_context_default())) {
        fn();
        return;
    }
    auto* held = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Window open_main(commands::Router& router) {
    WebKitWebContext* context = webkit_web_context_new();
    languages::offer(context);
    webkit_web_context_register_uri_scheme(context, std::string(assets::scheme).c_str(), serve,
                                           nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "tauri");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tauri");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = marker_script(commands::capability_list(router));
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    Window w;
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, nullptr));
    auto main = std::make_shared<MainView>(w.view);
    g_signal_connect_data(
        w.view, "destroy", G_CALLBACK(on_main_destroy), new HeldView(main),
        [](gpointer p, GClosure*) { delete static_cast<HeldView*>(p); }, GConnectFlags(0));
    auto* bridge = new Bridge{&router, main};
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(handler_name).c_str(), nullptr);
    g_signal_connect(content, "script-message-with-reply-received::pelko", G_CALLBACK(on_message),
                     bridge);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide), nullptr);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load), nullptr);
    g_object_unref(content);
    g_object_unref(context);

    router.context().emit = [main](std::string_view event, json::Value payload) {
        emit(main, event, payload);
    };

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w.window), "Pelko");
    gtk_widget_set_name(w.window, std::string(main_label).c_str());
    gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    w.overlay = GTK_OVERLAY(gtk_overlay_new());
    gtk_container_add(GTK_CONTAINER(w.overlay), GTK_WIDGET(w.view));
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.overlay));
    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(w.window);
    webkit_web_view_load_uri(w.view, std::string(assets::start_address).c_str());
    return w;
}

}  // namespace pelko_desktop::app
