// The confirmation and save dialogs on GTK, answered through a promise the
// waiting worker holds.

#include "local_hub/dialogs.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <string>

#include "app.hpp"

namespace pelko_desktop::local_hub::dialogs {
namespace {

// Shows a modal dialog on the GTK thread and blocks the calling worker until it is answered. Each
// public function makes a promise, posts a closure that builds the dialog, and waits on the
// future; the response handler fulfils the promise and destroys the dialog. The promise is kept
// alive by shared pointers, one of them on the heap for GTK's C callback. main_window finds the
// parent by its widget name and gives null when no window matches.
GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
        auto* widget = GTK_WIDGET(w->data);
        if (GTK_IS_WINDOW(widget) &&
            std::string_view(gtk_widget_get_name(widget)) == app::main_label) {
            found = GTK_WINDOW(widget);
        }
    }
    // Frees the list cells only; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
}

// Held through a shared pointer because a promise cannot be copied, while the worker, the posted
// closure and the signal handler each need to reach it.
template <class T>
struct Waiting {
    std::promise<T> answer;
};

}  // namespace

// The future is taken before the closure is posted, so the answer has a receiver however soon it
// comes. On the GTK thread the wait would block the very loop that has to deliver the response.
bool confirm_replacement() {
    auto waiting = std::make_shared<Waiting<bool>>();
    auto answered = waiting->answer.get_future();
    app::on_gtk_thread([waiting] {
        // Created without stock buttons, since the two are added below with their own labels. The
        // text goes through "%s" so that a percent sign in it would not be read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(main_window(), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                   GTK_BUTTONS_NONE, "%s", recover_text);
        gtk_window_set_title(GTK_WINDOW(dialog), recover_title);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Recover", GTK_RESPONSE_ACCEPT);
        // Pressing Enter at once cancels; recovering takes a deliberate choice.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        // A C callback carries one plain pointer, so the shared pointer itself is put on the heap.
        // The destroy notifier deletes it when the handler is disconnected, which destroying the
        // dialog brings about.
        auto* held = new std::shared_ptr<Waiting<bool>>(waiting);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                // Only Recover yields true; Cancel and closing the window both yield false. A
                // promise takes one value, and destroying the dialog right after keeps a second
                // response from arriving.
                auto* w = static_cast<std::shared_ptr<Waiting<bool>>*>(data);
                (*w)->answer.set_value(response == GTK_RESPONSE_ACCEPT);
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held,
            +[](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<Waiting<bool>>*>(data);
            },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    return answered.get();
}

SaveAnswer choose_key_destination() {
    auto waiting = std::make_shared<Waiting<SaveAnswer>>();
    auto answered = waiting->answer.get_future();
    app::on_gtk_thread([waiting] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            "Save a copy of the hub's key", main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
            GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "pelko-hub-key");
        // Remote places may be chosen as well; the handler then reports those without a local path
        // as NotLocal.
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), FALSE);
        auto* held = new std::shared_ptr<Waiting<SaveAnswer>>(waiting);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* w = static_cast<std::shared_ptr<Waiting<SaveAnswer>>*>(data);
                // Stays Cancelled for each response but Save, closing the window included.
                SaveAnswer answer = Cancelled{};
                if (response == GTK_RESPONSE_ACCEPT) {
                    // GTK hands over ownership of this string; g_autofree frees it at the end of
                    // the block, after the path has copied it.
                    g_autofree char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                    if (path == nullptr) {
                        answer = NotLocal{};
                    } else {
                        answer = std::filesystem::path(path);
                    }
                }
                (*w)->answer.set_value(std::move(answer));
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            held,
            +[](gpointer data, GClosure*) {
                delete static_cast<std::shared_ptr<Waiting<SaveAnswer>>*>(data);
            },
            GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });
    return answered.get();
}

}  // namespace pelko_desktop::local_hub::dialogs
