// The test bridge's socket and its requests.

#include "test_bridge.hpp"

#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "json/read.hpp"
#include "json/write.hpp"
#include "web_view/web_view.hpp"

namespace pelko_desktop::test_bridge {
namespace {

struct Connection;

// A script sent to the main view and not yet answered. WebKit now and then
// never finishes a script still running when a navigation commits the next
// document, so those are answered at the commit, and their late finish, when
// one comes, only frees the record.
struct Script {
    Connection* connection;
    bool answered = false;
};

struct Bridge {
    commands::Router* router;
    app::Window window;
    std::unordered_set<Script*> running;
};

struct Connection {
    Bridge* bridge;
    GSocketConnection* socket;
    GDataInputStream* in;
};

constexpr const char* page_went_away = "the page went away before the script finished";

void next_line(Connection* c);

void answer(Connection* c, json::Object reply) {
    std::string text = json::write(reply) + "\n";
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(c->socket));
    g_output_stream_write_all(out, text.data(), text.size(), nullptr, nullptr, nullptr);
    next_line(c);
}

void answer_error(Connection* c, std::string text) {
    json::Object o;
    o.insert("error", std::move(text));
    answer(c, std::move(o));
}

void close_connection(Connection* c) {
    g_object_unref(c->in);
    g_object_unref(c->socket);
    delete c;
}

// The open native dialog of the app: the newest visible GtkDialog that is
// not the main window.
GtkDialog* open_dialog(GtkWidget* main_window) {
    GtkDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (widget != main_window && GTK_IS_DIALOG(widget) && gtk_widget_get_visible(widget)) {
            found = GTK_DIALOG(widget);
        }
    }
    g_list_free(windows);
    return found;
}

constexpr guint chooser_poll_ms = 20;
constexpr int chooser_polls = 250;  // five seconds

struct Pending {
    Connection* c;
    GtkDialog* dialog;
    GtkResponseType id;
    std::string path;
    int polls;
};

bool holds_file(GtkDialog* dialog, const std::string& path) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        return true;
    }
    g_autofree char* chosen = gtk_file_chooser_get_filename(chooser);
    return chosen != nullptr && path == chosen;
}

gboolean respond_when_chosen(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    if (!p->path.empty() && !holds_file(p->dialog, p->path) && ++p->polls < chooser_polls) {
        return G_SOURCE_CONTINUE;
    }
    Connection* c = p->c;
    if (!p->path.empty() && !holds_file(p->dialog, p->path)) {
        answer_error(c, "the file chooser did not take the file");
    } else {
        const char* title = gtk_window_get_title(GTK_WINDOW(p->dialog));
        json::Object o;
        o.insert("ok", std::string(title != nullptr ? title : ""));
        gtk_dialog_response(p->dialog, p->id);
        answer(c, std::move(o));
    }
    g_object_unref(p->dialog);
    delete p;
    return G_SOURCE_REMOVE;
}

// Answers the open dialog as a user would: {"op": "dialog", "response":
// "accept" | "ok" | "yes" | "cancel" | "no" | "close", "path": file to
// choose in a file chooser}; the reply names the dialog's title.
void answer_dialog(Connection* c, const json::Object& request) {
    static const std::pair<std::string_view, GtkResponseType> responses[] = {
        {"accept", GTK_RESPONSE_ACCEPT}, {"ok", GTK_RESPONSE_OK}, {"yes", GTK_RESPONSE_YES},
        {"cancel", GTK_RESPONSE_CANCEL}, {"no", GTK_RESPONSE_NO}, {"close", GTK_RESPONSE_CLOSE}};
    const auto* response = request.find("response");
    const auto* path = request.find("path");
    std::optional<GtkResponseType> id;
    for (const auto& [word, value] : responses) {
        if (response != nullptr && response->if_string() && *response->if_string() == word) {
            id = value;
        }
    }
    if (!id || (path != nullptr && !path->if_string())) {
        answer_error(
            c, "dialog needs a response (accept, ok, yes, cancel, no, close) and an optional path");
        return;
    }
    GtkDialog* dialog = open_dialog(c->bridge->window.window);
    if (dialog == nullptr) {
        answer_error(c, "no native dialog is open");
        return;
    }
    if (path != nullptr && !GTK_IS_FILE_CHOOSER(dialog)) {
        answer_error(c, "the open dialog chooses no file");
        return;
    }
    auto* pending = new Pending{c, dialog, *id, path != nullptr ? *path->if_string() : "", 0};
    g_object_ref(dialog);
    if (path != nullptr) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
            // A save dialog names a file that need not exist yet.
            g_autofree char* folder = g_path_get_dirname(pending->path.c_str());
            g_autofree char* base = g_path_get_basename(pending->path.c_str());
            gtk_file_chooser_set_current_folder(chooser, folder);
            gtk_file_chooser_set_current_name(chooser, base);
        } else {
            gtk_file_chooser_set_filename(chooser, pending->path.c_str());
        }
    }
    // An open dialog selects the file once it has read the folder: the
    // answer waits for that, polled on the GTK loop, for at most a while.
    g_timeout_add(chooser_poll_ms, respond_when_chosen, pending);
}

void run_request(Connection* c, const json::Object& request) {
    const auto* op = request.find("op");
    if (op == nullptr || !op->if_string()) {
        answer_error(c, "a request needs op");
        return;
    }
    if (*op->if_string() == "script") {
        const auto* body = request.find("body");
        if (body == nullptr || !body->if_string()) {
            answer_error(c, "script needs body");
            return;
        }
        auto* script = new Script{c};
        c->bridge->running.insert(script);
        webkit_web_view_call_async_javascript_function(
            c->bridge->window.view, body->if_string()->c_str(), -1, nullptr, nullptr, nullptr,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* script = static_cast<Script*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                auto* conn = script->connection;
                const bool answered = script->answered;
                if (!answered) {
                    conn->bridge->running.erase(script);
                }
                delete script;
                if (answered) {
                    g_clear_error(&error);
                    g_clear_object(&value);
                    return;
                }
                if (value == nullptr) {
                    answer_error(conn, error != nullptr ? error->message : "the script failed");
                    if (error != nullptr) {
                        g_error_free(error);
                    }
                    return;
                }
                json::Object o;
                if (jsc_value_is_undefined(value)) {
                    o.insert("ok", nullptr);
                } else {
                    g_autofree char* text = jsc_value_to_json(value, 0);
                    auto parsed = json::parse(text != nullptr ? text : "null");
                    o.insert("ok", parsed ? *parsed : json::Value(nullptr));
                }
                g_object_unref(value);
                answer(conn, std::move(o));
            },
            script);
        return;
    }
    if (*op->if_string() == "call") {
        const auto* view = request.find("view");
        const auto* name = request.find("name");
        const auto* args = request.find("args");
        if (view == nullptr || !view->if_string() || name == nullptr || !name->if_string() ||
            args == nullptr || !args->if_string()) {
            answer_error(c, "call needs view, name and args");
            return;
        }
        const bool handled =
            c->bridge->router->handle(*name->if_string(), *args->if_string(), *view->if_string(),
                                      [c](commands::Outcome outcome) {
                                          auto text = commands::envelope(outcome);
                                          app::on_gtk_thread([c, text = std::move(text)] {
                                              json::Object o;
                                              o.insert("reply", *json::parse(text));
                                              answer(c, std::move(o));
                                          });
                                      });
        if (!handled) {
            json::Object o;
            o.insert("reply", "not-found");
            answer(c, std::move(o));
        }
        return;
    }
    if (*op->if_string() == "screenshot") {
        const auto* path = request.find("path");
        if (path == nullptr || !path->if_string()) {
            answer_error(c, "screenshot needs path");
            return;
        }
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                     gdk_window_get_height(root));
        const bool saved = shot != nullptr && gdk_pixbuf_save(shot, path->if_string()->c_str(),
                                                              "png", nullptr, nullptr);
        if (shot != nullptr) {
            g_object_unref(shot);
        }
        json::Object o;
        o.insert("ok", saved);
        answer(c, std::move(o));
        return;
    }
    if (*op->if_string() == "dialog") {
        answer_dialog(c, request);
        return;
    }
    // Closes the window of that name as its title bar's button would:
    // {"op": "close", "window": NAME}; false when there is none.
    if (*op->if_string() == "close") {
        const auto* name = request.find("window");
        if (name == nullptr || !name->if_string()) {
            answer_error(c, "close needs window");
            return;
        }
        bool closed = false;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            const char* n = gtk_widget_get_name(GTK_WIDGET(w->data));
            if (!closed && n != nullptr && *name->if_string() == n) {
                gtk_window_close(GTK_WINDOW(w->data));
                closed = true;
            }
        }
        g_list_free(windows);
        json::Object o;
        o.insert("ok", closed);
        answer(c, std::move(o));
        return;
    }
    // The tab views: {"op": "views"} gives each view's label, visibility and
    // place in its window, and the pop-out windows' labels.
    if (*op->if_string() == "views") {
        const auto report = web_view::views();
        json::Array views;
        for (const auto& v : report.views) {
            json::Object o;
            o.insert("label", v.label);
            o.insert("visible", v.visible);
            o.insert("x", v.x);
            o.insert("y", v.y);
            o.insert("width", v.width);
            o.insert("height", v.height);
            views.push_back(json::Value(std::move(o)));
        }
        json::Array pop_outs;
        for (const auto& label : report.pop_outs) {
            pop_outs.push_back(json::Value(label));
        }
        json::Object both;
        both.insert("views", json::Value(std::move(views)));
        both.insert("popOuts", json::Value(std::move(pop_outs)));
        json::Object o;
        o.insert("ok", json::Value(std::move(both)));
        answer(c, std::move(o));
        return;
    }
    answer_error(c, "unknown op");
}

void next_line(Connection* c) {
    g_data_input_stream_read_line_async(
        c->in, G_PRIORITY_DEFAULT, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* conn = static_cast<Connection*>(data);
            gsize length = 0;
            g_autofree char* line =
                g_data_input_stream_read_line_finish(conn->in, result, &length, nullptr);
            if (line == nullptr) {
                close_connection(conn);
                return;
            }
            auto request = json::parse(std::string_view(line, length));
            if (!request || !request->if_object()) {
                answer_error(conn, "a request is one JSON object");
                return;
            }
            run_request(conn, *request->if_object());
        },
        c);
}

// A new document: the scripts the old one was running are answered now.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto* bridge = static_cast<Bridge*>(data);
    auto running = std::exchange(bridge->running, {});
    for (auto* script : running) {
        script->answered = true;
        answer_error(script->connection, page_went_away);
    }
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
    auto* c = new Connection{static_cast<Bridge*>(data), G_SOCKET_CONNECTION(g_object_ref(socket)),
                             nullptr};
    c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
    next_line(c);
    return TRUE;
}

}  // namespace

void take_version() {
    if (const char* version = std::getenv("PELKO_DESKTOP_TEST_VERSION")) {
        commands::set_version(version);
    }
}

updater::Settings updater_settings() {
    auto settings = updater::compiled();
    if (const char* key = std::getenv("PELKO_DESKTOP_TEST_UPDATER_KEY")) {
        settings.public_key = key;
    }
    if (const char* host = std::getenv("PELKO_DESKTOP_TEST_RELEASE_HOST")) {
        settings.release_host = host;
    }
    return settings;
}

void start(commands::Router& router, const app::Window& window) {
    const char* path = std::getenv("PELKO_DESKTOP_TEST_SOCKET");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // A restarted program takes over the socket its earlier run left.
    ::unlink(path);
    auto* bridge = new Bridge{&router, window};
    GSocketService* service = g_socket_service_new();
    GSocketAddress* address = g_unix_socket_address_new(path);
    // Owner-only from its first moment.
    const mode_t old = ::umask(077);
    GError* error = nullptr;
    const gboolean bound =
        g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
    ::umask(old);
    g_object_unref(address);
    if (!bound) {
        std::fprintf(stderr, "pelko-desktop-test: the test socket did not open: %s\n",
                     error->message);
        g_error_free(error);
        std::exit(1);
    }
    g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), bridge);
    g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), bridge);
    g_socket_service_start(service);
}

}  // namespace pelko_desktop::test_bridge
