// The keep-awake tray item: the three levels as check items, the lid-closed
// readiness in its entry's text, and "Open Pelko". A click chooses the level
// through the same change as the commands; the check marks follow every
// published status.

#include "stay_awake/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>

#include "app.hpp"

namespace pelko_desktop::stay_awake::tray {
namespace {

struct Lines {
    GtkWidget* off = nullptr;
    GtkWidget* awake = nullptr;
    GtkWidget* lid = nullptr;
    bool updating = false;
    Clicked clicked;
};

// Made once on the GTK thread; read there only.
Lines* lines = nullptr;

const char* lid_text(Lid lid) {
    switch (lid) {
        case Lid::Ready:
            return "Keep awake with the lid closed";
        case Lid::NeedsSetUp:
            return "Keep awake with the lid closed (set up in Settings)";
        case Lid::Unsupported:
            break;
    }
    return "Keep awake with the lid closed (not available on this desktop)";
}

void show_now(const Status& status) {
    if (lines == nullptr) {
        return;
    }
    lines->updating = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(lines->off), status.level == Level::Off);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(lines->awake), status.level == Level::Awake);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(lines->lid),
                                   status.level == Level::LidClosed);
    gtk_widget_set_sensitive(lines->lid, status.lid == Lid::Ready);
    gtk_menu_item_set_label(GTK_MENU_ITEM(lines->lid), lid_text(status.lid));
    lines->updating = false;
}

void on_level(GtkMenuItem* item, gpointer data) {
    if (lines == nullptr || lines->updating) {
        return;
    }
    (void)item;
    lines->clicked(static_cast<Level>(GPOINTER_TO_INT(data)));
}

void on_open(GtkMenuItem*, gpointer) {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (GTK_IS_WINDOW(widget) &&
            std::string_view(gtk_widget_get_name(widget)) == app::main_label) {
            gtk_widget_show(widget);
            gtk_window_deiconify(GTK_WINDOW(widget));
            gtk_window_present(GTK_WINDOW(widget));
        }
    }
    g_list_free(windows);
}

GtkWidget* level_item(const char* text, Level level) {
    GtkWidget* item = gtk_check_menu_item_new_with_label(text);
    g_signal_connect(item, "activate", G_CALLBACK(on_level), GINT_TO_POINTER(int(level)));
    return item;
}

}  // namespace

bool build(const Status& status, Clicked clicked) {
    auto* made = new Lines;
    made->clicked = std::move(clicked);
    made->off = level_item("Stay awake: off", Level::Off);
    made->awake = level_item("Keep awake", Level::Awake);
    made->lid = level_item(lid_text(status.lid), Level::LidClosed);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), made->off);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), made->awake);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), made->lid);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    GtkWidget* open = gtk_menu_item_new_with_label("Open Pelko");
    g_signal_connect(open, "activate", G_CALLBACK(on_open), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_widget_show_all(menu);

    const gchar* icon = gtk_window_get_default_icon_name();
    AppIndicator* indicator = app_indicator_new("pelko", icon != nullptr ? icon : "pelko",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
        delete made;
        return false;
    }
    app_indicator_set_title(indicator, "Pelko");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    lines = made;
    show_now(status);
    return true;
}

void show(const Status& status) {
    app::on_gtk_thread([status] { show_now(status); });
}

}  // namespace pelko_desktop::stay_awake::tray
