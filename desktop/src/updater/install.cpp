// The feed's and the update's downloads, the signature check and the
// replacement of the AppImage.

#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>

#include "outgoing/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "updater_signature/key_file.hpp"
#include "updater_signature/signature.hpp"
#include "url/url.hpp"

namespace pelko_desktop::updater {
namespace asio = boost::asio;
namespace {

// Name lookup, connection and TLS handshake up to the answer's head.
constexpr auto answer_limit = std::chrono::seconds(30);
// The feed's whole body.
constexpr auto feed_body_limit = std::chrono::seconds(30);
// Each piece of the update's body: a download that stops moving is given up.
constexpr auto piece_limit = std::chrono::seconds(60);
// The download is written to disk in pieces of this size.
constexpr std::size_t write_size = 1024 * 1024;
// Progress is told when another quarter is complete, not for every piece that arrives.
constexpr std::uint64_t progress_steps = 4;

// Turns the URL's host and port into endpoints and TLS settings, or nothing when the lookup or the
// address fails. The host must be set, which get checks first. The URL comes by value so that the
// coroutine owns it and the reference to its host stays good across the lookup.
asio::awaitable<std::optional<outgoing::Destination>> destination(url::Url address) {
    const auto& host = *address.host;
    const std::uint16_t port = address.port.value_or(443);
    outgoing::Destination to;
    outgoing::Tls tls;
    tls.verify = true;
    tls.system_roots = true;
    if (host.kind == url::HostKind::Domain) {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(ex);
        boost::system::error_code ec;
        const std::string name = host.name;
        const std::string service = std::to_string(port);
        // redirect_error puts a failed lookup into ec, where it becomes an empty result instead of
        // an exception.
        auto found = co_await resolver.async_resolve(name, service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return std::nullopt;
        }
        for (const auto& entry : found) {
            to.addresses.push_back(entry.endpoint());
        }
        // The peer is the name from the URL, not one of the addresses the lookup returned.
        tls.peer = name;
    } else {
        auto literal = url::serialize(host);
        // An IPv6 host is written in brackets, which make_address does not take: "[::1]" has five
        // characters, and the three after the first are "::1".
        if (literal.size() > 2 && literal.front() == '[') {
            literal = literal.substr(1, literal.size() - 2);
        }
        boost::system::error_code ec;
        const auto ip = asio::ip::make_address(literal, ec);
        if (ec) {
            co_return std::nullopt;
        }
        to.addresses.emplace_back(ip, port);
        tls.peer = ip;
    }
    to.tls = std::move(tls);
    co_return to;
}

// A GET of an https address, up to the answer's head.
asio::awaitable<std::expected<outgoing::Response, Error>> get(std::string address) {
    auto parsed = url::parse(address);
    // Guards the download address as well as the feed's, and lets through just the host kinds that
    // destination can handle.
    if (!parsed || parsed->scheme != "https" || !parsed->host ||
        (parsed->host->kind != url::HostKind::Domain && parsed->host->kind != url::HostKind::Ipv4 &&
         parsed->host->kind != url::HostKind::Ipv6)) {
        co_return std::unexpected(Error::Insecure);
    }
    outgoing::Request request;
    request.target = parsed->pathname() + parsed->search();
    request.host = parsed->host_text();
    request.user_agent = "pelko-desktop";
    // The URL and the request are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while captures stay in the lambda object.
    auto exchange =
        [](url::Url at,
           outgoing::Request r) -> asio::awaitable<std::expected<outgoing::Response, Error>> {
        auto to = co_await destination(std::move(at));
        if (!to) {
            co_return std::unexpected(Error::Unreachable);
        }
        auto sent = co_await outgoing::send(std::move(*to), std::move(r));
        if (!sent) {
            co_return std::unexpected(Error::Unreachable);
        }
        co_return std::move(*sent);
    };
    auto work = exchange(std::move(*parsed), std::move(request));
    // One limit spans the lookup and the sending, so a slow lookup leaves less time for the rest.
    // An empty result means time ran out; otherwise it holds the exchange's own success or error.
    auto answered = co_await runtime::timeout(answer_limit, std::move(work));
    if (!answered) {
        co_return std::unexpected(Error::Unreachable);
    }
    co_return std::move(*answered);
}

// Looks through the tab-separated fields for one that begins with "version:". In
// "timestamp:1\tversion:1.2.3" the second field matches. It does not compare the version; install
// uses it to choose between two errors.
bool names_a_version(std::string_view comment) {
    while (true) {
        const auto end = comment.find('\t');
        if (comment.substr(0, end).starts_with("version:")) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        comment.remove_prefix(end + 1);
    }
}

}  // namespace

asio::awaitable<std::expected<std::string, Error>> fetch_feed(std::string address) {
    auto asked = co_await get(std::move(address));
    if (!asked) {
        co_return std::unexpected(asked.error());
    }
    const auto status = asked->status();
    if (status != 200) {
        // No feed there (yet) is a missing release; anything else a host
        // that does not serve.
        co_return std::unexpected(status == 403 || status == 404 || status == 410
                                      ? Error::NoRelease
                                      : Error::Unreachable);
    }
    auto reading = outgoing::read_capped(*asked, feed_limit);
    auto read = co_await runtime::timeout(feed_body_limit, std::move(reading));
    // The outer layer is empty on a timeout, the inner one when reading failed; both count as
    // Unreachable.
    if (!read || !*read) {
        co_return std::unexpected(Error::Unreachable);
    }
    // A body that goes on past feed_limit is refused whole, instead of handing on its cut-off
    // beginning.
    if ((*read)->more) {
        co_return std::unexpected(Error::NoRelease);
    }
    co_return std::move((*read)->bytes);
}

// The key and the signature are read before anything is written or asked for, and the staged file
// is made before the download, so an unfit folder fails early. Each piece then goes to the
// signature stream and to the staged file, and the file takes the AppImage's place only after the
// signature verifies. Every earlier return drops the staged file, whose destructor removes it.
asio::awaitable<std::expected<void, Error>> install(Release release, std::string public_key,
                                                    fs::path appimage, Progress progress,
                                                    std::uint64_t limit) {
    using updater_signature::SignatureError;
    namespace signature = updater_signature::signature;
    auto key = updater_signature::key_file::PublicKey::from_setting(public_key);
    if (!key) {
        co_return std::unexpected(Error::BadSignature);
    }
    auto check = signature::SignatureCheck::make(*key, release.signature);
    if (!check) {
        co_return std::unexpected(Error::BadSignature);
    }
    auto stream = check->stream();
    if (!stream) {
        co_return std::unexpected(Error::BadSignature);
    }

    auto staging = [target = appimage] { return Staged::beside(target); };
    auto staged_or = co_await runtime::blocking(std::move(staging));
    if (!staged_or) {
        co_return std::unexpected(staged_or.error());
    }
    // Shared because each blocking job holds a copy of the pointer: the file stays open until the
    // last job is done with it, and the last owner cleans up.
    auto staged = std::make_shared<Staged>(std::move(*staged_or));

    auto asked = co_await get(release.url);
    if (!asked) {
        // get knows no difference between feed and download, so its errors are renamed here:
        // Insecure becomes InsecureDownload, anything else Download.
        co_return std::unexpected(asked.error() == Error::Insecure ? Error::InsecureDownload
                                                                   : Error::Download);
    }
    auto& response = *asked;
    if (response.status() != 200) {
        co_return std::unexpected(Error::Download);
    }
    // 0 stands for no announced length. It turns off the progress calls and the length comparison
    // after the loop, while the limit still holds.
    const std::uint64_t announced = response.content_length().value_or(0);
    if (announced > limit) {
        co_return std::unexpected(Error::TooLarge);
    }

    std::uint64_t received = 0;
    // The last quarter reported, from 0 to 4.
    std::uint64_t told = 0;
    std::string pending;
    // Takes the bytes by value and moves them into the job, so that the loop can fill pending
    // again without touching what is being written.
    auto flush = [&staged](std::string bytes) -> asio::awaitable<std::expected<void, Error>> {
        auto job = [staged, bytes = std::move(bytes)] { return staged->write(bytes); };
        co_return co_await runtime::blocking(std::move(job));
    };
    while (true) {
        auto reading = response.chunk();
        auto piece = co_await runtime::timeout(piece_limit, std::move(reading));
        // Three layers: empty on a timeout, an error when the read failed, and an empty piece at
        // the body's end, which the next check takes as the way out of the loop.
        if (!piece || !*piece) {
            co_return std::unexpected(Error::Download);
        }
        if (!**piece) {
            break;
        }
        const std::string& bytes = ***piece;
        received += bytes.size();
        // Counted whether or not a length was announced: a body without one
        // is cut at the same size.
        if (received > limit) {
            co_return std::unexpected(Error::TooLarge);
        }
        // The signature stream gets the same bytes in the same order as the file, so the file need
        // not be read again to verify it.
        stream->update(bytes);
        pending += bytes;
        if (pending.size() >= write_size) {
            // exchange hands over the collected bytes and leaves pending empty for the next round.
            auto written = co_await flush(std::exchange(pending, {}));
            if (!written) {
                co_return std::unexpected(written.error());
            }
        }
        // With 100 bytes announced and 30 received, 30 * 4 / 100 is 1, above the 0 told so far, so
        // progress is called; at 45 it is still 1 and nothing is said. One large piece may skip a
        // quarter.
        if (progress && announced > 0 && received * progress_steps / announced > told) {
            told = received * progress_steps / announced;
            progress(received, announced);
        }
    }
    // Catches a body that ended short of its announced length, or ran past it, before the
    // signature is looked at.
    if (announced > 0 && received != announced) {
        co_return std::unexpected(Error::Download);
    }
    // The last bytes, fewer than write_size, have not reached the file yet.
    if (!pending.empty()) {
        auto written = co_await flush(std::move(pending));
        if (!written) {
            co_return std::unexpected(written.error());
        }
    }

    // The hub signs every platform's file with the one key: only this
    // computer's file of this version goes in place of the AppImage.
    const std::string file = updater_file(release.version);
    // finish comes after the last update and before put_in_place, so bytes that do not verify
    // never get the AppImage's name.
    if (auto verified = stream->finish(release.version, file); !verified) {
        switch (verified.error()) {
            case SignatureError::OtherFile:
                co_return std::unexpected(Error::OtherFile);
            case SignatureError::OtherVersion:
                // The check gives one error for a version that differs and for one that is
                // missing; the trusted comment tells which it was.
                co_return std::unexpected(names_a_version(check->trusted_comment())
                                              ? Error::OtherVersion
                                              : Error::UnsignedVersion);
            default:
                co_return std::unexpected(Error::BadSignature);
        }
    }
    auto placing = [staged] { return staged->put_in_place(); };
    co_return co_await runtime::blocking(std::move(placing));
}

// ---- the staged file ----

Staged::Staged(fs::path target, fs::path path, int fd, unsigned mode)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), mode_(mode) {}

// Leaves the source with no descriptor and marked as placed, so that its destructor neither closes
// nor deletes the file that now belongs to the new object.
Staged::Staged(Staged&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      mode_(other.mode_),
      placed_(std::exchange(other.placed_, true)) {}

// Removes the staged file on any path that did not reach the rename. A failure to remove it goes
// unreported.
Staged::~Staged() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!placed_ && !path_.empty()) {
        ::unlink(path_.c_str());
    }
}

std::expected<Staged, Error> Staged::beside(const fs::path& target) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused as no regular file; the later
    // rename would replace the link and not the file it leads to.
    if (!target.is_absolute() || ::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::unexpected(Error::NotAppImage);
    }
    // A name of its own in the same folder, so that the rename stays on one
    // file system; made exclusively, readable by this user alone until the
    // mode is set.
    std::random_device entropy;
    // Only a name already taken is worth another try, up to 16 in all; any other failure, such as
    // a folder this user cannot write to, ends the loop at once.
    for (int tries = 0; tries < 16; ++tries) {
        const auto name = "." + target.filename().string() + ".update-" +
                          std::to_string(entropy()) + std::to_string(entropy());
        const fs::path path = target.parent_path() / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              S_IRUSR | S_IWUSR);
        if (fd >= 0) {
            // The mask keeps the permission bits and drops the file type: 0100755 becomes 0755.
            return Staged(target, path, fd, st.st_mode & 07777);
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return std::unexpected(Error::Replace);
}

// write may take fewer bytes than it was given, so the loop drops what was written and goes on
// with the rest. An interrupted call is repeated; a result of 0 counts as a failure, which keeps
// the loop from running on without progress.
std::expected<void, Error> Staged::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(Error::Replace);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, Error> Staged::put_in_place() {
    // Both calls need the descriptor, so they come before the close. The sync precedes the rename
    // so that the AppImage's name does not come to stand for data that is not on disk yet.
    if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
        return std::unexpected(Error::Replace);
    }
    // Cleared before the close, whose descriptor must not be closed a second time by the
    // destructor even when close reports an error.
    const int fd = std::exchange(fd_, -1);
    // A failed close stops the rename. On either failure placed_ stays false, so the destructor
    // removes the new file and the old AppImage remains.
    if (::close(fd) != 0 || ::rename(path_.c_str(), target_.c_str()) != 0) {
        return std::unexpected(Error::Replace);
    }
    // From here the new file bears the target's name, and the destructor has nothing left to
    // remove.
    placed_ = true;
    // The rename itself on disk: a crash now keeps the new file, not neither.
    const int folder = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The AppImage is already replaced at this point, so a folder that cannot be opened or synced
    // does not turn the result into an error.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace pelko_desktop::updater
