#include "fleet/builds/publishing/run.hpp"

#include <fmt/format.h>

#include <utility>

#include "fleet/builds/publishing/feed.hpp"
#include "fleet/builds/publishing/files.hpp"
#include "fleet/builds/publishing/signature.hpp"
#include "fleet/builds/publishing/sigv4.hpp"
#include "fleet/builds/store/publishing.hpp"
#include "fleet/events/process_log.hpp"
#include "json/json.hpp"
#include "text.hpp"
#include "updater_signature/signature.hpp"

namespace hub::fleet::builds::publishing::run {

namespace {

namespace sig = updater_signature::signature;

constexpr events::process_log::Logger logger{"pelko_hub::fleet::builds::publishing::run"};

using Etags = std::vector<std::pair<std::string, std::string>>;
template <class T>
using Staged = std::expected<T, Stop>;
using Done = Staged<void>;

constexpr std::string_view kFeedFile = "latest.json";
// A feed read back is the builder's at most 64 KiB with the signatures.
constexpr std::size_t kFeedReadBytes = 2 * 65536;

// What the stages share.
struct Context {
    SharedBucket bucket;
    transfer::Client client;
    Tried tried;
    Work work;
    std::string version;  // MAJOR.MINOR.PATCH

    Instant now() const { return floor_now(*tried.clock); }
    std::string key(std::string_view name) const {
        return fmt::format("{}/{}/{}", stored(work.target), version, name);
    }
};

std::string feed_key(std::string_view platform) {
    return fmt::format("{}/{}", platform, kFeedFile);
}

std::vector<std::string> platform_list(Target target) {
    std::vector<std::string> out;
    for (const std::string_view p : feed::platforms(target)) {
        out.emplace_back(p);
    }
    return out;
}

const UploadedFile* file_named(const std::vector<UploadedFile>& files, std::string_view name) {
    for (const UploadedFile& f : files) {
        if (f.name == name) {
            return &f;
        }
    }
    return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
    return fmt::format("{}", fmt::join(names, " and "));
}

// The verified files: their ETags, SHA256SUMS's bytes and the digest of the
// updater archive.
struct Verified {
    Etags etags;
    std::string sums;
    sig::Digest digest{};
};

asio::awaitable<Staged<Verified>> verify_files(Context& c, std::string updater) {
    Verified out;
    sig::Prehash prehash;
    for (const UploadedFile& file : c.work.files) {
        sig::Prehash* feeding = file.name == updater ? &prehash : nullptr;
        transfer::OnChunk on_chunk;
        if (feeding != nullptr) {
            on_chunk = [feeding](std::string_view bytes) { feeding->update(bytes); };
        }
        const Signed get = c.bucket->get(c.key(file.name), c.now());
        auto reading = transfer::read(c.client, get, file, std::move(on_chunk));
        auto checked = co_await std::move(reading);
        if (!checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        auto asking = transfer::public_status(c.client, c.bucket->public_url(c.key(file.name)));
        auto status = co_await std::move(asking);
        if (!status || transfer::busy(*status)) {
            co_return std::unexpected(Stop::busy(transfer::kPublicRead));
        }
        if (*status != 200) {
            co_return std::unexpected(Stop::refused(
                fmt::format("{} answered {} at the public address, not 200.", file.name, *status)));
        }
        out.etags.emplace_back(file.name, std::move(checked->etag));
        if (checked->kept) {
            out.sums = std::move(*checked->kept);
        }
    }
    out.digest = prehash.finish();
    co_return out;
}

// The signature string of the updater archive, checked over a second read
// of the archive.
asio::awaitable<Staged<std::string>> sign(Context& c, const UploadedFile& updater,
                                          const sig::Digest& digest, std::string verified_etag) {
    const std::string unsigned_text = signature::unsigned_message(updater.name, c.version);
    auto timestamp = signature::signed_time(c.work.uploaded_at);
    if (!timestamp) {
        co_return std::unexpected(Stop::refused(std::move(timestamp.error())));
    }
    const UpdaterKey* key = c.bucket->updater_key();
    if (key == nullptr) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    sig::CommentFields fields{updater.name, c.version, *timestamp};
    auto made = key->sign(digest, fields);
    if (!made) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    auto check = key->check(*made);
    if (!check) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    auto stream = check->stream();
    if (!stream) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    sig::SignatureStream* feeding = &*stream;
    transfer::OnChunk on_chunk = [feeding](std::string_view bytes) { feeding->update(bytes); };
    const Signed get = c.bucket->get(c.key(updater.name), c.now());
    auto reading = transfer::read(c.client, get, updater, std::move(on_chunk));
    auto again = co_await std::move(reading);
    if (!again) {
        co_return std::unexpected(std::move(again.error()));
    }
    if (again->etag != verified_etag) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "{} changed in the release bucket while the hub signed it.", updater.name)));
    }
    if (!stream->finish(c.version)) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    co_return std::move(*made);
}

// The signature object beside the archive.
asio::awaitable<Done> write_signature(Context& c, std::string updater, std::string signature) {
    Write write;
    write.key = c.key(feed::signature_name(updater));
    write.headers = {{"cache-control", "public, max-age=3600"},
                     {"content-type", "text/plain; charset=utf-8"}};
    write.body = signature;
    const Signed put = c.bucket->put(write, c.now());
    auto sending =
        transfer::send(c.client, put, std::move(signature), feed::signature_name(updater));
    co_return co_await std::move(sending);
}

// The signature object as an earlier try wrote it, checked to be the
// updater key's.
asio::awaitable<Staged<std::string>> written(Context& c, std::string updater) {
    const std::string unsigned_text = signature::unsigned_message(updater, c.version);
    const std::string name = feed::signature_name(updater);
    const Signed get = c.bucket->get(c.key(name), c.now());
    auto reading = transfer::read_small(c.client, get, name, sig::kSignatureBytes);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    const UpdaterKey* key = c.bucket->updater_key();
    if (key == nullptr || !text::is_utf8(*read)) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    auto check = key->check(*read);
    if (!check || !check->stream()) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    co_return std::move(*read);
}

// One PUT of a platform's feed; a write that did not answer counts when the
// object holds the feed all the same.
asio::awaitable<Done> put_feed(Context& c, std::string platform, std::string signed_text) {
    const std::string key = feed_key(platform);
    Write write;
    write.key = key;
    write.headers = {{"cache-control", "no-cache"}, {"content-type", "application/json"}};
    write.body = signed_text;
    const Signed put = c.bucket->put(write, c.now());
    auto sending = transfer::send(c.client, put, signed_text, key);
    auto sent = co_await std::move(sending);
    if (sent || sent.error().kind != Stop::Kind::Busy) {
        co_return sent;
    }
    auto checking = feed_in(c.bucket, c.client, c.tried.clock, key, std::move(signed_text));
    auto there = co_await std::move(checking);
    if (there) {
        co_return Done{};
    }
    co_return sent;
}

// Every platform's feed, the hold checked and the start of the feed write
// marked before each.
asio::awaitable<Done> write_feeds(Context& c, std::string signed_text) {
    for (const std::string& platform : platform_list(c.work.target)) {
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return held;
        }
        auto connection = co_await c.tried.pool.acquire();
        if (!connection) {
            co_return std::unexpected(Stop::busy(transfer::kDatabase));
        }
        auto marking = store::publishing::mark_feed_sent(*connection, c.tried.job, c.now());
        auto marked = co_await std::move(marking);
        if (!marked) {
            co_return std::unexpected(Stop::busy(transfer::kDatabase));
        }
        auto writing = put_feed(c, platform, signed_text);
        auto put = co_await std::move(writing);
        if (!put) {
            co_return put;
        }
    }
    co_return Done{};
}

// The names of the files among `names` whose ETag is not the verified one
// now; with `strict`, a HEAD that did not answer stops the run (Busy), else
// it is logged and the file is not counted.
asio::awaitable<Staged<std::vector<std::string>>> changed(Context& c,
                                                          std::vector<std::string> names,
                                                          const Etags& etags, bool strict) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        const Signed head = c.bucket->head(c.key(name), c.now());
        auto asking = transfer::head(c.client, head);
        auto headed = co_await std::move(asking);
        if (!headed || transfer::busy(headed->status)) {
            if (strict) {
                co_return std::unexpected(Stop::busy(transfer::kBucketRead));
            }
            logger.warn("publishing could not read a published file's ETag again",
                        {{"domain", "builds"}, {"fault", "bucket head"}});
            continue;
        }
        if (!headed->etag || *headed->etag != etag_of(etags, name)) {
            out.push_back(name);
        }
    }
    co_return out;
}

asio::awaitable<Staged<std::pair<std::vector<std::string>, std::vector<std::string>>>> confirm(
    Context& c) {
    auto updater = feed::updater_name(c.work.target, c.work.files);
    if (!updater) {
        co_return std::unexpected(Stop::refused("The job has no single updater file."));
    }
    auto reading = written(c, *updater);
    auto signature = co_await std::move(reading);
    if (!signature) {
        co_return std::unexpected(std::move(signature.error()));
    }
    auto signed_text = feed::signed_feed(c.work.feed, *signature);
    if (!signed_text) {
        co_return std::unexpected(Stop::refused(std::move(signed_text.error())));
    }
    for (const std::string& platform : platform_list(c.work.target)) {
        const std::string key = feed_key(platform);
        const Signed get = c.bucket->get(key, c.now());
        auto fetching = transfer::read_object(c.client, get, key, kFeedReadBytes);
        auto there = co_await std::move(fetching);
        const std::string another =
            fmt::format("{} holds another feed than this job's; its files are kept.", key);
        if (!there) {
            if (there.error().kind == Stop::Kind::Refused) {
                co_return std::unexpected(Stop::refused(another));
            }
            co_return std::unexpected(std::move(there.error()));
        }
        if (*there && **there == *signed_text) {
            continue;
        }
        // A feed the first try never wrote, or one of an older version, is
        // this job's to write; a newer or other feed of the same version is
        // not.
        if (*there) {
            auto document = json::parse(**there);
            const json::Object* top = document ? document->if_object() : nullptr;
            const json::Value* v = top == nullptr ? nullptr : top->find("version");
            const std::string* text = v == nullptr ? nullptr : v->if_string();
            const auto other = text == nullptr ? std::nullopt : version::parse(*text);
            if (!other || !(*other < c.work.version)) {
                co_return std::unexpected(Stop::refused(another));
            }
        }
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
        auto writing = put_feed(c, platform, *signed_text);
        auto put = co_await std::move(writing);
        if (!put) {
            co_return std::unexpected(std::move(put.error()));
        }
    }
    co_return std::pair{std::vector<std::string>{}, platform_list(c.work.target)};
}

asio::awaitable<Staged<std::pair<std::vector<std::string>, std::vector<std::string>>>> steps(
    Context& c) {
    if (c.work.feed_sent) {
        co_return co_await confirm(c);
    }
    const feed::FeedContext context{c.work.published, c.bucket->public_base(), c.work.files,
                                    c.work.version, c.work.target};
    auto checked_feed = feed::check(c.work.feed, context);
    if (!checked_feed) {
        co_return std::unexpected(Stop::refused(std::move(checked_feed.error())));
    }
    const std::string updater_name = std::move(*checked_feed);
    auto plan = files::stable_copy(c.work.target, c.work.files);
    if (!plan) {
        co_return std::unexpected(Stop::refused(std::move(plan.error())));
    }
    auto verifying = verify_files(c, updater_name);
    auto verified = co_await std::move(verifying);
    if (!verified) {
        co_return std::unexpected(std::move(verified.error()));
    }
    if (auto refused = files::check_sums(verified->sums, c.work.files)) {
        co_return std::unexpected(Stop::refused(std::move(*refused)));
    }
    const UploadedFile* updater = file_named(c.work.files, updater_name);
    if (updater == nullptr) {
        co_return std::unexpected(Stop::refused("The feed does not name a file of the job."));
    }
    const std::string updater_etag = etag_of(verified->etags, updater_name);
    auto signing = sign(c, *updater, verified->digest, updater_etag);
    auto signature = co_await std::move(signing);
    if (!signature) {
        co_return std::unexpected(std::move(signature.error()));
    }
    {
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
    }
    auto writing = write_signature(c, updater_name, *signature);
    auto wrote = co_await std::move(writing);
    if (!wrote) {
        co_return std::unexpected(std::move(wrote.error()));
    }
    auto signed_text = feed::signed_feed(c.work.feed, *signature);
    if (!signed_text) {
        co_return std::unexpected(Stop::refused(std::move(signed_text.error())));
    }
    {
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
    }
    const std::string& download = plan->first;
    const std::string& stable = plan->second;
    const Signed copy =
        c.bucket->copy(c.key(download), etag_of(verified->etags, download), stable, c.now());
    auto copying = transfer::send(c.client, copy, std::string(), stable);
    auto copied = co_await std::move(copying);
    if (!copied) {
        co_return std::unexpected(std::move(copied.error()));
    }
    // The files the feed will name must still be the ones checked: a change
    // found now stops the run before any feed names them.
    std::vector<std::string> watched{updater_name, std::string(files::kSums)};
    auto looking = changed(c, watched, verified->etags, true);
    auto before = co_await std::move(looking);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    if (!before->empty()) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "{} changed in the release bucket after the hub checked it.", joined(*before))));
    }
    auto feeding = write_feeds(c, *signed_text);
    auto fed = co_await std::move(feeding);
    if (!fed) {
        co_return std::unexpected(std::move(fed.error()));
    }
    auto relooking = changed(c, watched, verified->etags, false);
    auto after = co_await std::move(relooking);
    if (!after) {
        co_return std::unexpected(std::move(after.error()));
    }
    // Published as it stands, a changed file would be named by a signed
    // feed: the job fails and its files stay for the operator to look at.
    if (!after->empty()) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "{} changed in the release bucket after the hub checked it; latest.json may name "
            "them. Check the bucket and that the hub's clock keeps time (NTP).",
            joined(*after))));
    }
    co_return std::pair{std::move(*after), platform_list(c.work.target)};
}

Outcome of(const Stop& stop) {
    switch (stop.kind) {
        case Stop::Kind::Refused:
            return Outcome::refused(stop.text);
        case Stop::Kind::Busy:
            return Outcome::busy(stop.text);
        case Stop::Kind::Lost:
            break;
    }
    return Outcome::lost();
}

}  // namespace

asio::awaitable<std::expected<void, Stop>> Tried::holds() const {
    const Instant at = floor_now(*clock) + kHoldMargin;
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Stop::busy(transfer::kDatabase));
    }
    auto asking = store::publishing::still_held(*connection, job, attempt, at);
    auto held = co_await std::move(asking);
    if (!held) {
        co_return std::unexpected(Stop::busy(transfer::kDatabase));
    }
    if (!*held) {
        co_return std::unexpected(Stop::lost());
    }
    co_return std::expected<void, Stop>{};
}

asio::awaitable<Outcome> publish(SharedBucket bucket, transfer::Client client, Tried tried,
                                 Work work) {
    Context c{std::move(bucket), std::move(client), std::move(tried), std::move(work), {}};
    c.version = version::to_string(c.work.version);
    auto running = steps(c);
    auto done = co_await std::move(running);
    if (!done) {
        co_return of(done.error());
    }
    Outcome out;
    out.kind = Outcome::Kind::Published;
    out.changed = std::move(done->first);
    out.platforms = std::move(done->second);
    co_return out;
}

asio::awaitable<std::expected<void, Stop>> feed_in(SharedBucket bucket, transfer::Client client,
                                                   clock::SharedClock clock, std::string key,
                                                   std::string expected) {
    UploadedFile as_file{key, sigv4::sha256_hex(expected),
                         static_cast<std::int64_t>(expected.size())};
    const Signed get = bucket->get(key, floor_now(*clock));
    auto reading = transfer::read(std::move(client), get, std::move(as_file), {});
    auto read = co_await std::move(reading);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    co_return std::expected<void, Stop>{};
}

std::string etag_of(const Etags& etags, std::string_view name) {
    for (const auto& [file, etag] : etags) {
        if (file == name) {
            return etag;
        }
    }
    return {};
}

}  // namespace hub::fleet::builds::publishing::run
