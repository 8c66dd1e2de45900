// Release files, their checksums and the one PUT of each.

#include "builder/upload.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>
#include <vector>

#include "json/value.hpp"
#include "outgoing/client.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"

namespace pelko_desktop::builder::upload {
namespace asio = boost::asio;
namespace {

// Lists the files of the recorded bundle with their SHA-256 and sends each with one HTTPS PUT.
// release_files makes the listing. For an upload, file_body opens the named file or builds the
// checksum list, checked compares the given URL and headers with the file's size and key, and send
// carries out the request. The updater's digest is compared with the recorded one both for the
// listing and again while the file is sent, so a change in between is noticed before its last
// bytes leave.
const auto bundle = BuilderError::Bundle;
// The two failures are kept apart: bundle is for built files that cannot be opened or no longer
// match the record, refused for the upload itself.
const auto refused = BuilderError::Upload;

// One SHA-256 run. ok remembers a failure of any step, so add reports nothing and done gives an
// empty result instead. done finishes the context, so it is called once, after the last add.
struct Hasher {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    bool ok = false;
    Hasher() { ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
    void add(const void* data, std::size_t n) {
        ok = ok && EVP_DigestUpdate(ctx.get(), data, n) == 1;
    }
    std::optional<Digest> done() {
        Digest d{};
        unsigned len = 0;
        if (!ok || EVP_DigestFinal_ex(ctx.get(), d.data(), &len) != 1 || len != d.size()) {
            return std::nullopt;
        }
        return d;
    }
};

Digest digest_of(std::string_view bytes) {
    Hasher h;
    h.add(bytes.data(), bytes.size());
    return h.done().value_or(Digest{});
}

}  // namespace

// The last part of the path as text, or nothing for a path that ends in a slash, for . and .., and
// for bytes that do not form whole sequences. The name goes into JSON, the checksum list and the
// comparison with the requested name, so callers fail when there is none.
std::optional<std::string> file_name(const fs::path& path) {
    const auto name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return std::nullopt;
    }
    // UTF-8 only.
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        const std::size_t len = c < 0x80         ? 1
                                : (c >> 5) == 6  ? 2
                                : (c >> 4) == 14 ? 3
                                : (c >> 3) == 30 ? 4
                                                 : 0;
        if (len == 0 || i + len > name.size()) {
            return std::nullopt;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xC0) != 0x80) {
                return std::nullopt;
            }
        }
        i += len;
    }
    return name;
}

namespace {

// Header names are compared without regard to ASCII case. A to Z are folded by hand, independent
// of the locale: A is 65, and 32 more is 97, a. Texts of different lengths are unequal.
bool lower_equal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return low(x) == low(y);
    });
}

}  // namespace

json::Value to_json(const ReleaseFile& file) {
    json::Object o;
    o.insert("name", json::Value(file.name));
    o.insert("sha256", json::Value(file.sha256));
    o.insert("size", json::Value(json::Number::integer(file.size)));
    return json::Value(std::move(o));
}

std::string hex(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        // High half first: the byte 175 gives 10 and 15, so af. The 32 bytes of a digest make 64
        // characters.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {

// Files are read for their digests in pieces of this size.
constexpr std::size_t hash_piece = 256 * 1024;

struct Hashed {
    Digest digest{};
    std::uint64_t size = 0;
};

// Reads into `room` until it is full or the file ends: the bytes read, none
// on a failure.
std::optional<std::size_t> read_into(const artifact::File& file, std::span<char> room) {
    std::size_t got = 0;
    // One read may give fewer bytes than asked before the end of the file, so it is repeated; a
    // result of 0 marks the end.
    while (got < room.size()) {
        const auto n = ::read(file.fd(), room.data() + got, room.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The digest and length of what is left of the file, read in pieces.
std::expected<Hashed, BuilderError> hash_all(const artifact::File& file) {
    Hasher h;
    std::vector<char> buffer(hash_piece);
    Hashed out;
    for (;;) {
        const auto n = read_into(file, buffer);
        if (!n) {
            return std::unexpected(bundle);
        }
        if (*n == 0) {
            break;
        }
        h.add(buffer.data(), *n);
        // The size is counted from the hashed bytes rather than asked of the file system, so that
        // size and digest describe the same content.
        out.size += *n;
    }
    auto d = h.done();
    if (!d) {
        return std::unexpected(bundle);
    }
    out.digest = *d;
    return out;
}

std::expected<Hashed, BuilderError> hash_own(const fs::path& folder, const fs::path& path) {
    auto file = artifact::open_own(folder, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return hash_all(*file);
}

}  // namespace

// The digest covers the file from its present position, so a file that was already read from gives
// the digest of the rest alone.
std::expected<Digest, BuilderError> sha256_of(artifact::File file) {
    auto hashed = hash_all(file);
    if (!hashed) {
        return std::unexpected(hashed.error());
    }
    return hashed->digest;
}

ReleaseFile described(std::string name, std::string_view bytes) {
    return {std::move(name), hex(digest_of(bytes)), bytes.size()};
}

// The updater comes first and is required; the disk image follows when dmg_file gives a path. An
// updater that no longer has the recorded digest fails the whole listing, not just its own entry.
std::expected<std::vector<ReleaseFile>, BuilderError> bundle_files(const fs::path& folder,
                                                                   const Bundle& b) {
    auto name = file_name(b.updater);
    if (!name) {
        return std::unexpected(bundle);
    }
    auto updater = hash_own(folder, b.updater);
    if (!updater) {
        return std::unexpected(updater.error());
    }
    // The digest of the check is the listing's too.
    if (updater->digest != b.updater_sha256) {
        return std::unexpected(bundle);
    }
    std::vector<ReleaseFile> files = {ReleaseFile{*name, hex(updater->digest), updater->size}};
    const auto dmg = artifact::dmg_file(folder, b.mac, b.version);
    if (!dmg) {
        return files;
    }
    auto dmg_name = file_name(*dmg);
    if (!dmg_name) {
        return std::unexpected(bundle);
    }
    auto image = hash_own(folder, *dmg);
    if (!image) {
        return std::unexpected(image.error());
    }
    files.push_back(ReleaseFile{*dmg_name, hex(image->digest), image->size});
    return files;
}

std::string sums(const std::vector<ReleaseFile>& files) {
    std::vector<std::string> lines;
    for (const auto& f : files) {
        lines.push_back(f.sha256 + "  " + f.name + "\n");
    }
    // Each line starts with its digest, so the lines are ordered by digest and not by their place
    // in files. As long as the files are unchanged, file_body thus builds the very text whose
    // digest and size release_files listed.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) {
        out += l;
    }
    return out;
}

std::expected<json::Value, BuilderError> release_files(const fs::path& folder, const Bundle& b) {
    auto name = file_name(b.updater);
    if (!name) {
        return std::unexpected(bundle);
    }
    auto files = bundle_files(folder, b);
    if (!files) {
        return std::unexpected(files.error());
    }
    // Taken before the entry for SHA256SUMS is added, since the list cannot hold its own digest.
    const auto text = sums(*files);
    files->push_back(described("SHA256SUMS", text));
    json::Array list;
    for (const auto& f : *files) {
        list.push_back(to_json(f));
    }
    json::Object o;
    o.insert("files", json::Value(std::move(list)));
    o.insert("updater", json::Value(*name));
    return json::Value(std::move(o));
}

namespace {

// The open file of a release, sized.
std::expected<Body, BuilderError> file_of(const fs::path& folder, const fs::path& path) {
    auto file = artifact::open_own(folder, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) {
        return std::unexpected(bundle);
    }
    Body out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.file.emplace(std::move(*file));
    return out;
}

}  // namespace

// The checksum list is built anew and sent from memory. The updater and the disk image are only
// opened and sized here; their bytes are read while send runs. A name that belongs to none of them
// fails as an upload error, a file that cannot be opened or named as a bundle error or with the
// error of open_own.
std::expected<Body, BuilderError> file_body(const fs::path& folder, const Bundle& b,
                                            std::string_view name) {
    if (name == "SHA256SUMS") {
        auto files = bundle_files(folder, b);
        if (!files) {
            return std::unexpected(files.error());
        }
        Body out;
        out.text = sums(*files);
        out.size = out.text.size();
        return out;
    }
    auto updater = file_name(b.updater);
    if (!updater) {
        return std::unexpected(bundle);
    }
    if (name == *updater) {
        auto out = file_of(folder, b.updater);
        if (!out) {
            return out;
        }
        // Nothing would go out that could be checked on the way.
        if (out->size == 0 && digest_of("") != b.updater_sha256) {
            return std::unexpected(bundle);
        }
        out->expected = b.updater_sha256;
        return out;
    }
    const auto dmg = artifact::dmg_file(folder, b.mac, b.version);
    if (!dmg) {
        return std::unexpected(refused);
    }
    auto dmg_name = file_name(*dmg);
    if (!dmg_name) {
        return std::unexpected(bundle);
    }
    if (name == *dmg_name) {
        return file_of(folder, *dmg);
    }
    return std::unexpected(refused);
}

namespace {

// A release file as it is sent: what is left of it, and the digest the
// whole must have (the updater's).
struct Source {
    artifact::File file;
    std::uint64_t left = 0;
    std::optional<Digest> expected;
    Hasher hasher;
    bool changed = false;  // the bytes were not the bundled ones
};

// Fills `room` from the file (short only at its end) and hashes it. The last
// piece is given only when the whole matches the expected digest, so that a
// file changed since it was bundled never arrives whole.
std::expected<std::size_t, boost::system::error_code> fill(Source& s, std::span<char> room) {
    const auto failed = boost::system::errc::make_error_code(boost::system::errc::io_error);
    const auto read = read_into(s.file, room);
    if (!read) {
        return std::unexpected(failed);
    }
    const std::size_t got = *read;
    // Nothing read while bytes are still due means that the file shrank, more than are due that it
    // grew. A call after the last piece would also end here, so the sender has to stop once left
    // is 0.
    if (got == 0 || got > s.left) {
        s.changed = true;
        return std::unexpected(failed);
    }
    s.hasher.add(room.data(), got);
    s.left -= got;
    // With 10 bytes and a room of 4, left goes 10, 6, 2, 0, and the digest is compared before the
    // last 2 bytes are given out. A hash that failed has no digest and counts as different.
    if (s.left == 0 && s.expected && s.hasher.done() != *s.expected) {
        s.changed = true;
        return std::unexpected(failed);
    }
    return got;
}

// The next piece, read on the blocking pool.
asio::awaitable<std::expected<std::size_t, boost::system::error_code>> next_piece(
    std::shared_ptr<Source> source, std::span<char> room) {
    auto work = [source, room] { return fill(*source, room); };
    // An exception becomes an error code for the sender. changed is not set for it, so send does
    // not take it for a changed bundle.
    try {
        co_return co_await runtime::blocking(std::move(work));
    } catch (...) {
        co_return std::unexpected(
            boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
    }
}

}  // namespace

std::string key_of(const Bundle& b, std::string_view name) {
    return std::string(b.mac ? "darwin-universal" : "linux-x86_64") + "/" + b.version + "/" +
           std::string(name);
}

std::expected<Put, BuilderError> checked(const Upload& upload, std::uint64_t size,
                                         std::string_view key) {
    const auto no = std::unexpected(refused);
    auto parsed = url::parse(upload.url);
    if (!parsed || parsed->scheme != "https" || !parsed->username.empty() ||
        !parsed->password.empty() || !parsed->host || parsed->host->kind == url::HostKind::Empty) {
        return no;
    }
    const auto path = parsed->pathname();
    // The slash in front makes the key begin at a whole path part: for
    // linux-x86_64/1.2.3/SHA256SUMS, a path that ends in old-linux-x86_64/1.2.3/SHA256SUMS fails.
    const auto tail = "/" + std::string(key);
    if (!path.ends_with(tail)) {
        return no;
    }
    std::optional<std::string> length, cache_control, content_type;
    for (const auto& h : upload.headers) {
        // Each known header has one slot. Any other name, or a second value for a filled slot,
        // refuses the upload, so no given header is silently dropped.
        std::optional<std::string>* slot = nullptr;
        if (lower_equal(h.name, "content-length")) {
            slot = &length;
        } else if (lower_equal(h.name, "cache-control")) {
            slot = &cache_control;
        } else if (lower_equal(h.name, "content-type")) {
            slot = &content_type;
        } else {
            return no;
        }
        if (*slot) {
            return no;
        }
        *slot = h.value;
    }
    // The length is compared as text, so 010 does not pass for 10. It is not handed on in Put, as
    // send takes the length from the body. The content type may be absent, the cache control may
    // not.
    if (!length || *length != std::to_string(size) || !cache_control) {
        return no;
    }
    return Put{std::move(*parsed), std::move(*cache_control), std::move(content_type)};
}

asio::awaitable<std::expected<void, BuilderError>> send(Put put, Body body) {
    const auto no = std::unexpected(refused);
    auto ex = co_await asio::this_coro::executor;
    const auto& host = *put.address.host;
    // The URL parser leaves the port empty when it is the default of the scheme, and checked lets
    // only https through.
    const std::uint16_t port = put.address.port.value_or(443);
    outgoing::Destination to;
    outgoing::Tls tls;
    if (host.kind == url::HostKind::Domain) {
        asio::ip::tcp::resolver resolver(ex);
        boost::system::error_code ec;
        const std::string name = host.name;
        const std::string service = std::to_string(port);
        auto found = co_await resolver.async_resolve(name, service,
                                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            co_return no;
        }
        for (const auto& entry : found) {
            to.addresses.push_back(entry.endpoint());
        }
        tls.peer = name;
    } else if (host.kind == url::HostKind::Ipv4 || host.kind == url::HostKind::Ipv6) {
        boost::system::error_code ec;
        auto literal = url::serialize(host);
        if (literal.size() > 2 && literal.front() == '[') {
            // An IPv6 host is serialized in brackets, which make_address does not accept.
            literal = literal.substr(1, literal.size() - 2);
        }
        const auto address = asio::ip::make_address(literal, ec);
        if (ec) {
            co_return no;
        }
        to.addresses.emplace_back(address, port);
        tls.peer = address;
    } else {
        co_return no;
    }
    to.tls = std::move(tls);

    outgoing::Request request;
    request.method = "PUT";
    request.target = put.address.pathname() + put.address.search();
    request.host = put.address.host_text();
    request.user_agent.clear();
    // HTTP/1.1 keeps connections open by default; this one closes with the
    // response, and no Connection header is needed for it.
    request.keep_alive = true;
    request.headers.push_back({"cache-control", put.cache_control});
    if (put.content_type) {
        request.headers.push_back({"content-type", *put.content_type});
    }
    // Tested before the exchange is made, so a text that is no valid header value ends the upload
    // with no request sent.
    if (!outgoing::is_field_value(put.cache_control) ||
        (put.content_type && !outgoing::is_field_value(*put.content_type))) {
        co_return no;
    }
    // Shared between the callback that reads the pieces and this coroutine, which still needs
    // changed after the request has taken the callback away.
    std::shared_ptr<Source> source;
    if (body.file) {
        source = std::make_shared<Source>();
        source->file = std::move(*body.file);
        source->left = body.size;
        source->expected = body.expected;
        request.streamed = outgoing::StreamedBody{
            body.size, [source](std::span<char> room) { return next_piece(source, room); }};
    } else {
        request.body = std::move(body.text);
    }
    auto exchange = outgoing::send(std::move(to), std::move(request));
    auto answered = co_await runtime::timeout(request_limit, std::move(exchange));
    // Asked before the answer is looked at: a changed file also breaks the exchange, and would
    // otherwise be reported as a failed upload.
    if (source && source->changed) {
        co_return std::unexpected(bundle);
    }
    if (!answered || !*answered) {
        co_return no;
    }
    const auto status = (*answered)->status();
    // Every status outside 200 to 299 is a failure, redirects included; the PUT is not repeated
    // elsewhere.
    if (status < 200 || status > 299) {
        co_return no;
    }
    co_return std::expected<void, BuilderError>{};
}

}  // namespace pelko_desktop::builder::upload
