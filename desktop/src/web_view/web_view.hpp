#pragma once

// Device pages in the application's own tabs: child web views laid over the
// main window, one web context per tab with its stored site data in
// D/web/<uuid>/<origin>, steered by the web_view_* commands; and the
// certificate read.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkOverlay GtkOverlay;

namespace pelko_desktop::commands {
class Router;
}  // namespace pelko_desktop::commands

namespace pelko_desktop::web_view {

// Whether the tabs can hold a certificate pin: WebKitGTK gives the
// application no say over a certificate the system trusts, so pins hold
// only while the gate every device context goes through is listening;
// without it https tabs are refused.
bool pinning();

// Whether a tab of this id is registered now, its view built or not.
bool registered(std::string_view tab_id);

using Emit = std::function<void(std::string_view, json::Value)>;

// The main window and the overlay its view sits in; called once on the GTK
// thread after the window exists. `data` is the application data folder
// (the tabs' site data lives in data/web), `emit` sends to the main view.
void attach(GtkWidget* window, GtkOverlay* overlay, std::filesystem::path data, Emit emit);

void add_commands(commands::Router& router);

// The main view committed a new document: the pages that opened the tabs
// are gone, so every tab ends with its view and its pop-out window (GTK
// thread).
void end_all();

// The program is ending (GTK thread, after its loop): every tab ends, and
// the gate with every connection's thread, so that none of them is still
// in OpenSSL or the tabs' registry while the clean-up at exit frees them.
void end_at_exit();

// What the tab views are now, for the test bridge (GTK thread): each view's
// label, whether it is visible, and where it lies in its window.
struct ViewReport {
    std::string label;
    bool visible = false;
    int x = 0, y = 0, width = 0, height = 0;
};
struct ViewsReport {
    std::vector<ViewReport> views;
    std::vector<std::string> pop_outs;  // the labels of the pop-out windows
};
ViewsReport views();

}  // namespace pelko_desktop::web_view
