/*
 * Carries out a files session's requests on the device over SFTP and sorts what goes wrong into
 * two kinds. Path operations such as listing, opening and creating translate the device's status,
 * so a missing or forbidden file becomes a refusal and the session goes on. Transfers on an open
 * handle, removal and the keep-alive treat failure as a broken device side, apart from the few
 * statuses that count as success. Handles opened along the way are closed here when the operation
 * cannot hand them on. A session begins with start, which wraps the SFTP client in the shared
 * Remote that the other calls go through.
 */
#include "fleet/sessions/files/device.hpp"

#include "fleet/ssh/sign_in.hpp"

namespace hub::fleet::sessions::files {

namespace {

using sftp::Status;

// The POSIX file type bits of a mode. A mode of 0100644 masked with 0170000 leaves 0100000, a
// regular file.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 0040000;
constexpr std::uint32_t kSymlink = 0120000;
constexpr std::size_t kMaxName = 1024;

// A failure without a status equals no Status, so callers that care about that case must test for
// it themselves.
bool is(const sftp::Failure& f, Status s) {
    return f.status == std::optional<std::uint32_t>(static_cast<std::uint32_t>(s));
}

// Attributes without permissions do not tell the type, so they do not count as a regular file.
bool regular(const sftp::Attributes& a) {
    return a.permissions && (*a.permissions & kTypeMask) == kRegular;
}

}  // namespace

namespace device {

std::string_view display(Broken broken) {
    return broken == Broken::Sftp ? "the SFTP session with the device failed"
                                  : "the device's settings could not be read";
}

std::optional<Entry> entry(const sftp::Name& name) {
    const std::string& n = name.filename;
    // The size limit counts bytes, not characters. A name with a slash would point into another
    // folder once joined to a path, and without permissions the kind cannot be told.
    if (n.empty() || n.size() > kMaxName || n == "." || n == ".." ||
        n.find('/') != std::string::npos || n.find('\0') != std::string::npos ||
        !ssh::sign_in::is_utf8(n) || !name.attrs.permissions) {
        return std::nullopt;
    }
    Entry e;
    // A mode of 0120777 leaves 0120000, a link, whatever it points to. Sockets, pipes and device
    // nodes reach the default and are left out.
    switch (*name.attrs.permissions & kTypeMask) {
        case kRegular:
            e.kind = protocol::Kind::File;
            break;
        case kDirectory:
            e.kind = protocol::Kind::Dir;
            break;
        case kSymlink:
            e.kind = protocol::Kind::Link;
            break;
        default:
            return std::nullopt;
    }
    e.name = n;
    e.size = name.attrs.size;
    if (name.attrs.mtime) {
        e.modified_at = *name.attrs.mtime;
    }
    return e;
}

Failure mapped(const sftp::Failure& failure) {
    // The missing status needs its own test: is() answers false for it, and it would otherwise end
    // up as Denied and keep a dead session going.
    if (!failure.status || is(failure, Status::NoConnection) ||
        is(failure, Status::ConnectionLost)) {
        return Broken::Sftp;
    }
    if (is(failure, Status::NoSuchFile)) {
        return Refusal::NotFound;
    }
    return Refusal::Denied;
}

asio::awaitable<Result<Listing>> Remote::list(std::string path, std::size_t limit) {
    // Resolving first turns a relative path or one with ".." into the device's own form, which is
    // both what gets opened and what the operator is shown.
    auto resolved = co_await client_.realpath(std::move(path));
    if (!resolved) {
        co_return std::unexpected(mapped(resolved.error()));
    }
    // A path that is no text could not be shown, nor asked for again.
    if (resolved->empty() || resolved->front().filename.size() > kMaxPath ||
        !ssh::sign_in::is_utf8(resolved->front().filename)) {
        co_return std::unexpected(Refusal::Denied);
    }
    Listing out;
    out.path = std::move(resolved->front().filename);
    auto handle = co_await client_.opendir(out.path);
    if (!handle) {
        co_return std::unexpected(mapped(handle.error()));
    }
    // The result is held, not returned at once, so that the directory handle is closed on the
    // failing path too.
    auto read = co_await entries(*handle, limit);
    // The directory is closed whatever the reading gave; its failure does
    // not count.
    auto closing = client_.close(*handle);
    co_await std::move(closing);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    out.entries = std::move(*read);
    co_return out;
}

asio::awaitable<Result<std::vector<Entry>>> Remote::entries(sftp::Handle handle,
                                                            std::size_t limit) {
    std::vector<Entry> out;
    // The limit counts entries kept, not names read, so filtered names do not use it up. A limit
    // of 0 asks the device for nothing.
    while (out.size() < limit) {
        auto batch = co_await client_.readdir(handle);
        if (!batch) {
            // End of file is how the device says there are no more names; another failure drops
            // what was gathered so far.
            if (is(batch.error(), Status::Eof)) {
                break;
            }
            co_return std::unexpected(mapped(batch.error()));
        }
        for (const sftp::Name& name : *batch) {
            if (auto kept = entry(name)) {
                out.push_back(std::move(*kept));
            }
        }
    }
    // The last batch is taken whole and may overshoot: with a limit of 10000, 9990 kept and 100
    // more accepted make 10090, cut back to 10000.
    if (out.size() > limit) {
        out.resize(limit);
    }
    co_return out;
}

asio::awaitable<Result<Download>> Remote::open_download(std::string path) {
    // stat follows links, so a link to a regular file can be downloaded.
    auto found = co_await client_.stat(path);
    if (!found) {
        co_return std::unexpected(mapped(found.error()));
    }
    // Folders, devices and links to them are no downloads.
    if (!regular(*found)) {
        co_return std::unexpected(Refusal::NotFound);
    }
    auto handle = co_await client_.open(std::move(path), sftp::kRead);
    if (!handle) {
        co_return std::unexpected(mapped(handle.error()));
    }
    // The size is asked of the open handle because the path may have come to name another file
    // since the stat.
    auto attrs = co_await client_.fstat(*handle);
    if (!attrs) {
        Failure failure = mapped(attrs.error());
        // A broken session is not asked to close the handle; after a mere refusal it still can,
        // and the handle would otherwise stay open on the device.
        if (std::holds_alternative<Broken>(failure)) {
            co_return std::unexpected(failure);
        }
        co_await client_.close(*handle);
        co_return std::unexpected(failure);
    }
    // A Download must state its size, so a device that gives none is refused.
    if (!attrs->size) {
        co_await client_.close(*handle);
        co_return std::unexpected(Refusal::Denied);
    }
    co_return Download{std::move(*handle), *attrs->size};
}

asio::awaitable<Result<sftp::Handle>> Remote::create(std::string path) {
    // lstat does not follow links, so even a link whose target is missing counts as existing.
    auto before = co_await client_.lstat(path);
    if (before) {
        co_return std::unexpected(Refusal::Exists);
    }
    // Only a clear "no such file" leads on to the create; with another failure it is unknown
    // whether the name is taken.
    if (!is(before.error(), Status::NoSuchFile)) {
        co_return std::unexpected(mapped(before.error()));
    }
    // The exclusive create is the only way an upload's file comes to be:
    // nothing is ever truncated, replaced or appended to.
    auto created = co_await client_.open(path, sftp::kWrite | sftp::kCreate | sftp::kExclusive);
    if (created) {
        co_return std::move(*created);
    }
    const sftp::Failure& failure = created.error();
    if (!failure.status || is(failure, Status::NoConnection) ||
        is(failure, Status::ConnectionLost)) {
        co_return std::unexpected(Broken::Sftp);
    }
    // The name was just found missing, so "no such file" from a create points at the folder above
    // it.
    const Refusal reason = is(failure, Status::NoSuchFile) ? Refusal::NotFound : Refusal::Denied;
    // The create may have failed because someone else made the file after the first look. A second
    // look tells that apart and answers Exists; if it finds nothing or fails itself, the create's
    // own reason stands.
    auto after = co_await client_.lstat(std::move(path));
    if (after) {
        co_return std::unexpected(Refusal::Exists);
    }
    co_return std::unexpected(reason);
}

asio::awaitable<Result<std::string>> Remote::read(sftp::Handle handle, std::uint64_t offset,
                                                  std::uint32_t length) {
    auto data = co_await client_.read(std::move(handle), offset, length);
    if (!data) {
        if (is(data.error(), Status::Eof)) {
            co_return std::string();
        }
        // Unlike on the path operations, a permission status here also ends the session, since
        // mapped is not consulted.
        co_return std::unexpected(Broken::Sftp);
    }
    co_return std::move(*data);
}

asio::awaitable<Result<void>> Remote::write(sftp::Handle handle, std::uint64_t offset,
                                            std::string bytes) {
    auto done = co_await client_.write(std::move(handle), offset, std::move(bytes));
    if (!done) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return Result<void>{};
}

// Returns without waiting for the device. The id belongs to read_answer, or to forget when the
// answer is no longer wanted; send_write and write_answer pair up the same way.
Result<Remote::RequestId> Remote::send_read(const sftp::Handle& handle, std::uint64_t offset,
                                            std::uint32_t length) {
    auto sent = client_.send_read(handle, offset, length);
    if (!sent) {
        return std::unexpected(Broken::Sftp);
    }
    return *sent;
}

asio::awaitable<Result<std::string>> Remote::read_answer(RequestId id, std::uint32_t length) {
    auto data = co_await client_.read_answer(id, length);
    if (!data) {
        if (is(data.error(), Status::Eof)) {
            co_return std::string();
        }
        co_return std::unexpected(Broken::Sftp);
    }
    co_return std::move(*data);
}

Result<Remote::RequestId> Remote::send_write(const sftp::Handle& handle, std::uint64_t offset,
                                             std::string frame, std::size_t front) {
    auto sent = client_.send_write(handle, offset, std::move(frame), front);
    if (!sent) {
        return std::unexpected(Broken::Sftp);
    }
    return *sent;
}

asio::awaitable<Result<void>> Remote::write_answer(RequestId id) {
    auto done = co_await client_.write_answer(id);
    if (!done) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Remote::close(sftp::Handle handle) {
    auto done = co_await client_.close(std::move(handle));
    if (!done) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Remote::remove(std::string path) {
    auto done = co_await client_.remove(std::move(path));
    // Failures other than a missing file break the session, a denied removal included.
    if (!done && !is(done.error(), Status::NoSuchFile)) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return Result<void>{};
}

// Needs no open handle and changes nothing on the device, so it can run at idle times. An answer
// without a name counts as a failure too.
asio::awaitable<Result<void>> Remote::alive() {
    std::string here = ".";
    auto names = co_await client_.realpath(std::move(here));
    if (!names || names->empty()) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<Remote>>> start(ssh::link::ByteStream stream,
                                                       std::chrono::milliseconds limit) {
    auto client = co_await sftp::Client::start(std::move(stream), limit);
    if (!client) {
        co_return std::unexpected(Broken::Sftp);
    }
    co_return std::make_shared<Remote>(std::move(*client));
}

}  // namespace device

}  // namespace hub::fleet::sessions::files
