// The RDP running loop.

#include "session/rdp/running.hpp"

#include <optional>
#include <string>

#include "fair.hpp"
#include "rdp/clipboard.hpp"
#include "rdp/sizing.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "session/input.hpp"
#include "session/opening.hpp"

namespace gateway::session::rdp::running {

namespace device = gateway::rdp::device;
namespace clipboard = gateway::rdp::clipboard;
namespace sizing = gateway::rdp::sizing;
using guac_protocol::Instruction;
using Clock = std::chrono::steady_clock;

namespace {

struct Continue {};
using Step = std::variant<Continue, Ended>;

class Running {
  public:
    Running(device::Connection& d, Picture picture, View view, bool display_update,
            Settings settings)
        : device_(d),
          picture_(std::move(picture)),
          view_(view),
          display_update_(display_update),
          settings_(std::move(settings)),
          start_(Clock::now()) {}

    Picture& picture() { return picture_; }

    asio::awaitable<Step> turn(Hub& hub) {
        if (!hub.ready() && !device_.ready()) {
            std::optional<Clock::time_point> deadline = picture_.due();
            if (auto when = requests_.when()) {
                const auto at = start_ + *when;
                if (!deadline || at < *deadline) {
                    deadline = at;
                }
            }
            auto hub_wait = hub.wait();
            auto device_wait = device_.wait();
            if (deadline) {
                auto timer = runtime::sleep_until(*deadline);
                co_await runtime::race(std::move(hub_wait), std::move(device_wait),
                                       std::move(timer));
            } else {
                co_await runtime::race(std::move(hub_wait), std::move(device_wait));
            }
        }
        const bool from_hub = hub.ready();
        const bool from_device = device_.ready();
        Step step = Continue{};
        if (from_hub && (!from_device || coin())) {
            auto in = co_await hub.next();
            if (!in) {
                co_return Ended::HubClosed;
            }
            step = co_await on_client(hub, *in);
        } else if (from_device) {
            step = co_await on_device(hub);
        }
        if (std::holds_alternative<Ended>(step)) {
            co_return step;
        }
        auto sized = co_await ask_for_size();
        co_return sized;
    }

  private:
    Clock::duration since_start() const { return Clock::now() - start_; }

    asio::awaitable<bool> send(device::Command c) {
        auto ok = co_await device_.send(std::move(c), settings_.stall_limit);
        co_return ok;
    }

    asio::awaitable<Step> ask_for_size() {
        if (!display_update_) {
            co_return Continue{};
        }
        const auto now = since_start();
        auto size = requests_.due(picture_.screen().width, picture_.screen().height, now);
        if (!size) {
            co_return Continue{};
        }
        if (!device_.display_ready()) {
            requests_.not_asked(now);
            co_return Continue{};
        }
        requests_.clear();
        auto ok = co_await send(device::Layout{size->width, size->height});
        if (!ok) {
            co_return Ended::DeviceClosed;
        }
        co_return Continue{};
    }

    asio::awaitable<Step> on_clipboard(Hub& hub, const clipboard::Said& said) {
        auto r = clipboard::reply(said, view_.copy, view_.paste, pending_);
        if (auto* copy = std::get_if<clipboard::CopyToHub>(&r)) {
            const auto stream = input::copy_to_client(copy->text);
            auto ec = co_await hub.send(stream);
            if (ec) {
                co_return Ended::HubClosed;
            }
            co_return Continue{};
        }
        std::optional<device::Command> c;
        if (auto* o = std::get_if<clipboard::OfferText>(&r)) {
            c = *o;
        } else if (std::holds_alternative<clipboard::AskForText>(r)) {
            c = clipboard::AskForText{};
        } else if (auto* g = std::get_if<clipboard::GiveText>(&r)) {
            c = std::move(*g);
        }
        if (c) {
            auto ok = co_await send(std::move(*c));
            if (!ok) {
                co_return Ended::DeviceClosed;
            }
        }
        co_return Continue{};
    }

    asio::awaitable<Step> on_client(Hub& hub, const Instruction& in) {
        auto action = clipboard_.read(in);
        if (auto* k = std::get_if<input::Key>(&action)) {
            auto ok = co_await send(device::Key{k->keysym, k->pressed});
            if (!ok) {
                co_return Ended::DeviceClosed;
            }
        } else if (auto* p = std::get_if<input::Pointer>(&action)) {
            auto [x, y] = picture_.to_device(p->x, p->y);
            auto ok = co_await send(device::Point{x, y, p->buttons});
            if (!ok) {
                co_return Ended::DeviceClosed;
            }
        } else if (auto* t = std::get_if<input::Text>(&action)) {
            if (view_.paste) {
                pending_ = std::move(t->text);
                auto step = co_await on_clipboard(hub, clipboard::WhatIsThere{});
                co_return step;
            }
        } else if (auto* s = std::get_if<input::Sync>(&action)) {
            picture_.drawn(s->stamp);
        } else if (auto* z = std::get_if<input::Size>(&action)) {
            picture_.set_view(z->width, z->height);
            if (display_update_) {
                requests_.view_changed(z->width, z->height, since_start());
            }
        } else if (std::holds_alternative<input::Disconnect>(action)) {
            co_return Ended::HubClosed;
        }
        co_return Continue{};
    }

    asio::awaitable<Step> left(Hub& hub) {
        Instruction bye{"disconnect", {}};
        co_await hub.send(std::move(bye));
        co_return Ended::DeviceClosed;
    }

    asio::awaitable<Step> on_device(Hub& hub) {
        auto event = device_.take();
        if (!event) {
            auto step = co_await left(hub);  // the thread ended
            co_return step;
        }
        if (auto* d = std::get_if<device::Drawn>(&*event)) {
            for (const auto& part : d->parts) {
                if (!picture_.screen().write(part.area, part.rgb)) {
                    auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
                    co_return e;
                }
            }
        } else if (auto* r = std::get_if<device::Resized>(&*event)) {
            if (!picture_.screen().resize(r->width, r->height)) {
                auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
                co_return e;
            }
        } else if (auto* n = std::get_if<device::Notice>(&*event)) {
            auto step = co_await on_clipboard(hub, n->said);
            co_return step;
        } else if (std::holds_alternative<device::Left>(*event)) {
            auto step = co_await left(hub);
            co_return step;
        } else if (std::holds_alternative<device::Violation>(*event)) {
            auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
            co_return e;
        }
        co_return Continue{};
    }

    device::Connection& device_;
    Picture picture_;
    View view_;
    bool display_update_;
    Settings settings_;
    Clock::time_point start_;
    input::Clipboard clipboard_;
    std::optional<std::string> pending_;
    sizing::ViewRequests requests_;
};

}  // namespace

asio::awaitable<Ended> run(Hub& hub, device::Connection& device, std::uint16_t width,
                           std::uint16_t height, View view, bool display_update,
                           Settings settings) {
    auto picture =
        Picture::make(width, height, view.width, view.height, view.jpeg, settings.pacing);
    if (!picture) {
        auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
        co_return e;
    }
    Running running(device, std::move(*picture), view, display_update, std::move(settings));
    auto first = co_await running.picture().send_frame(hub);
    if (first) {
        co_return *first;
    }
    for (;;) {
        auto step = co_await running.turn(hub);
        if (auto* e = std::get_if<Ended>(&step)) {
            co_return *e;
        }
        auto sent = co_await running.picture().send_frame(hub);
        if (sent) {
            co_return *sent;
        }
    }
}

}  // namespace gateway::session::rdp::running
