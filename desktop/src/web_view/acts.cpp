// The user's acts in a tab view, and where each navigation goes by them.

#include "web_view/acts.hpp"

namespace pelko_desktop::web_view::acts {

void Acts::started(Started kind, std::string address) {
    pending_.emplace(kind, std::move(address));
}

void Acts::input() {
    input_ = true;
}

void Acts::load_started(const std::string& address) {
    // Whichever load started first, the shell's act now has its navigation
    // or never will: one left waiting could go to a page's own later on.
    pending_.reset();
    owed_ = owed_ == Owed::Decided && address == owed_address_ ? Owed::Started : Owed::None;
    owed_address_.clear();
}

void Acts::load_settled() {
    if (owed_ == Owed::Started) {
        owed_ = Owed::None;
    }
}

bool Acts::take_input() {
    const bool had = input_;
    input_ = false;
    return had;
}

Verdict Acts::decide(const Navigation& n) {
    using Type = Navigation::Type;
    if (n.new_window) {
        if (!n.loadable) {
            return Verdict::Drop;
        }
        const bool user = n.gesture && take_input();
        if (n.own) {
            if (user) {
                pending_.emplace(Started::Load, n.target);
            }
            return Verdict::Follow;
        }
        return user ? Verdict::Browser : Verdict::Drop;
    }
    if (n.redirect) {
        if (!n.loadable) {
            owed_ = Owed::None;
            return Verdict::Drop;
        }
        if (n.own) {
            return Verdict::Load;
        }
        // A frame's redirect, or one of a load the page started, goes
        // nowhere; the user's load hands on one address and ends.
        if (owed_ != Owed::Started || !n.main_frame) {
            return Verdict::Drop;
        }
        owed_ = Owed::None;
        return Verdict::BrowserEndsLoad;
    }
    // A navigation of its own, of the main frame or a frame: owed to an act
    // when the user started it, and otherwise leaving what is owed to the
    // start of the main frame's next load.
    bool user = false;
    if (pending_) {
        const auto& [kind, address] = *pending_;
        user = kind == Started::Load ? n.type == Type::Other && !n.gesture && n.target == address
                                     : n.type == Type::Reload || n.type == Type::Resubmitted;
        if (user) {
            pending_.reset();
        }
    }
    user = user || (n.gesture && take_input());
    if (user && n.loadable && n.own) {
        owed_ = Owed::Decided;
        owed_address_ = n.target;
    }
    if (!n.loadable) {
        return Verdict::Drop;
    }
    if (n.own) {
        return Verdict::Load;
    }
    return user ? Verdict::Browser : Verdict::Drop;
}

}  // namespace pelko_desktop::web_view::acts
