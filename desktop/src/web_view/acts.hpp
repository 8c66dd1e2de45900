#pragma once

// Which of a tab's navigations the user started, and so which of them may
// leave for the system browser: the tab's opening, a reload, a pin taken
// and a click may each hand one address on; what a page starts by itself
// (a script's navigation, a refresh, a form it sends, a frame) never does,
// however its own origin redirects it.

#include <optional>
#include <string>

namespace pelko_desktop::web_view::acts {

// A navigation as the engine asks about it.
struct Navigation {
    enum class Type { Link, Form, BackForward, Reload, Resubmitted, Other };
    Type type = Type::Other;
    bool gesture = false;     // the engine saw a user's input start it
    bool redirect = false;    // a server's redirect of a load under way
    bool new_window = false;  // a page's new window
    bool loadable = false;    // a scheme the tab may load
    bool own = false;         // of the tab's own origin
    // For a redirect: the view's own address is already the target, as it
    // is for the main frame's load alone, never for a frame's.
    bool main_frame = false;
    std::string target;  // the address as the engine gives it
};

enum class Verdict {
    Load,     // in the tab, as it is
    Follow,   // a new window of the tab's origin: the tab itself goes there
    Drop,     // nowhere
    Browser,  // to the system browser
    // To the system browser, which ends the tab's page load.
    BrowserEndsLoad,
};

// What the shell starts in the view on the user's word.
enum class Started { Load, Reload };

// One tab view's acts (GTK thread only).
class Acts {
  public:
    // The shell starts a load of the address, or a reload, for the user:
    // the next navigation of its kind is the user's.
    void started(Started kind, std::string address = {});
    // A click or an activating key on the view.
    void input();
    // The main frame's load of the address started: an act of the shell's
    // that found no navigation by then has none, and a load owed to an act
    // is the one its navigation asked for, or none.
    void load_started(const std::string& address);
    // The main frame's load committed, failed or finished: nothing of it is
    // redirected from now on.
    void load_settled();

    Verdict decide(const Navigation& n);

  private:
    bool take_input();

    // Whether the main frame's load is one the user started that has not
    // handed an address to the browser: decided (a navigation of the
    // address was, in some frame), or started (the main frame's load of it).
    // A frame's navigation, which starts no load of the main frame's,
    // leaves it as it is.
    enum class Owed { None, Decided, Started };

    std::optional<std::pair<Started, std::string>> pending_;
    Owed owed_ = Owed::None;
    std::string owed_address_;  // while decided
    // An input since the last one that an address went to the browser or a
    // load of the tab's was owed to.
    bool input_ = false;
};

}  // namespace pelko_desktop::web_view::acts
