/*
 * Reads the web root into an immutable `Site` and answers requests from it. `take` repeats the
 * read until the copy is known to be whole, while `site` reads once and accepts what it gets; both
 * build the result in `site_of`, where the policy is computed from the same index bytes that are
 * later served. The router's fallback hands each request to `answer`, which picks a response by
 * method, index and path, then puts the headers on it. Handlers share the `Site` through a pointer
 * to const, so they need no lock.
 */
#include "web_client/web_client.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fleet/events/process_log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/time.hpp"
#include "web_client/headers.hpp"
#include "web_client/path.hpp"
#include "web_client/scripts.hpp"

namespace hub::web_client {

namespace {

namespace bh = boost::beast::http;
using path::Wanted;

// For paths under /_app/immutable/ only: 31536000 s is 365 days, during which a browser need not
// ask again.
constexpr std::string_view immutable_cache = "public, max-age=31536000, immutable";
constexpr std::string_view no_cache = "no-cache";

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, as a
// browser decodes the page.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        auto c = static_cast<unsigned char>(in[i]);
        // The sequence length by its first byte. C0 and C1 could only start overlong forms and F5
        // and up lie beyond U+10FFFF, so they get 0, as stray continuation bytes do.
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            auto b = static_cast<unsigned char>(in[i + k]);
            unsigned char lo = 0x80, hi = 0xBF;
            // Only the second byte has narrower bounds: after E0 and F0 they exclude overlong
            // forms, after ED the surrogates, after F4 anything above U+10FFFF.
            if (k == 1) {
                if (c == 0xE0)
                    lo = 0xA0;
                if (c == 0xED)
                    hi = 0x9F;
                if (c == 0xF0)
                    lo = 0x90;
                if (c == 0xF4)
                    hi = 0x8F;
            }
            if (b < lo || b > hi) {
                break;
            }
        }
        if (k == len) {
            out.append(in.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Moves past the accepted bytes only, so the byte that broke the sequence is looked at
        // again. E2 82 41 gives one U+FFFD and then "A"; ED A0 80 gives three.
        i += k;
    }
    return out;
}

// How the read failed, for the log.
std::string kind_of(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return "not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EISDIR:
            return "is a directory";
        default:
            return std::strerror(error);
    }
}

constexpr fleet::events::process_log::Logger logger{"pelko_hub::web_client"};

void log_index_unreadable(const std::string& kind) {
    logger.error("the web client's index.html cannot be read; every web client path answers 404",
                 {{"domain", "web_client"}, {"kind", kind}});
}

// Why the take holds no index.html, for the log: looked at by its status
// alone, never opened.
std::string missing_index_kind(const std::filesystem::path& root) {
    // `stat` follows symbolic links, so a link to a regular file gets as far as the last return.
    struct stat info {};
    if (::stat((root / "index.html").c_str(), &info) != 0) {
        return kind_of(errno);
    }
    if (S_ISDIR(info.st_mode)) {
        return "is a directory";
    }
    if (!S_ISREG(info.st_mode)) {
        return "is not a regular file";
    }
    return "is outside the web root";
}

// Nothing is returned for a missing or unreadable index, and the reason is logged here, so callers
// need not log it again. Otherwise the bytes are copied and `Site` holds them a second time.
std::optional<std::string> index_of(const http::StaticFiles& files) {
    auto found = files.files.find("index.html");
    if (found == files.files.end()) {
        log_index_unreadable(missing_index_kind(files.root));
        return std::nullopt;
    }
    if (found->second->error != 0) {
        log_index_unreadable(kind_of(found->second->error));
        return std::nullopt;
    }
    return found->second->bytes;
}

// The web root joined onto ".", so that a relative one is taken from the
// working directory and an absolute one is used unchanged.
std::filesystem::path root_of(const std::filesystem::path& web_root) {
    return std::filesystem::path(".") / web_root;
}

std::shared_ptr<const Site> site_of(http::StaticFiles files,
                                    const fleet::access::origin::PublicOrigin& public_origin) {
    auto out = std::make_shared<Site>();
    out->files = std::move(files);
    // Reads from `out->files`, because the parameter has been moved from by now.
    out->index = index_of(out->files);
    std::vector<std::string> hashes;
    // The hashes are taken over the decoded text, while the index itself is kept and served byte
    // for byte. Without an index the policy is still built, since the 404 answers carry it too.
    if (out->index) {
        hashes = scripts::inline_script_hashes(lossy_utf8(*out->index));
    }
    out->policy = headers::content_security_policy(hashes, public_origin.websocket());
    return out;
}

// Every value other than TooLarge becomes TooManyEntries, so a new `TakeRefusal` would need its
// own case here.
Refusal refusal_of(http::TakeRefusal refusal) {
    return {refusal == http::TakeRefusal::TooLarge ? Refusal::Kind::TooLarge
                                                   : Refusal::Kind::TooManyEntries};
}

timespec real_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// Negative when `then` is later. A negative nanosecond part evens out: from 10.9 s to 12.1 s is 2
// s minus 0.8 s, so 1.2 s.
std::chrono::nanoseconds since(const timespec& then, const timespec& now) {
    return std::chrono::seconds(now.tv_sec - then.tv_sec) +
           std::chrono::nanoseconds(now.tv_nsec - then.tv_nsec);
}

// Drops the fraction: 1500 ms gives 1.
std::int64_t seconds_of(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// How often a start looks at a root being written again, at the least.
constexpr std::chrono::milliseconds look_again{100};

}  // namespace

std::string display(const Refusal& refusal) {
    // The bounds in the sentences are those of a default `Taking`, such as 5 s and 60 s.
    const Taking taking;
    const auto& limits = taking.limits;
    switch (refusal.kind) {
        case Refusal::Kind::TooLarge:
            // Shifting by 20 bits turns bytes into MiB.
            return fmt::format("it holds more than {} MiB of files, the most the hub serves",
                               limits.bytes >> 20);
        case Refusal::Kind::TooManyEntries:
            return fmt::format("it holds more than {} files and folders, the most the hub serves",
                               limits.entries);
        case Refusal::Kind::NotStill:
            return fmt::format("it kept changing: it did not stand still for {} s within {} s",
                               seconds_of(taking.still), seconds_of(taking.within));
        case Refusal::Kind::NotRead:
            return fmt::format("it could not be read within {} s", seconds_of(taking.within));
    }
    return "it cannot be served";
}

std::shared_ptr<const Site> site(const std::filesystem::path& web_root,
                                 const fleet::access::origin::PublicOrigin& public_origin) {
    auto taken = http::take_files(root_of(web_root));
    if (!taken) {
        logger.error("the web root cannot be served; every web client path answers 404",
                     {{"domain", "web_client"}, {"reason", display(refusal_of(taken.error()))}});
        // The index stays empty, which makes `answer` give 404 for every GET and HEAD; the policy
        // is set because those answers carry it.
        auto out = std::make_shared<Site>();
        out->policy = headers::content_security_policy({}, public_origin.websocket());
        return out;
    }
    return site_of(std::move(taken->files), public_origin);
}

boost::asio::awaitable<std::expected<std::shared_ptr<const Site>, Refusal>> take(
    std::filesystem::path web_root, fleet::access::origin::PublicOrigin public_origin,
    Taking taking) {
    // Two clocks are in use: this one is compared with file times, while the steady clock measures
    // the deadline and the gap between reads, so setting the host's time does not move those.
    const auto now = taking.now ? taking.now : std::function<timespec()>(real_now);
    const auto root = root_of(web_root);
    const auto until = std::chrono::steady_clock::now() + taking.within;
    std::optional<http::Taken> previous;
    std::chrono::steady_clock::time_point previous_at{};
    bool told = false;
    for (;;) {
        const auto began = now();
        const auto began_at = std::chrono::steady_clock::now();
        // The job holds its own copies of the root and limits, so it does not depend on this
        // coroutine's frame.
        auto job = [root, limits = taking.limits] { return http::take_files(root, limits); };
        // The read gets the time left before the deadline, but at least 100 ms, so a last look
        // just before it still has a chance to finish.
        auto read = co_await runtime::blocking_within(
            runtime::blocking_pool(runtime::Work::Files),
            std::max<std::chrono::steady_clock::duration>(until - began_at, look_again),
            std::move(job));
        // The outer result tells whether the read ended in time, the inner one whether the root
        // was within the limits. Neither failure is tried again.
        if (!read) {
            co_return std::unexpected(Refusal{Refusal::Kind::NotRead});
        }
        if (!*read) {
            co_return std::unexpected(refusal_of(read->error()));
        }
        auto& taken = **read;
        // Nothing in it changed from `still` before the read began until
        // each thing was read, so the copy is the root as it stood when the
        // read began; or nothing changed between two reads `still` apart.
        const bool still_before = since(taken.newest, began) >= taking.still;
        // Helps where file times cannot, for instance when they lie in the future: `still_before`
        // stays false, but two equal reads begun 5 s apart are enough.
        const bool still_between = previous && began_at - previous_at >= taking.still &&
                                   previous->versions == taken.versions;
        // A torn copy is not served, however old its last change is.
        if (!taken.torn && (still_before || still_between)) {
            if (told) {
                logger.info("the web root stands still: the hub serves it",
                            {{"domain", "web_client"}, {"web_root", web_root.string()}});
            }
            co_return site_of(std::move(taken.files), public_origin);
        }
        // Warns once per start, not once per look; the same flag lets the success be logged only
        // after a warning.
        if (!told) {
            logger.warn("the web root is being written: the hub waits until it stands still",
                        {{"domain", "web_client"},
                         {"web_root", web_root.string()},
                         {"still_seconds", seconds_of(taking.still)}});
            told = true;
        }
        // Until its last change is `still` old, unless it changes again.
        auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            taking.still - since(taken.newest, now()));
        // With `still` at 5 s and a last change 2 s ago, the wait is 3 s. The lower bound prevents
        // a busy loop when the change is already old enough but the copy was torn; the upper one
        // limits the wait when a file time lies ahead of the clock.
        wait = std::clamp<std::chrono::steady_clock::duration>(wait, look_again, taking.still);
        // Gives up before sleeping, since the next look would come too late: 58 s into a limit of
        // 60 s, a wait of 3 s ends it at once.
        if (std::chrono::steady_clock::now() + wait > until) {
            co_return std::unexpected(Refusal{Refusal::Kind::NotStill});
        }
        // Equal versions keep the older read and its time. Replacing them on each look would
        // restart the gap that `still_between` measures, and with short waits it might not reach
        // `still`.
        if (!previous || !(previous->versions == taken.versions)) {
            previous = std::move(taken);
            previous_at = began_at;
        }
        co_await runtime::sleep_for(wait);
    }
}

http::Router web_client(std::shared_ptr<const Site> site) {
    http::Router router;
    // The lambda owns a share of the `Site`, which keeps it alive as long as the router holds the
    // handler.
    router.fallback([site](http::Request& request) { return answer(site, request); });
    return router;
}

http::Router web_client(const std::filesystem::path& web_root,
                        const fleet::access::origin::PublicOrigin& public_origin) {
    return web_client(site(web_root, public_origin));
}

http::Response page(const std::string& index, bool head) {
    http::Response response{bh::status::ok, 11};
    response.set(bh::field::content_type, "text/html; charset=utf-8");
    // The length is set for HEAD as well, though its body stays empty, so the headers match those
    // of a GET.
    response.content_length(index.size());
    if (!head) {
        response.body() = index;
    }
    return response;
}

http::Response file(const Site& site, const http::Request& request) {
    return http::serve_file(site.files, request.path(), request.head().version());
}

// The shared pointer is taken by value so that the coroutine keeps the `Site` alive. The request
// is a reference and must outlive the coroutine.
http::asio::awaitable<http::Response> answer(std::shared_ptr<const Site> site,
                                             http::Request& request) {
    auto wanted = path::wanted(request.path());
    bool head = request.method() == bh::verb::head;
    http::Response response;
    // The method is judged first, so a POST gets 405 even when there is no index or the path is
    // refused.
    if (request.method() != bh::verb::get && !head) {
        response = http::empty(bh::status::method_not_allowed);
        response.set(bh::field::allow, "GET, HEAD");
    } else if (!site->index) {
        response = http::empty(bh::status::not_found);
    } else {
        switch (wanted) {
            case Wanted::Refused:
                response = http::empty(bh::status::not_found);
                break;
            case Wanted::Page:
                response = page(*site->index, head);
                break;
            case Wanted::Asset:
            case Wanted::ImmutableAsset:
                // A missing asset keeps its 404; the page in its place would hand HTML to a
                // browser expecting a script or style.
                response = file(*site, request);
                break;
            case Wanted::FileOrPage: {
                response = file(*site, request);
                auto status = response.result_int();
                // A path with no file is taken for a client-side route and gets the page with
                // status 200. Other results, such as a 304, stand as they are.
                if (status == 404 || (status >= 500 && status <= 599)) {
                    response = page(*site->index, head);
                }
                break;
            }
        }
    }
    auto status = response.result_int();
    // Looks at the final status, so a 404 under /_app/immutable/ gets "no-cache" and is not kept
    // for a year.
    bool long_cache =
        wanted == Wanted::ImmutableAsset && (status == 304 || (status >= 200 && status <= 299));
    // Comes after all branches, so refusals and errors carry the security headers too.
    headers::apply(response, site->policy, long_cache ? immutable_cache : no_cache);
    co_return response;
}

}  // namespace hub::web_client
