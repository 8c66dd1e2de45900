// The VNC running loop and its device reader.

#include "session/running.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "fair.hpp"
#include "keep_alive.hpp"
#include "runtime/race.hpp"
#include "runtime/time.hpp"
#include "session/input.hpp"
#include "session/opening.hpp"
#include "vnc/device.hpp"
#include "vnc/requests.hpp"

namespace gateway::session::running {

using boost::system::error_code;
using guac_protocol::Instruction;

namespace {

using Chunk = std::vector<std::uint8_t>;
using Queue = asio::experimental::channel<void(error_code, std::optional<Chunk>)>;

struct DeviceSide {
    DeviceSide(tcp::socket s, asio::any_io_executor ex)
        : socket(std::move(s)), queue(ex, device_queue_capacity) {}
    tcp::socket socket;
    Queue queue;
    asio::cancellation_signal stop;
    std::optional<std::optional<Chunk>> pending;
    bool ended = false;
};

asio::awaitable<void> read_device(std::shared_ptr<DeviceSide> side) {
    std::vector<std::uint8_t> buffer(device_read_bytes, 0);
    for (;;) {
        auto [ec, n] = co_await side->socket.async_read_some(asio::buffer(buffer),
                                                             asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) {
            break;
        }
        Chunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        auto [sent] = co_await side->queue.async_send(error_code{}, std::move(chunk),
                                                      asio::as_tuple(asio::use_awaitable));
        if (sent) {
            co_return;
        }
    }
    co_await side->queue.async_send(error_code{}, std::nullopt,
                                    asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> wait_device(DeviceSide* side) {
    if (side->ended || side->pending) {
        co_return;
    }
    auto [ec, chunk] = co_await side->queue.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        if (ec == asio::error::operation_aborted ||
            ec == asio::experimental::error::channel_cancelled) {
            throw boost::system::system_error(ec);
        }
        side->pending.emplace(std::nullopt);
        co_return;
    }
    side->pending.emplace(std::move(chunk));
}

struct Continue {};
using Step = std::variant<Continue, Ended>;

class Running {
  public:
    Running(std::shared_ptr<DeviceSide> side, Picture picture, View view, Settings settings)
        : side_(std::move(side)),
          picture_(std::move(picture)),
          view_(view),
          settings_(std::move(settings)) {}

    ~Running() {
        side_->stop.emit(asio::cancellation_type::terminal);
        error_code ignored;
        side_->socket.shutdown(tcp::socket::shutdown_both, ignored);
        side_->socket.close(ignored);
        side_->queue.close();
    }

    Picture& picture() { return picture_; }

    asio::awaitable<bool> write(std::string bytes) {
        const std::span<const std::uint8_t> view(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto ec = co_await hub::write_unless_stalled(side_->socket, view, settings_.stall_limit);
        co_return !ec;
    }

    asio::awaitable<bool> ask_for_update(bool incremental) {
        const auto w =
            static_cast<std::uint16_t>(std::min<std::uint64_t>(picture_.screen().width, 65535));
        const auto h =
            static_cast<std::uint16_t>(std::min<std::uint64_t>(picture_.screen().height, 65535));
        std::string message = vnc::requests::update(incremental, w, h);
        auto ok = co_await write(std::move(message));
        co_return ok;
    }

    asio::awaitable<Step> turn(Hub& hub) {
        if (!hub.ready() && !device_ready()) {
            auto due = picture_.due();
            auto hub_wait = hub.wait();
            auto device_wait = wait_device(side_.get());
            if (due) {
                auto timer = runtime::sleep_until(*due);
                co_await runtime::race(std::move(hub_wait), std::move(device_wait),
                                       std::move(timer));
            } else {
                co_await runtime::race(std::move(hub_wait), std::move(device_wait));
            }
        }
        const bool from_hub = hub.ready();
        const bool from_device = device_ready();
        if (from_hub && (!from_device || coin())) {
            auto in = co_await hub.next();
            if (!in) {
                co_return Ended::HubClosed;
            }
            auto step = co_await on_client(hub, *in);
            co_return step;
        }
        if (from_device) {
            auto chunk = std::move(*side_->pending);
            side_->pending.reset();
            if (!chunk) {
                side_->ended = true;
                Instruction bye{"disconnect", {}};
                co_await hub.send(std::move(bye));
                co_return Ended::DeviceClosed;
            }
            auto step = co_await on_device(hub, *chunk);
            co_return step;
        }
        co_return Continue{};  // the timer: the frame follows
    }

  private:
    bool device_ready() const { return side_->ended || side_->pending.has_value(); }

    asio::awaitable<Step> on_client(Hub& hub, const Instruction& in) {
        (void)hub;
        auto action = clipboard_.read(in);
        if (auto* k = std::get_if<input::Key>(&action)) {
            std::string message = vnc::requests::key(k->keysym, k->pressed);
            auto ok = co_await write(std::move(message));
            if (!ok) {
                co_return Ended::DeviceClosed;
            }
        } else if (auto* p = std::get_if<input::Pointer>(&action)) {
            auto [x, y] = picture_.to_device(p->x, p->y);
            std::string message = vnc::requests::pointer(p->buttons, x, y);
            auto ok = co_await write(std::move(message));
            if (!ok) {
                co_return Ended::DeviceClosed;
            }
        } else if (auto* t = std::get_if<input::Text>(&action)) {
            if (view_.paste) {
                std::string message = vnc::requests::cut_text(t->text);
                auto ok = co_await write(std::move(message));
                if (!ok) {
                    co_return Ended::DeviceClosed;
                }
            }
        } else if (auto* s = std::get_if<input::Sync>(&action)) {
            picture_.drawn(s->stamp);
        } else if (auto* z = std::get_if<input::Size>(&action)) {
            picture_.set_view(z->width, z->height);
        } else if (std::holds_alternative<input::Disconnect>(action)) {
            co_return Ended::HubClosed;
        }
        co_return Continue{};
    }

    asio::awaitable<Step> on_device(Hub& hub, const Chunk& chunk) {
        auto events = device_.receive(chunk, picture_.screen());
        if (!events) {
            auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
            co_return e;
        }
        for (auto& event : *events) {
            if (std::holds_alternative<vnc::Updated>(event)) {
                const bool incremental = !resize_pending_;
                resize_pending_ = false;
                auto ok = co_await ask_for_update(incremental);
                if (!ok) {
                    co_return Ended::DeviceClosed;
                }
            } else if (std::holds_alternative<vnc::Resized>(event)) {
                resize_pending_ = true;
            } else if (auto* cut = std::get_if<vnc::CutText>(&event)) {
                if (view_.copy) {
                    const auto stream = input::copy_to_client(cut->text);
                    auto ec = co_await hub.send(stream);
                    if (ec) {
                        co_return Ended::HubClosed;
                    }
                }
            }
        }
        co_return Continue{};
    }

    std::shared_ptr<DeviceSide> side_;
    Picture picture_;
    View view_;
    Settings settings_;
    vnc::Device device_;
    input::Clipboard clipboard_;
    bool resize_pending_ = false;
};

}  // namespace

asio::awaitable<Ended> run(Hub& hub, tcp::socket device, std::uint16_t width, std::uint16_t height,
                           View view, Settings settings) {
    auto picture =
        Picture::make(width, height, view.width, view.height, view.jpeg, settings.pacing);
    if (!picture) {
        auto e = co_await opening::refuse(hub, 515, Ended::ProtocolViolation);
        co_return e;
    }
    auto ex = co_await asio::this_coro::executor;
    auto side = std::make_shared<DeviceSide>(std::move(device), ex);
    asio::co_spawn(ex, read_device(side),
                   asio::bind_cancellation_slot(side->stop.slot(), KeepAlive(side, ex)));
    Running running(side, std::move(*picture), view, std::move(settings));
    const bool asked = co_await running.ask_for_update(false);
    if (!asked) {
        co_return Ended::DeviceClosed;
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

}  // namespace gateway::session::running
