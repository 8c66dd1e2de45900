/*
 * Publishes one job's release to the bucket. The work runs in a fixed order: check the feed, read
 * the files back, sign the updater archive, copy the download to its stable name and write the
 * platform feeds last. A stage gives a value or a Stop, and a Stop that ends the run becomes the
 * Outcome. The stages share one Context, whose feed_marked tells a late failure whether this try
 * has begun on the feeds; feed_sent in the work sends the run to confirm what an earlier try wrote
 * instead. The hold on the job is asked for again before the signature, the copy and each feed are
 * written.
 */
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
// The kind of a Stop decides what follows: Refused fails the job, Busy leaves it for another try
// and Lost means this attempt no longer holds it.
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
    std::string version;       // MAJOR.MINOR.PATCH
    bool feed_marked = false;  // this try has marked the feed write begun

    Instant now() const { return floor_now(*tried.clock); }
    // The same layout as the URL prefix that feed::check demands after the public base, such as
    // linux-x86_64/1.2.3/SHA256SUMS.
    std::string key(std::string_view name) const {
        return fmt::format("{}/{}/{}", stored(work.target), version, name);
    }
};

// Lies outside the version directories, so a new release overwrites the feed of the one before.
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

// The pointer reaches into the list, so the list must stay unchanged while it is used.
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
    // Later steps compare the bucket with these tags, so a file replaced after its check shows up.
    Etags etags;
    std::string sums;
    sig::Digest digest{};
};

// Each file is read from the bucket and compared with the builder's report, then asked for at its
// public address: a file that is whole but not served to the public would leave desktops with a
// dead link.
asio::awaitable<Staged<Verified>> verify_files(Context& c, std::string updater) {
    Verified out;
    sig::Prehash prehash;
    for (const UploadedFile& file : c.work.files) {
        // The updater archive is hashed for signing during the same read that checks it, which
        // saves a download. The callback points at prehash in this coroutine's frame, which
        // outlives the awaited read.
        sig::Prehash* feeding = file.name == updater ? &prehash : nullptr;
        transfer::OnChunk on_chunk;
        if (feeding != nullptr) {
            on_chunk = [feeding](std::string_view bytes) { feeding->update(bytes); };
        }
        // Signed anew for each file with the current time, because a SigV4 request is accepted
        // only near its timestamp and earlier reads may have taken long.
        const Signed get = c.bucket->get(c.key(file.name), c.now());
        auto reading = transfer::read(c.client, get, file, std::move(on_chunk));
        auto checked = co_await std::move(reading);
        if (!checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        auto asking = transfer::public_status(c.client, c.bucket->public_url(c.key(file.name)));
        auto status = co_await std::move(asking);
        // No answer, or a busy one, says nothing about the file, so the job can be tried again;
        // another status than 200 fails it.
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
    // Would be the digest of nothing if no file had the updater's name; feed::check has already
    // required that name to be one of the job's files.
    out.digest = prehash.finish();
    co_return out;
}

// The signature string of the updater archive, checked over a second read
// of the archive.
asio::awaitable<Staged<std::string>> sign(Context& c, const UploadedFile& updater,
                                          const sig::Digest& digest, std::string verified_etag) {
    // The one sentence used for a missing key and for a signature that cannot be made or does not
    // check out.
    const std::string unsigned_text = signature::unsigned_message(updater.name, c.version);
    // Comes from the upload time and not the clock, so a repeated try puts the same time into the
    // signature's comment.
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
    // The new signature is read back through the key's own check before anything is written with
    // it.
    auto check = key->check(*made);
    if (!check) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    auto stream = check->stream();
    if (!stream) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    // The callback keeps a pointer into stream, so stream has to stay in place until finish below.
    sig::SignatureStream* feeding = &*stream;
    transfer::OnChunk on_chunk = [feeding](std::string_view bytes) { feeding->update(bytes); };
    const Signed get = c.bucket->get(c.key(updater.name), c.now());
    // The digest came from the first read; feeding the archive in again tests the signature
    // against the bytes the bucket holds now.
    auto reading = transfer::read(c.client, get, updater, std::move(on_chunk));
    auto again = co_await std::move(reading);
    if (!again) {
        co_return std::unexpected(std::move(again.error()));
    }
    // A different tag means that the object was replaced between the two reads, even if the bytes
    // read are right.
    if (again->etag != verified_etag) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "{} changed in the release bucket while the hub signed it.", updater.name)));
    }
    // The verdict needs the last byte, so the signature is handed on only after this.
    if (!stream->finish(c.version)) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    co_return std::move(*made);
}

// The signature object beside the archive.
asio::awaitable<Done> write_signature(Context& c, std::string updater, std::string signature) {
    Write write;
    // Beside the archive in the version directory, where written looks for it if a later try has
    // to confirm the feeds.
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
    // The limit keeps an object that is too large to be a signature from being read whole.
    auto reading = transfer::read_small(c.client, get, name, sig::kSignatureBytes);
    auto read = co_await std::move(reading);
    if (!read) {
        co_return std::unexpected(std::move(read.error()));
    }
    const UpdaterKey* key = c.bucket->updater_key();
    // The text goes into a JSON feed, which has to be UTF-8.
    if (key == nullptr || !text::is_utf8(*read)) {
        co_return std::unexpected(Stop::refused(unsigned_text));
    }
    auto check = key->check(*read);
    // Tests the signature alone, without the archive's bytes; sign has compared those with it
    // before the object was written.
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
    // The feed's address is the same for every release, so caches must ask again each time. The
    // signature lies under its version and may be cached for an hour.
    write.headers = {{"cache-control", "no-cache"}, {"content-type", "application/json"}};
    write.body = signed_text;
    const Signed put = c.bucket->put(write, c.now());
    // The text is copied here because the read below may still need it.
    auto sending = transfer::send(c.client, put, signed_text, key);
    auto sent = co_await std::move(sending);
    // Success and a plain refusal are certain answers; after Busy the write may or may not have
    // landed, so the object itself is asked.
    if (sent || sent.error().kind != Stop::Kind::Busy) {
        co_return sent;
    }
    auto checking = feed_in(c.bucket, c.client, c.tried.clock, key, std::move(signed_text));
    auto there = co_await std::move(checking);
    if (there) {
        co_return Done{};
    }
    // Gives the write's own Busy and not the read's error: a feed that differs here just means
    // that this write has not landed.
    co_return sent;
}

// Every platform's feed, the hold checked and the start of the feed write
// marked before each.
asio::awaitable<Done> write_feeds(Context& c, std::string signed_text) {
    // A stop midway leaves the feeds already written in place. If darwin-aarch64 was written and
    // darwin-x86_64 was not, a later try finds the first in confirm and writes the second.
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
        // Stored before the write: if the process ends between the two, the next try confirms the
        // feeds instead of starting over as though none were public.
        auto marking = store::publishing::mark_feed_sent(*connection, c.tried.job, c.now());
        auto marked = co_await std::move(marking);
        if (!marked) {
            co_return std::unexpected(Stop::busy(transfer::kDatabase));
        }
        // Set after the database took the mark, so steps can tell whether the next try will
        // confirm or run from the start.
        c.feed_marked = true;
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
        // A HEAD brings the ETag without the file's bytes, so even a large archive is quick to
        // compare.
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
        // An answer without an ETag counts as changed, as when the file is gone.
        if (!headed->etag || *headed->etag != etag_of(etags, name)) {
            out.push_back(name);
        }
    }
    co_return out;
}

void not_put_back(std::string_view fault) {
    logger.warn("publishing could not put the stable download back",
                {{"domain", "builds"}, {"fault", fault}});
}

// The version the first feed of the target names: none when there is no
// feed, the stop when it cannot be read or names none.
asio::awaitable<Staged<std::optional<Version>>> feed_version(Context& c) {
    // The first platform stands for the target. write_feeds writes it first too, so after a run
    // that stopped midway it is the one that already names the new release.
    const std::string key = feed_key(feed::platforms(c.work.target).front());
    const Signed get = c.bucket->get(key, c.now());
    auto fetching = transfer::read_object(c.client, get, key, kFeedReadBytes);
    auto there = co_await std::move(fetching);
    // Two layers: the outer one fails when the read did, the inner one is empty when there is no
    // such object.
    if (!there) {
        co_return std::unexpected(std::move(there.error()));
    }
    if (!*there) {
        co_return std::optional<Version>();
    }
    // Text that is not JSON, a top level that is no object, and a version that is missing, not a
    // string or not parseable all end as a null named and one refusal.
    auto document = json::parse(**there);
    const json::Object* top = document ? document->if_object() : nullptr;
    const json::Value* v = top == nullptr ? nullptr : top->find("version");
    const std::string* text = v == nullptr ? nullptr : v->if_string();
    auto named = text == nullptr ? std::nullopt : version::parse(*text);
    if (!named) {
        co_return std::unexpected(Stop::refused(fmt::format("{} names no version.", key)));
    }
    co_return named;
}

// A job that will not be published after its download was copied to the
// stable name gives that name back to the release the feed names (a copy
// of its download), or removes it when no feed names one, so that the
// public download and latest.json agree. Only one job is published at a
// time, so nothing else wrote the stable name meanwhile. What cannot be
// done is logged; the job's end stays what stopped it.
asio::awaitable<void> put_back(Context& c) {
    const std::string stable(files::stable_name(c.work.target));
    auto reading = feed_version(c);
    auto named = co_await std::move(reading);
    if (!named) {
        // A Busy stop is a failed read; otherwise the feed itself is at fault, and the log names
        // that.
        not_put_back(named.error().kind == Stop::Kind::Busy ? transfer::kBucketRead : "feed");
        co_return;
    }
    if (!*named) {
        const Signed remove = c.bucket->remove(stable, c.now());
        auto removing = transfer::send(c.client, remove, std::string(), stable);
        auto removed = co_await std::move(removing);
        if (!removed) {
            not_put_back(transfer::kBucketWrite);
        }
        co_return;
    }
    // Built from the version the feed names, as c.key would give this job's own. If a job of 1.5.0
    // fails while the Linux feed names 1.4.0, the source is
    // linux-x86_64/1.4.0/Pelko_1.4.0_amd64.AppImage.
    const std::string source =
        fmt::format("{}/{}/{}", stored(c.work.target), version::to_string(**named),
                    files::download_name(c.work.target, **named));
    // The copy needs its source's ETag, and the tags a run collects are those of its own job's
    // files.
    const Signed head = c.bucket->head(source, c.now());
    auto asking = transfer::head(c.client, head);
    auto headed = co_await std::move(asking);
    if (!headed || headed->status != 200 || !headed->etag) {
        not_put_back(transfer::kBucketRead);
        co_return;
    }
    const Signed copy = c.bucket->copy(source, *headed->etag, stable, c.now());
    auto copying = transfer::send(c.client, copy, std::string(), stable);
    auto copied = co_await std::move(copying);
    if (!copied) {
        not_put_back(transfer::kBucketWrite);
    }
}

// Finishes a job whose feeds an earlier try began to write. It takes the signature from the bucket
// instead of making a new one, rebuilds the signed feed from it and compares that with the feed of
// each platform, writing those that are absent or older. The release files are not read again and
// the download is not copied again.
asio::awaitable<Staged<std::pair<std::vector<std::string>, std::vector<std::string>>>> confirm(
    Context& c) {
    // Found by its ending, because feed::check, which otherwise gives the name, is not run on this
    // path.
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
            // An object whose read is refused is taken for a feed that is not this job's; a Busy
            // read keeps its kind, so the job can be tried again.
            if (there.error().kind == Stop::Kind::Refused) {
                co_return std::unexpected(Stop::refused(another));
            }
            co_return std::unexpected(std::move(there.error()));
        }
        // Equal bytes are a fair test because signed_feed writes the same text for the same feed
        // and signature.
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
            // For a job of 1.5.0, a feed of 1.4.0 is replaced, while one of 1.6.0, another of
            // 1.5.0 or one that names no version stops the job.
            if (!other || !(*other < c.work.version)) {
                co_return std::unexpected(Stop::refused(another));
            }
        }
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
        // Needs no mark before it: the job is on this path because the start of its feed write is
        // already stored.
        auto writing = put_feed(c, platform, *signed_text);
        auto put = co_await std::move(writing);
        if (!put) {
            co_return std::unexpected(std::move(put.error()));
        }
    }
    // The first list is empty because no ETags were collected here to compare with.
    co_return std::pair{std::vector<std::string>{}, platform_list(c.work.target)};
}

// Gives the files that changed after their check and the platforms whose feeds were written.
// Nothing is written to the bucket until the feed, the file plan, the files, the listing and the
// signature have passed.
asio::awaitable<Staged<std::pair<std::vector<std::string>, std::vector<std::string>>>> steps(
    Context& c) {
    // Names move: each try looks again at where the bucket's addresses lead.
    auto looking_up = unreachable(c.bucket, c.client);
    auto refused = co_await std::move(looking_up);
    if (refused) {
        co_return std::unexpected(Stop::refused(std::move(*refused)));
    }
    // A feed may already be public, so the run must not start again from the first check.
    if (c.work.feed_sent) {
        auto confirming = confirm(c);
        auto confirmed = co_await std::move(confirming);
        // An earlier try copied the download: a job that fails now gives
        // the stable name back.
        if (!confirmed && confirmed.error().kind == Stop::Kind::Refused) {
            co_await put_back(c);
        }
        co_return confirmed;
    }
    // Holds references into c.work, which must not be changed or moved while it is in use.
    const feed::FeedContext context{c.work.published, c.bucket->public_base(), c.work.files,
                                    c.work.version, c.work.target};
    auto checked_feed = feed::check(c.work.feed, context);
    if (!checked_feed) {
        co_return std::unexpected(Stop::refused(std::move(checked_feed.error())));
    }
    const std::string updater_name = std::move(*checked_feed);
    // Settled before the files are read, so a job without a listing or a single download is
    // refused without downloading anything.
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
        // Reading the files and signing can take long enough for the hold to run out, so it is
        // asked for again before the first write.
        auto holding = c.tried.holds();
        auto held = co_await std::move(holding);
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
    }
    // Has to come before the feeds: a later try that confirms can rebuild their text only from
    // this object.
    auto writing = write_signature(c, updater_name, *signature);
    auto wrote = co_await std::move(writing);
    if (!wrote) {
        co_return std::unexpected(std::move(wrote.error()));
    }
    auto signed_text = feed::signed_feed(c.work.feed, *signature);
    if (!signed_text) {
        co_return std::unexpected(Stop::refused(std::move(signed_text.error())));
    }
    // Every check that can fail the job comes before the copy: from the
    // copy on, the stable name is what the public downloads.
    std::vector<std::string> watched{updater_name, std::string(files::kSums)};
    // Strict, since a file that could not be asked about must not pass as unchanged while the
    // release can still be stopped.
    auto looking = changed(c, watched, verified->etags, true);
    auto before = co_await std::move(looking);
    if (!before) {
        co_return std::unexpected(std::move(before.error()));
    }
    if (!before->empty()) {
        co_return std::unexpected(Stop::refused(fmt::format(
            "{} changed in the release bucket after the hub checked it.", joined(*before))));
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
    // Holds the first failure of the two steps: no feed is written unless the copy succeeded, so
    // no desktop is told of a release whose download is not in place.
    std::expected<void, Stop> fed = copied;
    if (copied) {
        auto feeding = write_feeds(c, *signed_text);
        fed = co_await std::move(feeding);
    }
    if (!fed) {
        // A copy that did not answer may have landed. A try that stops
        // before its first feed write is run again from the start (the
        // copy too); one that stopped after it only confirms, so the copy
        // stays for it unless the job fails now.
        const Stop::Kind kind = fed.error().kind;
        // A refused copy left the stable name as it was, so there is nothing to give back.
        const bool copy_refused = !copied && kind == Stop::Kind::Refused;
        // A copy that ends Busy is undone, since no feed was marked; feeds that end Busy after the
        // mark leave it for confirm; refused feeds undo it; Lost leaves it alone.
        if (!copy_refused &&
            (kind == Stop::Kind::Refused || (kind == Stop::Kind::Busy && !c.feed_marked))) {
            co_await put_back(c);
        }
        co_return std::unexpected(std::move(fed.error()));
    }
    // The feeds name the files now: a file changed since the check is only
    // told, and the job is published as every desktop sees it.
    auto relooking = changed(c, watched, verified->etags, false);
    auto after = co_await std::move(relooking);
    if (!after) {
        co_return std::unexpected(std::move(after.error()));
    }
    co_return std::pair{std::move(*after), platform_list(c.work.target)};
}

Outcome of(const Stop& stop) {
    switch (stop.kind) {
        case Stop::Kind::Refused:
            return Outcome::refused(stop.text);
        case Stop::Kind::Busy:
            return Outcome::busy(stop.text);
        // Lost carries no text, and its return after the switch also closes the function for the
        // compiler.
        case Stop::Kind::Lost:
            break;
    }
    return Outcome::lost();
}

}  // namespace

asio::awaitable<std::optional<std::string>> unreachable(SharedBucket bucket,
                                                        transfer::Client client) {
    // Both matter: the endpoint takes the signed requests, and the public address is asked for
    // each file in verify_files. The first one that fails is named in the answer.
    std::vector<std::pair<std::string_view, std::string>> addresses;
    addresses.emplace_back("endpoint", bucket->endpoint());
    addresses.emplace_back("public address", bucket->public_base());
    for (const auto& address : addresses) {
        auto checking = transfer::reachable(client, address.second);
        const bool reached = co_await std::move(checking);
        if (!reached) {
            co_return fmt::format(
                "The release bucket's {} {} resolves to an address the hub may not reach.",
                address.first, address.second);
        }
    }
    co_return std::nullopt;
}

asio::awaitable<std::expected<void, Stop>> Tried::holds() const {
    // The hold must last past now by the margin, so that time is left for the write that follows;
    // one about to run out counts as lost already.
    const Instant at = floor_now(*clock) + kHoldMargin;
    auto connection = co_await pool.acquire();
    if (!connection) {
        co_return std::unexpected(Stop::busy(transfer::kDatabase));
    }
    // Asks for this attempt as well as the job, so a hold that a later attempt took does not count
    // as ours.
    auto asking = store::publishing::still_held(*connection, job, attempt, at);
    auto held = co_await std::move(asking);
    // A database that cannot answer is Busy, as the hold may still stand; a clear no is Lost.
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
    // The stages take c by reference, so it stays in this frame until steps has ended. The version
    // text is filled in afterwards, as it comes from the work moved into c.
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
    // Describes the expected text as if it were an uploaded file with its own size and SHA-256, so
    // that the ordinary read does the comparing. An object of another length or digest comes back
    // as an error, as does a failed read.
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

// A name that is not in the list gives an empty string instead of an error.
std::string etag_of(const Etags& etags, std::string_view name) {
    for (const auto& [file, etag] : etags) {
        if (file == name) {
            return etag;
        }
    }
    return {};
}

}  // namespace hub::fleet::builds::publishing::run
