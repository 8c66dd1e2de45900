/*
 * Carries signed requests to the release bucket and turns each answer into a result the publishing
 * run can act on. Requests pass through exchange(), which resolves and checks the address,
 * connects and waits for the head; the callers around it add the time limits and read the body.
 * Reads and writes end in one of two stops: busy when there was no usable answer or the store is
 * overloaded, refused when the answer itself rules the file or the write out. Lower layers report
 * a bare NoAnswer, and the public functions choose the stop and its sentence. Calls share no
 * state, since each takes its own Client by value.
 */
#include "fleet/builds/publishing/transfer.hpp"

#include <fmt/format.h>

#include <utility>

#include "fleet/builds/publishing/digests.hpp"
#include "fleet/builds/publishing/files.hpp"
#include "runtime/time.hpp"
#include "url/url.hpp"

namespace hub::fleet::builds::publishing::transfer {

namespace {

// A longer ETag counts as none, and read() then refuses the file.
constexpr std::size_t kEtagBytes = 128;

// The request's address: the host to resolve, its port, TLS or not.
struct Target {
    std::string host;  // a name, or an address literal without brackets
    // Decides whether the TLS peer is given as a name or as an address.
    bool named = true;
    std::uint16_t port = 0;
    bool tls = false;
    // Sent as the request's host, while `host` above is what gets resolved.
    std::string host_line;
    std::string path;
};

outgoing::IpAddr literal(const url::Host& h) {
    if (h.kind == url::HostKind::Ipv4) {
        return boost::asio::ip::address_v4(h.ipv4);
    }
    boost::asio::ip::address_v6::bytes_type b{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Each 16-bit group is split with its high byte first, as network order wants: a first
        // group of 0x2001 fills b[0] with 0x20 and b[1] with 0x01.
        b[2 * i] = static_cast<unsigned char>(h.ipv6[i] >> 8);
        b[2 * i + 1] = static_cast<unsigned char>(h.ipv6[i] & 0xff);
    }
    return boost::asio::ip::address_v6(b);
}

std::optional<Target> target_of(std::string_view text) {
    auto u = url::parse(text);
    // Besides text that does not parse, this turns away other schemes, a URL without a host and
    // host kinds that can be neither resolved nor read as an address.
    if (!u || (u->scheme != "https" && u->scheme != "http") || !u->host ||
        (u->host->kind != url::HostKind::Domain && u->host->kind != url::HostKind::Ipv4 &&
         u->host->kind != url::HostKind::Ipv6)) {
        return std::nullopt;
    }
    Target t;
    t.tls = u->scheme == "https";
    // A port in the URL wins; without one, https gives 443 and http gives 80.
    t.port = u->port.value_or(t.tls ? 443 : 80);
    t.named = u->host->kind == url::HostKind::Domain;
    t.host = t.named ? u->host->name : literal(*u->host).to_string();
    t.host_line = u->host_text();
    // The query belongs to the request target and has to travel with the path, since the store
    // checks the signature over both.
    t.path = u->pathname() + u->search();
    return t;
}

// The endpoint is the operator's own setting: no deny list applies, only
// the addresses no outside service has (loopback, the host's own and the
// like).
targets::AddressPolicy policy() {
    return targets::AddressPolicy{};
}

// Nothing answered: the address did not resolve or connect, or the
// exchange broke before the head.
struct NoAnswer {};

// Resolves, connects and sends, up to the answer's head.
asio::awaitable<std::expected<outgoing::Response, NoAnswer>> exchange(Client client,
                                                                      Signed signed_request,
                                                                      std::string body,
                                                                      bool with_body) {
    auto target = target_of(signed_request.url);
    auto out = request(signed_request, std::move(body));
    // A bad URL or header ends as NoAnswer like a dead connection, so callers cannot tell the two
    // apart and read() reports both as busy.
    if (!target || !out) {
        co_return std::unexpected(NoAnswer{});
    }
    // No body and an empty body are different things: request() always sets one, so it is taken
    // off again for reads and heads.
    if (!with_body) {
        out->body.reset();
    }
    auto lookup = targets::resolve_checked(target->host, target->port, policy(), client.names);
    auto resolved = co_await std::move(lookup);
    if (!resolved) {
        co_return std::unexpected(NoAnswer{});
    }
    outgoing::Destination to;
    // The connection is given the addresses that just passed the policy rather than the name, so
    // what was checked is what is dialled.
    to.addresses = std::move(*resolved);
    to.connect_limit = client.limits.connect;
    if (target->tls) {
        outgoing::Tls tls;
        tls.extra_roots = client.extra_roots;
        if (target->named) {
            tls.peer = target->host;
        } else {
            // make_address throws on text that is no address; this text was printed from a parsed
            // address by target_of, so it reads back.
            tls.peer = outgoing::IpAddr(boost::asio::ip::make_address(target->host));
        }
        to.tls = std::move(tls);
    }
    auto sent = outgoing::send(std::move(to), std::move(*out));
    auto response = co_await std::move(sent);
    if (!response) {
        co_return std::unexpected(NoAnswer{});
    }
    co_return std::move(*response);
}

// The exchange up to the head, within the head limit.
asio::awaitable<std::expected<outgoing::Response, NoAnswer>> headed(Client client,
                                                                    Signed signed_request) {
    // The limit is copied out first because the client is moved into the exchange on the next
    // line.
    const auto limit = client.limits.head;
    auto work = exchange(std::move(client), std::move(signed_request), {}, false);
    auto bounded = co_await runtime::timeout(limit, std::move(work));
    if (!bounded) {
        co_return std::unexpected(NoAnswer{});
    }
    // Two results are nested here: the outer one says whether the time ran out, and the inner one,
    // handed on as it is, may still be NoAnswer.
    co_return std::move(*bounded);
}

// The next piece of a body within the idle limit; a broken or stalled body
// is an error.
asio::awaitable<std::expected<std::optional<std::string>, NoAnswer>> next_piece(
    outgoing::Response& response, std::chrono::steady_clock::duration idle) {
    // Three layers come back: no value when the idle time ran out, an error when the read broke,
    // and inside those an empty optional at the end of the body. The limit starts afresh for each
    // piece, so a large file may take long in total as long as its pieces keep coming.
    auto piece = co_await runtime::timeout(idle, response.chunk());
    if (!piece || !*piece) {
        co_return std::unexpected(NoAnswer{});
    }
    co_return std::move(**piece);
}

std::string not_200(std::string_view name, unsigned status) {
    return fmt::format("{} answered {} in the release bucket, not 200.", name, status);
}

// What a write answered, read within the write limit.
struct Written {
    unsigned status = 0;
    // Filled for a 2xx answer only; for other statuses the number alone decides.
    outgoing::Capped body;
};

asio::awaitable<std::expected<Written, NoAnswer>> write_exchange(Client client,
                                                                 Signed signed_request,
                                                                 std::string body, bool with_body) {
    auto work = exchange(std::move(client), std::move(signed_request), std::move(body), with_body);
    auto response = co_await std::move(work);
    if (!response) {
        co_return std::unexpected(NoAnswer{});
    }
    Written out;
    out.status = response->status();
    if (out.status >= 200 && out.status <= 299) {
        // The body of a successful answer still matters, because send() looks for an error
        // document in it. If it cannot be read, the write counts as unanswered, though the store
        // may have carried it out.
        auto read = co_await outgoing::read_capped(*response, kWriteAnswerBytes);
        if (!read) {
            co_return std::unexpected(NoAnswer{});
        }
        out.body = std::move(*read);
    }
    co_return out;
}

asio::awaitable<std::expected<Written, NoAnswer>> bounded_write(Client client,
                                                                Signed signed_request,
                                                                std::string body, bool with_body) {
    const auto limit = client.limits.write;
    auto work =
        write_exchange(std::move(client), std::move(signed_request), std::move(body), with_body);
    // One limit spans the whole write: resolving, connecting, sending the body and reading the
    // answer.
    auto bounded = co_await runtime::timeout(limit, std::move(work));
    if (!bounded) {
        co_return std::unexpected(NoAnswer{});
    }
    co_return std::move(*bounded);
}

}  // namespace

std::optional<Client> Client::make(Limits limits, std::vector<std::string> roots) {
    // Roots that cannot be read stop the client from being made at all, instead of failing later
    // at each TLS connection.
    if (!outgoing::roots_readable(roots)) {
        return std::nullopt;
    }
    Client out;
    out.limits = limits;
    out.extra_roots = std::move(roots);
    return out;
}

bool busy(unsigned status) {
    // These statuses speak of the store's state and not of the file, so they must be tested before
    // the general "not 200" checks: 503 is busy, while 403 is a refusal.
    return status == 429 || (status >= 500 && status <= 599);
}

std::optional<std::string> etag_of(const outgoing::Response& response) {
    const auto value = response.header("etag");
    if (!value || value->empty() || value->size() > kEtagBytes) {
        return std::nullopt;
    }
    for (const char ch : *value) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab and printable ASCII pass; one other byte, such as 0x0A or 0xE9, makes the whole
        // value count as missing.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) {
            return std::nullopt;
        }
    }
    return std::string(*value);
}

std::optional<outgoing::Request> request(const Signed& signed_request, std::string body) {
    auto target = target_of(signed_request.url);
    if (!target || !outgoing::is_token(signed_request.method)) {
        return std::nullopt;
    }
    outgoing::Request out;
    out.method = signed_request.method;
    out.target = target->path;
    out.host = target->host_line;
    for (const auto& [name, value] : signed_request.headers) {
        // One bad header gives up the whole request, since leaving it out would send something
        // other than what was signed.
        if (!outgoing::is_token(name) || !outgoing::is_field_value(value)) {
            return std::nullopt;
        }
        out.headers.push_back({name, value});
    }
    out.body = std::move(body);
    return out;
}

// Streams one uploaded file through the count and the digests and compares it with what was
// reported. The status and the ETag are settled before the first piece of the body is read, so a
// file that fails there costs no download.
asio::awaitable<std::expected<Checked, Stop>> read(Client client, Signed get, UploadedFile expected,
                                                   OnChunk on_chunk) {
    const auto idle = client.limits.idle;
    auto work = headed(std::move(client), std::move(get));
    auto response = co_await std::move(work);
    if (!response) {
        co_return std::unexpected(Stop::busy(kBucketRead));
    }
    const unsigned status = response->status();
    if (busy(status)) {
        co_return std::unexpected(Stop::busy(kBucketRead));
    }
    if (status != 200) {
        co_return std::unexpected(Stop::refused(not_200(expected.name, status)));
    }
    // Taken from the same answer as the bytes checked below, so the ETag and the checked content
    // belong together in the result.
    auto etag = etag_of(*response);
    if (!etag) {
        co_return std::unexpected(
            Stop::refused(fmt::format("The release bucket gave no ETag for {}.", expected.name)));
    }
    files::Received received(expected);
    // The SHA-256 and the caller's digest run beside the read, each on its
    // own thread; the count stays here, so a byte too many stops the read
    // as it comes. Declared after `received`: it is gone first, having
    // waited for the digests still at work.
    std::vector<digests::Update> updates;
    files::Received* hashing = &received;
    updates.emplace_back([hashing](std::string_view bytes) { hashing->hash(bytes); });
    if (on_chunk) {
        updates.push_back(std::move(on_chunk));
    }
    digests::Beside beside(std::move(updates));
    for (;;) {
        auto piece = co_await next_piece(*response, idle);
        if (!piece) {
            co_return std::unexpected(Stop::busy(kBucketRead));
        }
        if (!*piece) {
            break;
        }
        // Counting comes before hashing, so a piece that goes over the expected size is refused
        // without being queued for the digests.
        if (auto refused = received.count(**piece)) {
            co_return std::unexpected(Stop::refused(std::move(*refused)));
        }
        auto adding = beside.add(**piece);
        if (!co_await std::move(adding)) {
            co_return std::unexpected(Stop::busy(kBucketRead));
        }
    }
    // The digests must have taken in the last piece before received.finish() compares the result;
    // asking earlier would read a hash that another thread is still updating.
    auto finishing = beside.finish();
    if (!co_await std::move(finishing)) {
        co_return std::unexpected(Stop::busy(kBucketRead));
    }
    auto kept = received.finish();
    if (!kept) {
        co_return std::unexpected(Stop::refused(std::move(kept.error())));
    }
    co_return Checked{std::move(*etag), std::move(*kept)};
}

// For objects that have to exist: the absence that read_object hands back as an empty optional
// becomes a refusal naming status 404.
asio::awaitable<std::expected<std::string, Stop>> read_small(Client client, Signed get,
                                                             std::string name, std::size_t limit) {
    auto work = read_object(std::move(client), std::move(get), name, limit);
    auto read = co_await std::move(work);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (!*read) {
        co_return std::unexpected(Stop::refused(not_200(name, 404)));
    }
    co_return std::move(**read);
}

// Keeps absence apart from emptiness: a 404 gives an empty optional, while an object of no bytes
// gives an empty string.
asio::awaitable<std::expected<std::optional<std::string>, Stop>> read_object(Client client,
                                                                             Signed get,
                                                                             std::string name,
                                                                             std::size_t limit) {
    const auto idle = client.limits.idle;
    auto work = headed(std::move(client), std::move(get));
    auto response = co_await std::move(work);
    if (!response) {
        co_return std::unexpected(Stop::busy(kBucketRead));
    }
    const unsigned status = response->status();
    if (busy(status)) {
        co_return std::unexpected(Stop::busy(kBucketRead));
    }
    if (status == 404) {
        co_return std::optional<std::string>();
    }
    if (status != 200) {
        co_return std::unexpected(Stop::refused(not_200(name, status)));
    }
    std::string body;
    for (;;) {
        auto piece = co_await next_piece(*response, idle);
        if (!piece) {
            co_return std::unexpected(Stop::busy(kBucketRead));
        }
        if (!*piece) {
            break;
        }
        body += **piece;
        // Checked after each piece, so at most one piece beyond the limit is held in memory. A
        // body of exactly `limit` bytes passes: with a limit of 10, pieces of 6 and 4 are taken,
        // and 6 and 5 are refused.
        if (body.size() > limit) {
            co_return std::unexpected(Stop::refused(
                fmt::format("{} is longer than {} bytes in the release bucket.", name, limit)));
        }
    }
    co_return std::optional<std::string>(std::move(body));
}

// `name` serves the messages only; where the body goes is fixed by the signed request.
asio::awaitable<std::expected<void, Stop>> send(Client client, Signed write, std::string body,
                                                std::string name) {
    auto work = bounded_write(std::move(client), std::move(write), std::move(body), true);
    auto written = co_await std::move(work);
    if (!written || busy(written->status)) {
        co_return std::unexpected(Stop::busy(kBucketWrite));
    }
    // 412 is the answer to a failed precondition, and it is tested before the general refusal so
    // that it gets its own sentence.
    if (written->status == 412) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "The file behind {} changed in the release bucket after the hub checked it.", name)));
    }
    // Redirects land here as well: a 301 is refused and not followed.
    if (written->status < 200 || written->status > 299) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "The release bucket refused the write of {} ({}).", name, written->status)));
    }
    // Some stores answer a failed copy with 200 and an error document.
    if (written->body.bytes.find("<Error>") != std::string::npos) {
        co_return std::unexpected(Stop::busy(kBucketWrite));
    }
    co_return std::expected<void, Stop>{};
}

// Reports what was answered without judging it: a 404 or a 503 comes back as a status, and an
// empty result means that no answer came. The time allowed is the write limit, not the
// shorter-named head limit.
asio::awaitable<std::optional<Headed>> head(Client client, Signed head_request) {
    const auto limit = client.limits.write;
    auto work = exchange(std::move(client), std::move(head_request), {}, false);
    auto bounded = co_await runtime::timeout(limit, std::move(work));
    if (!bounded || !*bounded) {
        co_return std::nullopt;
    }
    Headed out;
    out.status = (*bounded)->status();
    // On other statuses an ETag would not describe the object asked for, so it is left empty.
    if (out.status == 200) {
        out.etag = etag_of(**bounded);
    }
    co_return out;
}

asio::awaitable<bool> reachable(Client client, std::string url) {
    auto target = target_of(url);
    if (!target) {
        // A URL that cannot be used is not reported as unreachable here; the request made with it
        // finds no answer instead.
        co_return true;
    }
    auto lookup = targets::resolve_checked(target->host, target->port, policy(), client.names);
    auto resolved = co_await std::move(lookup);
    // False only when the address policy turned the address down. A name that does not resolve at
    // the moment still gives true, so a passing DNS failure is not taken for a forbidden address.
    co_return resolved || resolved.error() != targets::TargetError::Refused;
}

asio::awaitable<std::optional<unsigned>> public_status(Client client, std::string url) {
    // No signing headers are set, so this asks for the file as any outside reader would. Only the
    // head is awaited, and the body is never read.
    Signed get{std::move(url), {}, "GET"};
    auto work = headed(std::move(client), std::move(get));
    auto response = co_await std::move(work);
    if (!response) {
        co_return std::nullopt;
    }
    co_return response->status();
}

}  // namespace hub::fleet::builds::publishing::transfer
