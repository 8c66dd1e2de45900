#include "fleet/sessions/files/relay.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "fleet/events/process_log.hpp"
#include "fleet/sessions/end/cause.hpp"
#include "fleet/sessions/files/protocol.hpp"
#include "fleet/sessions/files/requests.hpp"
#include "fleet/sessions/upgrade/close.hpp"
#include "fleet/sessions/upgrade/writes.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/ready.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace hub::fleet::sessions::files::relay {

namespace {

using Steady = std::chrono::steady_clock;
using device::Broken;
using protocol::Refusal;
using trail::Direction;
using trail::Outcome;
using upgrade::Incoming;
using RemotePtr = std::shared_ptr<device::Remote>;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::sessions::files"};

// What one device operation gave.
struct Listed {
    device::Result<device::Listing> result;
};
struct Readable {
    device::Result<device::Download> result;
};
struct Created {
    device::Result<sftp::Handle> result;
};
// Chunks of a download in the file's order, each with the length asked.
struct Read {
    struct Piece {
        device::Result<std::string> result;
        std::uint32_t asked = 0;
    };
    std::vector<Piece> pieces;
};
struct Written {
    device::Result<void> result;
};
struct Closed {
    device::Result<void> result;
};
struct Alive {
    device::Result<void> result;
};
using Done = std::variant<Listed, Readable, Created, Read, Written, Closed, Alive>;

// The operations, each a coroutine of its own arguments.
asio::awaitable<Done> listing(RemotePtr remote, std::string path, std::size_t limit) {
    auto listed = co_await remote->list(std::move(path), limit);
    co_return Done(Listed{std::move(listed)});
}

asio::awaitable<Done> download_start(RemotePtr remote, std::string path, pg::Pool pool,
                                     DeviceId device) {
    auto opened = co_await requests::readable(std::move(path), std::move(pool), device, remote);
    co_return Done(Readable{std::move(opened)});
}

asio::awaitable<Done> upload_start(RemotePtr remote, std::string path, pg::Pool pool,
                                   DeviceId device) {
    auto made = co_await requests::created(std::move(path), std::move(pool), device, remote);
    co_return Done(Created{std::move(made)});
}

// A download's reads on the device: those sent and not yet answered, in
// the order of the file, and where the next one starts.
struct Reads {
    struct Ahead {
        device::Remote::RequestId id = 0;
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
    sftp::Handle handle;
    std::uint64_t size = 0;
    std::uint64_t next = 0;
    std::deque<Ahead> ahead;
};
using ReadsPtr = std::shared_ptr<Reads>;

// Tops the reads in flight up to kReadsAhead once kReadsAtOnce of them
// have room (or none is left), all in one write to the device; the failure
// of a send, if one failed.
std::optional<Read::Piece> top_up(device::Remote& remote, Reads& reads) {
    if (reads.ahead.size() + kReadsAtOnce > kReadsAhead && !reads.ahead.empty()) {
        return std::nullopt;
    }
    std::optional<Read::Piece> failed;
    remote.hold();
    while (reads.ahead.size() < kReadsAhead && reads.next < reads.size) {
        const auto length =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(reads.size - reads.next, kChunk));
        const auto sent = remote.send_read(reads.handle, reads.next, length);
        if (!sent) {
            failed = Read::Piece{std::unexpected(sent.error()), length};
            break;
        }
        reads.ahead.push_back({*sent, reads.next, length});
        reads.next += length;
    }
    remote.release();
    return failed;
}

// The next chunk of a download, in the file's order: tops the reads in
// flight up, then takes the answer of the first. A short answer has the
// rest of its range asked again, first in line.
asio::awaitable<Read::Piece> next_chunk(RemotePtr remote, ReadsPtr reads) {
    if (auto failed = top_up(*remote, *reads)) {
        co_return std::move(*failed);
    }
    if (reads->ahead.empty()) {
        co_return Read::Piece{std::unexpected(device::Failure(Broken::Sftp)), 0};
    }
    const Reads::Ahead first = reads->ahead.front();
    auto bytes = co_await remote->read_answer(first.id, first.length);
    reads->ahead.pop_front();
    if (bytes && !bytes->empty() && bytes->size() < first.length) {
        const auto n = static_cast<std::uint32_t>(bytes->size());
        const auto again = remote->send_read(reads->handle, first.offset + n, first.length - n);
        if (!again) {
            co_return Read::Piece{std::unexpected(again.error()), first.length};
        }
        reads->ahead.push_front({*again, first.offset + n, first.length - n});
    }
    co_return Read::Piece{std::move(bytes), first.length};
}

// Up to kChunksPerTurn chunks of a download, fewer at a short or failed
// answer or at the end of the file: the answers behind the first are on
// their way already, and taking them together spares the relay a turn (and
// its cancelled waits) for each.
asio::awaitable<Done> reading(RemotePtr remote, ReadsPtr reads) {
    Read out;
    for (std::size_t i = 0; i < kChunksPerTurn; ++i) {
        auto taking = next_chunk(remote, reads);
        Read::Piece piece = co_await std::move(taking);
        const bool whole = piece.result && piece.result->size() == piece.asked;
        out.pieces.push_back(std::move(piece));
        if (!whole || reads->ahead.empty()) {
            break;
        }
    }
    co_return Done(std::move(out));
}

// An upload's writes sent and not yet answered, oldest first.
struct Writes {
    std::deque<device::Remote::RequestId> ids;
};
using WritesPtr = std::shared_ptr<Writes>;

// The answers to an upload's writes, oldest first, until at most `left`
// are in flight.
asio::awaitable<Done> answering(RemotePtr remote, WritesPtr writes, std::size_t left) {
    while (writes->ids.size() > left) {
        auto answered = co_await remote->write_answer(writes->ids.front());
        writes->ids.pop_front();
        if (!answered) {
            co_return Done(Written{std::move(answered)});
        }
    }
    co_return Done(Written{device::Result<void>{}});
}

asio::awaitable<Done> closing(RemotePtr remote, sftp::Handle handle) {
    auto closed = co_await remote->close(std::move(handle));
    co_return Done(Closed{std::move(closed)});
}

// A cancellation: the close, then for an upload the removal of its file,
// whose outcome is the cancellation's.
asio::awaitable<Done> cancelling(RemotePtr remote, sftp::Handle handle, std::string path,
                                 bool remove) {
    auto closed = co_await remote->close(std::move(handle));
    if (!remove) {
        co_return Done(Closed{std::move(closed)});
    }
    auto removed = co_await remote->remove(std::move(path));
    co_return Done(Closed{std::move(removed)});
}

asio::awaitable<Done> probing(RemotePtr remote) {
    auto alive = co_await remote->alive();
    co_return Done(Alive{std::move(alive)});
}

asio::awaitable<void> delivering(asio::awaitable<Done> body, runtime::OneshotSender<Done> out) {
    Done done = co_await std::move(body);
    out.send(std::move(done));
}

// The operation in flight: a task of its own, so that it outlasts the
// relay's turns, and the slot its result arrives in.
class Work {
  public:
    Work(asio::any_io_executor ex, asio::awaitable<Done> body) {
        auto [sender, receiver] = runtime::oneshot<Done>();
        receiver_.emplace(std::move(receiver));
        task_ = runtime::spawn(std::move(ex), delivering(std::move(body), std::move(sender)));
    }

    // The result; none when the operation stopped without one. Cancelling
    // the wait loses nothing.
    asio::awaitable<std::optional<Done>> result() {
        auto got = co_await receiver_->recv();
        if (!got) {
            co_return std::nullopt;
        }
        co_return std::move(*got);
    }

    // Ready when `result` would end without waiting; then `take` gives it.
    runtime::Readiness readiness() const { return receiver_->readiness(); }
    std::optional<Done> take() { return receiver_->try_recv(); }

    // Stops the operation and waits until it has stopped, so that the SFTP
    // client, whose answers one caller waits for at a time, is free again;
    // a late reply is dropped by the client.
    asio::awaitable<void> stop() {
        task_.abort();
        co_await task_.join();
    }

  private:
    std::optional<runtime::OneshotReceiver<Done>> receiver_;
    runtime::Task<void> task_;
};

enum class HandleState { Opening, Open, Discarding, Closing };
enum class ClosingFor { Complete, Cancelled };

// The one transfer in progress.
struct Active {
    trail::Transfer transfer;
    HandleState state = HandleState::Opening;
    sftp::Handle handle;  // Open only
    ClosingFor closing = ClosingFor::Complete;
    // A download's bytes handed to writes towards the client; the
    // transfer's `done` counts those whose write has completed.
    std::uint64_t handed = 0;

    bool upload() const { return transfer.direction == Direction::Upload; }
};

// An end, or none to go on.
using Step = std::optional<EndReason>;

class Relay {
  public:
    Relay(upgrade::Client client, tickets::FilesTicket ticket, live::FilesRelay attachment,
          Opened opened, Services services, Limits limits)
        : client_(std::move(client)),
          party_{std::move(ticket), std::move(opened.device_name)},
          attachment_(std::move(attachment)),
          remote_(std::move(opened.remote)),
          link_(std::move(opened.link)),
          services_(std::move(services)),
          limits_(limits) {}

    asio::awaitable<void> run() {
        ex_ = co_await asio::this_coro::executor;
        const auto start = Steady::now();
        ping_at_ = start + limits_.ping_period;
        idle_at_ = start + limits_.client_idle;
        keep_alive_at_ = start + limits_.keep_alive;
        Step end;
        while (!end) {
            auto turning = turn();
            end = co_await std::move(turning);
        }
        auto leaving = abandon(*end);
        co_await std::move(leaving);
    }

  private:
    bool reading_client() const {
        return !work_ || (active_ && !active_->upload() && active_->state == HandleState::Open);
    }

    // Waits for the first of the turn's sources, none of them first by
    // rule, and handles it. The timers are one deadline, the earliest of
    // those that count now.
    asio::awaitable<Step> turn() {
        const bool busy = work_.has_value();
        const bool reading = reading_client();
        const bool idle_device = !busy && !active_;
        Steady::time_point deadline = ping_at_;
        if (reading) {
            deadline = std::min(deadline, idle_at_);
        }
        if (busy) {
            deadline = std::min(deadline, work_at_);
        }
        if (idle_device) {
            deadline = std::min(deadline, keep_alive_at_);
        }
        std::array<runtime::Readiness, 3> sources{
            end_readiness(), reading ? client_.readiness() : runtime::Readiness{},
            busy ? work_->readiness() : runtime::Readiness{}};
        auto waiting = runtime::first_ready(std::move(sources), deadline);
        const std::optional<std::size_t> ready = co_await std::move(waiting);
        if (!ready) {
            const auto now = Steady::now();
            if (now >= ping_at_) {
                auto sending = send(false, std::string(protocol::kPing));
                co_return co_await std::move(sending);
            }
            if (reading && now >= idle_at_) {
                auto waiting_message = client_.try_next();
                if (!waiting_message) {
                    co_return EndReason::Timeout;
                }
                auto handling = on_client(std::move(*waiting_message));
                co_return co_await std::move(handling);
            }
            if (busy && now >= work_at_) {
                co_return broken(Broken::Sftp);
            }
            if (idle_device && now >= keep_alive_at_) {
                start(probing(remote_));
            }
            co_return std::nullopt;
        }
        switch (*ready) {
            case 0: {
                auto ending = ended();
                const live::EndCause cause = co_await std::move(ending);
                co_return cause.reason;
            }
            case 1: {
                auto message = client_.try_next();
                if (!message) {
                    co_return std::nullopt;
                }
                auto handling = on_client(std::move(*message));
                co_return co_await std::move(handling);
            }
            default: {
                std::optional<Done> got = work_->take();
                work_.reset();
                const auto now = Steady::now();
                keep_alive_at_ = now + limits_.keep_alive;
                idle_at_ = now + limits_.client_idle;
                if (!got) {
                    co_return broken(Broken::Sftp);
                }
                auto handling = on_done(std::move(*got));
                co_return co_await std::move(handling);
            }
        }
    }

    // Ready once the live session has ended (see `ended`).
    runtime::Readiness end_readiness() {
        if (cause_) {
            return runtime::Readiness::now();
        }
        auto has_cause = [](const std::optional<live::EndCause>& v) { return v.has_value(); };
        return attachment_.tunnel_signal().readiness(has_cause);
    }

    // The live session's end as the files session takes it: the hub's stop,
    // or the terminal session ending for any other reason (also when its
    // signal went away).
    asio::awaitable<live::EndCause> ended() {
        if (!cause_) {
            auto has_cause = [](const std::optional<live::EndCause>& v) { return v.has_value(); };
            auto waiting = attachment_.tunnel_signal().wait_for(has_cause);
            auto got = co_await std::move(waiting);
            const bool stopping = got && *got && (*got)->reason == EndReason::HubShutdown;
            cause_ = stopping ? EndReason::HubShutdown : EndReason::RemoteClosed;
        }
        co_return live::EndCause{*cause_, std::nullopt};
    }

    asio::awaitable<Step> on_client(Incoming in) {
        idle_at_ = Steady::now() + limits_.client_idle;
        switch (in.kind) {
            case Incoming::Kind::Ended:
                co_return end::cause::reason_of(end::cause::unreadable(in.error));
            case Incoming::Kind::Text: {
                auto parsed = protocol::parse(in.bytes);
                if (auto* wire = std::get_if<protocol::Wire>(&parsed)) {
                    auto handling = on_request(std::move(*wire));
                    co_return co_await std::move(handling);
                }
                co_return EndReason::ProtocolError;
            }
            case Incoming::Kind::Binary:
                co_return on_frame(std::move(in.bytes), in.front);
        }
        co_return EndReason::ProtocolError;
    }

    asio::awaitable<Step> on_request(protocol::Wire wire) {
        if (std::holds_alternative<protocol::Cancel>(wire)) {
            auto cancelling_step = on_cancel();
            co_return co_await std::move(cancelling_step);
        }
        if (std::holds_alternative<protocol::Ping>(wire)) {
            co_return std::nullopt;
        }
        if (active_) {
            co_return EndReason::ProtocolError;
        }
        const DeviceId device = party_.ticket.device;
        if (auto* list = std::get_if<protocol::List>(&wire)) {
            start(listing(remote_, std::move(list->path), limits_.listing_limit));
        } else if (auto* download = std::get_if<protocol::Download>(&wire)) {
            active_ = Active{{download->path, 0, 0, Direction::Download}};
            start(download_start(remote_, std::move(download->path), services_.pool, device));
        } else if (auto* upload = std::get_if<protocol::Upload>(&wire)) {
            active_ = Active{{upload->path, upload->size, 0, Direction::Upload}};
            start(upload_start(remote_, std::move(upload->path), services_.pool, device));
        }
        co_return std::nullopt;
    }

    asio::awaitable<Step> on_cancel() {
        if (!active_) {
            co_return std::nullopt;
        }
        switch (active_->state) {
            case HandleState::Opening:
            case HandleState::Closing:
                co_return std::nullopt;
            case HandleState::Discarding:
                active_.reset();
                co_return std::nullopt;
            case HandleState::Open:
                break;
        }
        // The reads or writes in flight are given up: their replies are
        // dropped.
        if (work_) {
            auto stopping = work_->stop();
            co_await std::move(stopping);
            work_.reset();
        }
        forget_in_flight();
        active_->state = HandleState::Closing;
        active_->closing = ClosingFor::Cancelled;
        start(cancelling(remote_, std::move(active_->handle), active_->transfer.path,
                         active_->upload()));
        co_return std::nullopt;
    }

    // A binary message: its bytes follow the first `front` of `frame`.
    Step on_frame(std::string frame, std::size_t front) {
        if (!active_ || !active_->upload()) {
            return EndReason::ProtocolError;
        }
        trail::Transfer& t = active_->transfer;
        const std::size_t size = frame.size() - front;
        if (size > t.size - t.done) {
            return EndReason::ProtocolError;
        }
        const std::uint64_t offset = t.done;
        t.done += size;
        switch (active_->state) {
            case HandleState::Opening:
            case HandleState::Closing:
                return EndReason::ProtocolError;
            case HandleState::Open: {
                // The write is sent at once, and the client read on, until
                // kWritesAhead are in flight: then the relay waits for the
                // answers until half of them are in, and after the last
                // frame for all of them.
                if (size == 0) {
                    return std::nullopt;
                }
                const auto sent =
                    remote_->send_write(active_->handle, offset, std::move(frame), front);
                if (!sent) {
                    return broken(broken_of(sent));
                }
                writes_->ids.push_back(*sent);
                if (t.done == t.size) {
                    start(answering(remote_, writes_, 0));
                } else if (writes_->ids.size() >= kWritesAhead) {
                    start(answering(remote_, writes_, kWritesAhead / 2));
                }
                return std::nullopt;
            }
            case HandleState::Discarding:
                if (t.done == t.size) {
                    active_.reset();
                }
                return std::nullopt;
        }
        return std::nullopt;
    }

    // Forgets the reads and writes sent and not yet answered: their late
    // answers are dropped. Only while no operation runs, which shares them.
    void forget_in_flight() {
        if (reads_) {
            for (const auto& a : reads_->ahead) {
                remote_->forget(a.id);
            }
            reads_.reset();
        }
        if (writes_) {
            for (const auto id : writes_->ids) {
                remote_->forget(id);
            }
            writes_.reset();
        }
    }

    template <class T>
    static const Refusal* refusal_of(const device::Result<T>& r) {
        return r ? nullptr : std::get_if<Refusal>(&r.error());
    }
    template <class T>
    static Broken broken_of(const device::Result<T>& r) {
        return std::get<Broken>(r.error());
    }

    asio::awaitable<Step> on_done(Done done) {
        if (auto* listed = std::get_if<Listed>(&done)) {
            if (listed->result) {
                protocol::Entries entries{std::move(listed->result->path),
                                          std::move(listed->result->entries)};
                auto sending = send(false, protocol::render(std::move(entries)));
                co_return co_await std::move(sending);
            }
            if (const Refusal* r = refusal_of(listed->result)) {
                auto sending = send(false, protocol::render(protocol::Refused{*r}));
                co_return co_await std::move(sending);
            }
            co_return broken(broken_of(listed->result));
        }
        if (auto* readable = std::get_if<Readable>(&done)) {
            if (readable->result) {
                auto opening = opened(std::move(readable->result->handle), readable->result->size);
                co_return co_await std::move(opening);
            }
            if (const Refusal* r = refusal_of(readable->result)) {
                auto refusing = refused(*r);
                co_return co_await std::move(refusing);
            }
            co_return broken(broken_of(readable->result));
        }
        if (auto* created = std::get_if<Created>(&done)) {
            if (created->result) {
                auto opening = opened(std::move(*created->result), std::nullopt);
                co_return co_await std::move(opening);
            }
            if (const Refusal* r = refusal_of(created->result)) {
                auto refusing = refused(*r);
                co_return co_await std::move(refusing);
            }
            co_return broken(broken_of(created->result));
        }
        if (auto* read = std::get_if<Read>(&done)) {
            auto reading_step = on_read(std::move(*read));
            co_return co_await std::move(reading_step);
        }
        if (auto* written = std::get_if<Written>(&done)) {
            if (!written->result) {
                co_return broken(broken_of(written->result));
            }
            close_if_complete();
            co_return std::nullopt;
        }
        if (auto* closed_now = std::get_if<Closed>(&done)) {
            auto closing_step = closed(std::move(closed_now->result));
            co_return co_await std::move(closing_step);
        }
        const auto& alive = std::get<Alive>(done);
        if (!alive.result) {
            co_return broken(broken_of(alive.result));
        }
        co_return std::nullopt;
    }

    asio::awaitable<Step> opened(sftp::Handle handle, std::optional<std::uint64_t> size) {
        if (!active_) {
            co_return EndReason::GatewayError;
        }
        active_->state = HandleState::Open;
        active_->handle = std::move(handle);
        if (!size) {
            // An upload: its frames come next; one of size 0 is complete now.
            writes_ = std::make_shared<Writes>();
            close_if_complete();
            co_return std::nullopt;
        }
        active_->transfer.size = *size;
        reads_ = std::make_shared<Reads>(Reads{active_->handle, *size, 0, {}});
        auto sending = send(false, protocol::render(protocol::DownloadStarts{*size}));
        if (auto end = co_await std::move(sending)) {
            co_return end;
        }
        if (!close_if_complete()) {
            read_next();
        }
        co_return std::nullopt;
    }

    // The chunks go to the client as one write, not waited for: the next
    // ones are asked of the device meanwhile, and that write waits for
    // this one (a window of two turns' chunks towards the client). They
    // count as moved once that write has completed (`write_ended`).
    asio::awaitable<Step> on_read(Read read) {
        std::vector<std::string> chunks;
        chunks.reserve(read.pieces.size());
        Step failed;
        std::uint64_t handed = active_ ? active_->handed : 0;
        for (auto& piece : read.pieces) {
            if (!piece.result) {
                failed = broken(broken_of(piece.result));
                break;
            }
            if (!active_) {
                failed = EndReason::GatewayError;
                break;
            }
            const std::uint64_t size = active_->transfer.size;
            const std::size_t n = piece.result->size();
            // More than asked, more than is left, or nothing before the end:
            // the file changed under the download.
            if (n > piece.asked || n > size - handed || (n == 0 && handed < size)) {
                failed = broken(Broken::Sftp);
                break;
            }
            handed += n;
            chunks.push_back(std::move(*piece.result));
        }
        if (!chunks.empty()) {
            auto handing = hand(std::move(chunks));
            if (auto end = co_await std::move(handing)) {
                co_return end;
            }
            active_->handed = handed;
        }
        if (failed) {
            co_return failed;
        }
        if (!close_if_complete()) {
            read_next();
        }
        co_return std::nullopt;
    }

    void read_next() {
        if (!active_ || active_->state != HandleState::Open || !reads_) {
            return;
        }
        start(reading(remote_, reads_));
    }

    // Closes the file once the device has nothing more to give or take: a
    // download's last bytes are handed to the client, an upload's written.
    bool close_if_complete() {
        if (!active_ || active_->state != HandleState::Open) {
            return false;
        }
        const std::uint64_t moved = active_->upload() ? active_->transfer.done : active_->handed;
        if (moved != active_->transfer.size || (writes_ && !writes_->ids.empty())) {
            return false;
        }
        forget_in_flight();
        active_->state = HandleState::Closing;
        active_->closing = ClosingFor::Complete;
        start(closing(remote_, std::move(active_->handle)));
        return true;
    }

    asio::awaitable<Step> refused(Refusal refusal) {
        if (!active_) {
            co_return EndReason::GatewayError;
        }
        Active taken = std::move(*active_);
        active_.reset();
        auto auditing = audit(taken.transfer, refusal, Outcome::Refused);
        if (!co_await std::move(auditing)) {
            co_return EndReason::GatewayError;
        }
        auto sending = send(false, protocol::render(protocol::Refused{refusal}));
        if (auto end = co_await std::move(sending)) {
            co_return end;
        }
        if (taken.upload() && taken.transfer.size > 0) {
            // The client may already be sending its bytes: they are taken
            // and dropped until the declared size has come.
            taken.state = HandleState::Discarding;
            active_ = std::move(taken);
        }
        co_return std::nullopt;
    }

    asio::awaitable<Step> closed(device::Result<void> result) {
        if (!active_ || active_->state != HandleState::Closing) {
            co_return EndReason::GatewayError;
        }
        if (!result && active_->upload()) {
            // Neither a complete upload whose close failed nor a cancelled
            // one whose file may still be there is settled: the end removes
            // the file again and records the transfer as failed.
            co_return broken(Broken::Sftp);
        }
        if (!active_->upload()) {
            // A download is recorded with what the client's socket took: the
            // write of its last chunks first. An end meanwhile records it as
            // the end does.
            auto before = flushed();
            if (auto end = co_await std::move(before)) {
                co_return end;
            }
        }
        Active taken = std::move(*active_);
        active_.reset();
        const Outcome outcome =
            taken.closing == ClosingFor::Complete ? Outcome::Done : Outcome::Cancelled;
        auto auditing = audit(taken.transfer, std::nullopt, outcome);
        if (!co_await std::move(auditing)) {
            co_return EndReason::GatewayError;
        }
        auto sending = send(false, std::string(protocol::kDone));
        co_return co_await std::move(sending);
    }

    // Starts an operation; none may be in flight.
    void start(asio::awaitable<Done> operation) {
        work_.emplace(ex_, std::move(operation));
        work_at_ = Steady::now() + limits_.device_answer;
    }

    // Sends one message within the client's limit, after the write in
    // flight, or ends as `flushed` does.
    asio::awaitable<Step> send(bool binary, std::string bytes) {
        auto before = flushed();
        if (auto end = co_await std::move(before)) {
            co_return end;
        }
        client_.begin_write(ex_, binary, std::move(bytes));
        write_begun_ = Steady::now();
        auto after = flushed();
        if (auto end = co_await std::move(after)) {
            co_return end;
        }
        ping_at_ = Steady::now() + limits_.ping_period;
        co_return std::nullopt;
    }

    // Hands a download's chunks to the client as binary messages once the
    // write before them is out, without waiting for them.
    asio::awaitable<Step> hand(std::vector<std::string> chunks) {
        auto before = flushed();
        if (auto end = co_await std::move(before)) {
            co_return end;
        }
        std::uint64_t bytes = 0;
        for (const auto& chunk : chunks) {
            bytes += chunk.size();
        }
        client_.begin_write(ex_, true, std::move(chunks));
        writing_ = bytes;
        write_begun_ = Steady::now();
        ping_at_ = write_begun_ + limits_.ping_period;
        co_return std::nullopt;
    }

    // The write in flight has ended: a download's bytes in it count as moved
    // when it completed. What the hub knows of them ends there: the socket
    // took them, and the kernel's buffers, its own and the client's, may
    // still hold them when the client goes without reading them.
    void write_ended(bool completed) {
        if (completed && active_ && !active_->upload()) {
            active_->transfer.done += writing_;
        }
        writing_ = 0;
    }

    // At the end, a download's write still in flight counts once it
    // completes within the close's limit; past that the connection is cut
    // under it, as the close would cut it, and its bytes do not count.
    asio::awaitable<void> settle_write() {
        if (writing_ == 0 || !client_.writing()) {
            co_return;
        }
        const auto deadline = Steady::now() + upgrade::writes::kCloseLimit;
        std::array<runtime::Readiness, 1> outcome{client_.written_readiness()};
        auto waiting = runtime::first_ready(std::move(outcome), deadline);
        const std::optional<std::size_t> ready = co_await std::move(waiting);
        if (!ready) {
            client_.cut();
            write_ended(false);
            co_return;
        }
        auto taking = client_.written();
        const bool failed = static_cast<bool>(co_await std::move(taking));
        write_ended(!failed);
    }

    // Waits for the write in flight, if there is one, within the client's
    // limit from its start, or ends: the operator's end when the
    // connection broke, a timeout when the client did not take it in time,
    // or the live session's end meanwhile. A write given up on stays in
    // flight until the close cuts it off.
    asio::awaitable<Step> flushed() {
        if (!client_.writing()) {
            co_return std::nullopt;
        }
        const auto deadline = write_begun_ + limits_.client_idle;
        std::array<runtime::Readiness, 2> outcomes{client_.written_readiness(), end_readiness()};
        auto waiting = runtime::first_ready(std::move(outcomes), deadline);
        const std::optional<std::size_t> ready = co_await std::move(waiting);
        if (!ready) {
            co_return EndReason::Timeout;
        }
        if (*ready == 1) {
            auto ending = ended();
            const live::EndCause cause = co_await std::move(ending);
            co_return cause.reason;
        }
        auto taking = client_.written();
        const bool failed = static_cast<bool>(co_await std::move(taking));
        write_ended(!failed);
        if (failed) {
            co_return EndReason::Operator;
        }
        co_return std::nullopt;
    }

    Step broken(Broken why) {
        const std::string session = party_.ticket.session.to_string();
        logger.warn("the files tunnel failed",
                    {{"session", session}, {"error", std::string(device::display(why))}});
        return EndReason::GatewayError;
    }

    asio::awaitable<bool> audit(trail::Transfer transfer, std::optional<Refusal> refusal,
                                Outcome outcome) {
        events::TrailEntry entry = trail::entry(transfer, refusal, outcome, party_);
        const Instant at = services_.clock->now();
        auto writing_entry =
            trail::audit(services_.pool, services_.bus, party_, at, std::move(entry));
        auto written = co_await std::move(writing_entry);
        if (!written) {
            logger.error("the files tunnel could not record a transfer",
                         {{"error", display(written.error())}});
            co_return false;
        }
        co_return true;
    }

    // Takes an unfinished upload's file away: true once nothing of it is
    // left on the device (or nothing was made). The operation in flight
    // finishes first, since one caller waits for the SFTP answers at a time.
    static asio::awaitable<bool> leave_upload(RemotePtr remote, Work* work, HandleState state,
                                              sftp::Handle handle, std::string path) {
        std::optional<Done> last;
        if (work != nullptr) {
            auto finishing = work->result();
            last = co_await std::move(finishing);
        }
        switch (state) {
            case HandleState::Discarding:
                co_return true;
            case HandleState::Opening: {
                auto* created = last ? std::get_if<Created>(&*last) : nullptr;
                if (created == nullptr || !created->result) {
                    co_return true;
                }
                handle = std::move(*created->result);
                break;
            }
            case HandleState::Open:
                break;
            case HandleState::Closing: {
                auto removing = remote->remove(path);
                co_return (co_await std::move(removing)).has_value();
            }
        }
        auto closing_it = remote->close(std::move(handle));
        co_await std::move(closing_it);
        auto removing = remote->remove(std::move(path));
        co_return (co_await std::move(removing)).has_value();
    }

    asio::awaitable<void> abandon(EndReason reason) {
        auto settling = settle_write();
        co_await std::move(settling);
        std::optional<Work> work = std::move(work_);
        work_.reset();
        std::optional<Active> active = std::move(active_);
        active_.reset();
        if (active) {
            Outcome outcome =
                reason == EndReason::GatewayError ? Outcome::Failed : Outcome::Cancelled;
            if (active->upload()) {
                Work* in_flight = work ? &*work : nullptr;
                auto leaving = leave_upload(remote_, in_flight, active->state, active->handle,
                                            active->transfer.path);
                auto left = co_await runtime::timeout(kLeaveLimit, std::move(leaving));
                if (!left || !*left) {
                    outcome = Outcome::Failed;
                }
            }
            if (active->state != HandleState::Discarding) {
                auto auditing = audit(active->transfer, std::nullopt, outcome);
                co_await std::move(auditing);
            }
        }
        if (work) {
            auto stopping = work->stop();
            co_await runtime::timeout(kLeaveLimit, std::move(stopping));
        }
        auto closing_client = upgrade::writes::close(std::move(client_), std::nullopt, reason);
        co_await std::move(closing_client);
        auto leaving_device = leave_device(remote_, &link_);
        co_await runtime::timeout(kLeaveLimit, std::move(leaving_device));
    }

    static asio::awaitable<void> leave_device(RemotePtr remote, ssh::link::SshLink* link) {
        co_await remote->end();
        co_await link->close();
    }

    upgrade::Client client_;
    trail::Party party_;
    live::FilesRelay attachment_;
    RemotePtr remote_;
    ssh::link::SshLink link_;
    Services services_;
    Limits limits_;
    asio::any_io_executor ex_;

    std::optional<EndReason> cause_;
    std::optional<Active> active_;
    std::optional<Work> work_;
    // A download's reads, and an upload's writes in flight, oldest first.
    ReadsPtr reads_;
    WritesPtr writes_;
    Steady::time_point ping_at_;
    Steady::time_point idle_at_;
    Steady::time_point keep_alive_at_;
    Steady::time_point work_at_;
    // When the write in flight towards the client began, and the download
    // bytes it carries.
    Steady::time_point write_begun_;
    std::uint64_t writing_ = 0;
};

}  // namespace

asio::awaitable<void> run(upgrade::Client client, tickets::FilesTicket ticket,
                          live::FilesRelay attachment, Opened opened, Services services,
                          Limits limits) {
    auto relay =
        std::make_unique<Relay>(std::move(client), std::move(ticket), std::move(attachment),
                                std::move(opened), std::move(services), limits);
    co_await relay->run();
}

}  // namespace hub::fleet::sessions::files::relay
