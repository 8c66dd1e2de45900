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

#include "json/value.hpp"
#include "outgoing/client.hpp"
#include "runtime/time.hpp"

namespace pelko_desktop::builder::upload {
namespace asio = boost::asio;
namespace {

const auto bundle = BuilderError::Bundle;
const auto refused = BuilderError::Upload;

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
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::expected<Digest, BuilderError> sha256_of(artifact::File file) {
    Hasher h;
    std::string buffer(65536, '\0');
    while (true) {
        const auto n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(bundle);
        }
        if (n == 0) {
            break;
        }
        h.add(buffer.data(), static_cast<std::size_t>(n));
    }
    auto d = h.done();
    if (!d) {
        return std::unexpected(bundle);
    }
    return *d;
}

std::expected<std::string, BuilderError> read_own(const fs::path& folder, const fs::path& path) {
    auto file = artifact::open_own(folder, path);
    if (!file) {
        return std::unexpected(file.error());
    }
    // Read into a buffer of the file's size (and one byte more, to see an
    // end that moved), so that a large file is not copied while it grows.
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= file_limit) {
        return std::unexpected(bundle);
    }
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (true) {
        if (got == out.size()) {
            if (out.size() >= file_limit) {
                return std::unexpected(bundle);
            }
            out.resize(std::min<std::uint64_t>(out.size() * 2, file_limit));
        }
        const auto n = ::read(file->fd(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(bundle);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got >= file_limit) {
        return std::unexpected(bundle);
    }
    out.resize(got);
    return out;
}

ReleaseFile described(std::string name, std::string_view bytes) {
    return {std::move(name), hex(digest_of(bytes)), bytes.size()};
}

std::expected<std::string, BuilderError> bound_updater(const fs::path& folder, const Bundle& b) {
    auto content = read_own(folder, b.updater);
    if (!content) {
        return std::unexpected(content.error());
    }
    if (digest_of(*content) != b.updater_sha256) {
        return std::unexpected(bundle);
    }
    return content;
}

std::expected<std::vector<ReleaseFile>, BuilderError> bundle_files(const fs::path& folder,
                                                                   const Bundle& b) {
    auto name = file_name(b.updater);
    if (!name) {
        return std::unexpected(bundle);
    }
    auto bytes = read_own(folder, b.updater);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The digest of the check is the listing's too.
    const auto digest = digest_of(*bytes);
    if (digest != b.updater_sha256) {
        return std::unexpected(bundle);
    }
    std::vector<ReleaseFile> files = {ReleaseFile{*name, hex(digest), bytes->size()}};
    const auto dmg = artifact::dmg_file(folder, b.mac, b.version);
    if (!dmg) {
        return files;
    }
    auto dmg_name = file_name(*dmg);
    if (!dmg_name) {
        return std::unexpected(bundle);
    }
    auto dmg_bytes = read_own(folder, *dmg);
    if (!dmg_bytes) {
        return std::unexpected(dmg_bytes.error());
    }
    files.push_back(described(*dmg_name, *dmg_bytes));
    return files;
}

std::string sums(const std::vector<ReleaseFile>& files) {
    std::vector<std::string> lines;
    for (const auto& f : files) {
        lines.push_back(f.sha256 + "  " + f.name + "\n");
    }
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

std::expected<std::string, BuilderError> file_bytes(const fs::path& folder, const Bundle& b,
                                                    std::string_view name) {
    if (name == "SHA256SUMS") {
        auto files = bundle_files(folder, b);
        if (!files) {
            return std::unexpected(files.error());
        }
        return sums(*files);
    }
    auto updater = file_name(b.updater);
    if (!updater) {
        return std::unexpected(bundle);
    }
    if (name == *updater) {
        return bound_updater(folder, b);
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
        return read_own(folder, *dmg);
    }
    return std::unexpected(refused);
}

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
    const auto tail = "/" + std::string(key);
    if (!path.ends_with(tail)) {
        return no;
    }
    std::optional<std::string> length, cache_control, content_type;
    for (const auto& h : upload.headers) {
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
    if (!length || *length != std::to_string(size) || !cache_control) {
        return no;
    }
    return Put{std::move(*parsed), std::move(*cache_control), std::move(content_type)};
}

asio::awaitable<std::expected<void, BuilderError>> send(Put put, std::string bytes) {
    const auto no = std::unexpected(refused);
    auto ex = co_await asio::this_coro::executor;
    const auto& host = *put.address.host;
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
    if (!outgoing::is_field_value(put.cache_control) ||
        (put.content_type && !outgoing::is_field_value(*put.content_type))) {
        co_return no;
    }
    request.body = std::move(bytes);
    auto exchange = outgoing::send(std::move(to), std::move(request));
    auto answered = co_await runtime::timeout(request_limit, std::move(exchange));
    if (!answered || !*answered) {
        co_return no;
    }
    const auto status = (*answered)->status();
    if (status < 200 || status > 299) {
        co_return no;
    }
    co_return std::expected<void, BuilderError>{};
}

}  // namespace pelko_desktop::builder::upload
