#pragma once

// The desktop window: one GTK window labelled "main" whose WebKit view shows
// the embedded front end through the app's own scheme, with the command
// bridge in its pages alone.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "json/value.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkOverlay GtkOverlay;

namespace pelko_desktop::app {

inline constexpr std::string_view main_label = "main";
inline constexpr int width = 1280, height = 800, min_width = 960, min_height = 600;

struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds the view; device tabs lie over it.
    GtkOverlay* overlay = nullptr;
};

// Makes the window and its view and starts loading the start page. The
// router answers the view's calls; replies come back on the GTK thread.
// The router's emit sends events to the view's pages from any thread, and
// drops them once the view is destroyed.
Window open_main(commands::Router& router);

// Calls fn on the GTK thread (from any thread).
void on_gtk_thread(std::function<void()> fn);

// The document-start script that sets the marker (with the capabilities, a
// JSON list) and the internal invoke.
std::string marker_script(std::string_view capabilities);

}  // namespace pelko_desktop::app
