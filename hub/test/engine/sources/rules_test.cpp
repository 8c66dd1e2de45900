// The engine's pure rules: health, back-off, verdicts, rate-limit headers,
// addresses, keys and App tokens, the token cache, the reply cache and the
// budget, labels, the registry, the API errors and a page's slice edits.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "base64url.hpp"
#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/stored_key.hpp"
#include "engine/sources/acquisition/tokens.hpp"
#include "engine/sources/acquisition/transport.hpp"
#include "engine/sources/acquisition/verdict.hpp"
#include "engine/sources/connect.hpp"
#include "engine/sources/controls.hpp"
#include "engine/sources/health.hpp"
#include "engine/sources/live/budget.hpp"
#include "engine/sources/live/replies.hpp"
#include "engine/sources/run/edits.hpp"
#include "engine/sources/schedule.hpp"
#include "engine/sources/sources.hpp"

namespace hub::engine::sources {
namespace {

using namespace std::chrono_literals;
using acquisition::KeyRefusal;
using acquisition::transport::Limits;
namespace verdict = acquisition::verdict;

// A whole number of seconds, so turning it into epoch seconds and back loses nothing. The token
// test's literal iat and exp values are worked out from it, so changing it means changing them
// too.
const Instant t0{std::chrono::seconds(1'800'000'000)};

// Each case runs a list of edits against the same slice and either names the whole resulting
// document or expects a refusal. A refusal covers a missing target, an index past the end or with
// a leading zero, an unsupported op, a missing value, a bad escape, removal of the root, and an
// entry that is no object.
TEST(SliceEdits, ApplyInOrderAndRefuseWhatNamesNothing) {
    // The key a/b~c holds both characters that a path must escape: a slash is written ~1 and a
    // tilde ~0, so /seen/a~1b~0c reaches it, while ~2 is no escape and is refused.
    const std::string slice =
        R"({"page":2,"listed":["1"],"pending":[{"id":"1","step":"tree"},{"id":"2"}],"seen":{"a/b~c":1}})";
    // Later edits see what earlier ones did. In the second case the first pending entry gets a new
    // step and is then removed, so only id 2 is left. The same case adds /seen/1: seen is an
    // object, so 1 is a member name there and not an index.
    struct Case {
        std::string edits;
        std::optional<std::string> want;  // none: refused
    } cases[] = {
        {R"([{"op":"replace","path":"/page","value":3},{"op":"add","path":"/listed/-","value":"2"}])",
         R"({"page":3,"listed":["1","2"],"pending":[{"id":"1","step":"tree"},{"id":"2"}],"seen":{"a/b~c":1}})"},
        {R"([{"op":"replace","path":"/pending/0/step","value":"history"},{"op":"remove","path":"/pending/0"},{"op":"add","path":"/seen/1","value":null}])",
         R"({"page":2,"listed":["1"],"pending":[{"id":"2"}],"seen":{"a/b~c":1,"1":null}})"},
        {R"([{"op":"remove","path":"/seen/a~1b~0c"},{"op":"add","path":"/listed/0","value":"0"},{"op":"replace","path":"/listed","value":[]}])",
         R"({"page":2,"listed":[],"pending":[{"id":"1","step":"tree"},{"id":"2"}],"seen":{}})"},
        {R"([{"op":"replace","path":"","value":{"v":1}}])", R"({"v":1})"},
        {"[]", slice},
        {R"([{"op":"remove","path":"/seen/x"}])", std::nullopt},
        {R"([{"op":"replace","path":"/pending/2","value":1}])", std::nullopt},
        {R"([{"op":"remove","path":"/pending/01"}])", std::nullopt},
        {R"([{"op":"add","path":"/nothing/here","value":1}])", std::nullopt},
        {R"([{"op":"move","from":"/page","path":"/p"}])", std::nullopt},
        {R"([{"op":"add","path":"/page"}])", std::nullopt},
        {R"([{"op":"remove","path":"/seen/a~2"}])", std::nullopt},
        {R"([{"op":"remove","path":""}])", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        // Parsed anew for each case, because apply changes the document in place and one case's
        // edits would otherwise leak into the next.
        auto doc = boost::json::parse(slice);
        const bool applied = run::edits::apply(doc, boost::json::parse(c.edits).as_array());
        EXPECT_EQ(applied, c.want.has_value()) << c.edits;
        // The document is compared only after success, so nothing here pins what a refused list
        // leaves behind in it.
        if (c.want && applied) {
            EXPECT_EQ(doc, boost::json::parse(*c.want)) << c.edits;
        }
    }
}

// Where several rules fit the same facts, the first one decides, so each case that sets two facts
// pins the order between two rules.
TEST(Health, FollowsTheRulesInOrder) {
    struct Case {
        const char* what;
        HealthFacts facts;
        Instant now;
        Health health;
    };
    // The base for most cases: started and synced at the same instant, with everything else at its
    // default. Those defaults have to mean healthy, since the three-intervals case expects Ok from
    // these facts unchanged.
    HealthFacts synced;
    synced.last_started_at = t0;
    synced.last_sync_at = t0;
    // Takes the facts by value, so a case changes its own copy and the shared base stays as it
    // was.
    auto with = [](HealthFacts f, auto change) {
        change(f);
        return f;
    };
    // Stalled wins over Starting: an account that never synced but has started reads as Starting,
    // and with three failures as Stalled. The limit on age is inclusive: three intervals of 900 s
    // are 2,700 s, still Ok at exactly that age and Stalled one nanosecond later.
    const std::vector<Case> cases{
        {"paused beats auth",
         with(synced,
              [](HealthFacts& f) {
                  f.paused = true;
                  f.last_error_kind = ErrorKind::Auth;
              }),
         t0, Health::Paused},
        {"no consumer", with(synced, [](HealthFacts& f) { f.consumer_on = false; }), t0,
         Health::Paused},
        {"auth", with(synced, [](HealthFacts& f) { f.last_error_kind = ErrorKind::Auth; }), t0,
         Health::NeedsReconnect},
        {"never synced, three failures",
         with(HealthFacts{},
              [](HealthFacts& f) {
                  f.failures = 3;
                  f.last_started_at = t0;
              }),
         t0, Health::Stalled},
        {"never synced, started",
         with(HealthFacts{}, [](HealthFacts& f) { f.last_started_at = t0; }), t0, Health::Starting},
        {"never started", HealthFacts{}, t0, Health::NeverSynced},
        {"three intervals ago", synced, t0 + 2700s, Health::Ok},
        {"a nanosecond past", synced, t0 + 2700s + 1ns, Health::Stalled},
        {"synced, three failures", with(synced, [](HealthFacts& f) { f.failures = 3; }), t0,
         Health::Stalled},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(health(c.facts, c.now), c.health) << c.what;
    }
    // 900 s is both the floor and the default: 600 is raised to it, no value gives it, and 3,600
    // passes through unchanged.
    EXPECT_EQ(poll_interval(600), 900s);
    EXPECT_EQ(poll_interval(std::nullopt), 900s);
    EXPECT_EQ(poll_interval(3600), 3600s);
}

TEST(Schedule, BacksOffDoublingUpToSixHours) {
    // The delay is the interval doubled once per failure, up to 21,600 s. Four failures give 900 ×
    // 16 = 14,400 s; five would give 28,800 s and are capped. Twenty failures must land on the cap
    // too, so a large count may not overflow on the way.
    const std::vector<std::pair<int, std::chrono::seconds>> delays{
        {0, 900s}, {1, 1800s}, {2, 3600s}, {3, 7200s}, {4, 14400s}, {5, 21600s}, {20, 21600s}};
    for (const auto& [failures, delay] : delays) {
        EXPECT_EQ(schedule::next(t0, 900s, failures, std::nullopt), t0 + delay) << failures;
    }
    // The cap never shortens the interval itself: an account polled every 28,800 s keeps that
    // delay although it is above six hours.
    EXPECT_EQ(schedule::next(t0, 28800s, 3, std::nullopt), t0 + 28800s);
    // A given not-before time counts only when it is later than the back-off. With one failure the
    // back-off ends at t0 + 1,800 s, so t0 + 7,200 s replaces it and t0 + 60 s does not.
    EXPECT_EQ(schedule::next(t0, 900s, 1, t0 + 7200s), t0 + 7200s);
    EXPECT_EQ(schedule::next(t0, 900s, 1, t0 + 60s), t0 + 1800s);
}

// Words are matched exactly, with no case folding and no trimming, so a near miss gives nothing
// instead of a wrong kind.
TEST(Model, ErrorKindWordsAreExact) {
    EXPECT_EQ(parse_error_kind("rate_limit"), ErrorKind::RateLimit);
    EXPECT_EQ(parse_error_kind("Auth"), std::nullopt);
    EXPECT_EQ(parse_error_kind("auth "), std::nullopt);
    const auto enums = api_enums();
    // An assertion that stops the test, since the next lines index into the list. They go by
    // position, so reordering the enums or their values fails here even if no text changed.
    ASSERT_EQ(enums.size(), 5u);
    EXPECT_EQ(enums[3].name, "SyncOutcome");
    EXPECT_EQ(enums[3].values[2].description,
              "The consumer was set off, the account was paused, or the run reached its request "
              "cap;\nthe next run resumes where it stopped.");
}

// The limits in each case are, in order, the requests left, the reset as epoch seconds and the
// retry-after seconds.
TEST(Verdict, JudgesStatusAndLimits) {
    struct Case {
        const char* what;
        std::uint16_t status;
        Limits limits;
        verdict::ReplyVerdict expected;
    };
    // Turns an instant into the epoch seconds in which a reset is given.
    const auto reset = [](Instant at) {
        return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    };
    // A 403 counts as a limit only with nothing left; with 5 left it is Clear. The wait is kept
    // between now and one day: a reset 72 h ahead becomes t0 + 86,400 s, and one an hour ago
    // becomes t0. With nothing left and no reset the wait is 60 s. A 200 is Clear even with
    // nothing left, and so is a 429 that carries no limits at all.
    const std::vector<Case> cases{
        {"401", 401, {}, verdict::KeyRefused{}},
        {"403 with some left", 403, {5, std::nullopt, std::nullopt}, verdict::Clear{}},
        {"403 none left", 403, {0, reset(t0 + 2h), std::nullopt}, verdict::LimitedUntil{t0 + 2h}},
        {"429 retry-after",
         429,
         {std::nullopt, std::nullopt, 120},
         verdict::LimitedUntil{t0 + 120s}},
        {"reset three days ahead",
         403,
         {0, reset(t0 + 72h), std::nullopt},
         verdict::LimitedUntil{t0 + 86400s}},
        {"reset in the past", 403, {0, reset(t0 - 1h), std::nullopt}, verdict::LimitedUntil{t0}},
        {"no reset", 429, {0, std::nullopt, std::nullopt}, verdict::LimitedUntil{t0 + 60s}},
        {"bare 429", 429, {}, verdict::Clear{}},
        {"200", 200, {0, std::nullopt, std::nullopt}, verdict::Clear{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict::judge(c.status, c.limits, t0), c.expected) << c.what;
    }
}

// An account's reads are held once its last noted count is 500 or lower, until the noted reset.
// Accounts do not affect each other.
TEST(Budget, HoldsReadsAtFiveHundredLeft) {
    live::budget::Budget b;
    const auto a = ids::SourceAccountId::make();
    const auto other = ids::SourceAccountId::make();
    const auto in10 =
        std::chrono::duration_cast<std::chrono::seconds>((t0 + 10min).time_since_epoch()).count();
    // 501 left still lets reads through and the 500 noted next does not, which fixes the threshold
    // as inclusive.
    b.note(a, Limits{501, in10, std::nullopt}, t0);
    EXPECT_EQ(b.read(a, t0), std::nullopt);
    b.note(a, Limits{500, in10, std::nullopt}, t0);
    EXPECT_EQ(b.read(a, t0), t0 + 10min);
    EXPECT_EQ(b.read(other, t0), std::nullopt);
    // The hold ends at the reset itself, not after it, so a read at exactly t0 + 10 min goes
    // ahead.
    EXPECT_EQ(b.read(a, t0 + 10min), std::nullopt);
    // A new note replaces the earlier one whole. The ten-minute reset is gone, and without a reset
    // the hold lasts a minute from the note.
    b.note(a, Limits{100, std::nullopt, std::nullopt}, t0);
    EXPECT_EQ(b.read(a, t0), t0 + 60s);
    // A bare 429: until the reset when ahead, else a minute.
    EXPECT_EQ(live::budget::limited_until(429, Limits{5, in10, std::nullopt}, t0), t0 + 10min);
    EXPECT_EQ(live::budget::limited_until(429, Limits{5, std::nullopt, std::nullopt}, t0),
              t0 + 60s);
    // The status decides first: a 404 is no limit, whatever reset it carries.
    EXPECT_EQ(live::budget::limited_until(404, Limits{5, in10, std::nullopt}, t0), std::nullopt);
}

outgoing::Head head_with(std::string_view name, std::string_view value) {
    outgoing::Head h;
    h.set(name, value);
    return h;
}

// Surrounding spaces and one leading plus are accepted. A sign without digits, a trailing letter
// and an empty value all read as no number, just like a missing header. 18446744073709551615 is
// the largest 64-bit value; one more must be refused, not wrapped round to 0.
TEST(Transport, ReadsRateLimitNumbers) {
    using acquisition::transport::number;
    using acquisition::transport::signed_number;
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {" 42 ", 42},
        {"+42", 42},
        {"-1", std::nullopt},
        {"4a", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551615", UINT64_MAX}};
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(number(head_with("x-ratelimit-remaining", text), "x-ratelimit-remaining"), value)
            << text;
    }
    // The reset is read as a signed number, so a negative one is kept here where the unsigned
    // reader gives nothing.
    EXPECT_EQ(signed_number(head_with("x-ratelimit-reset", "-5"), "x-ratelimit-reset"), -5);
    EXPECT_EQ(number(outgoing::Head{}, "retry-after"), std::nullopt);
}

TEST(Transport, BuildsAddressesUnderTheOrigin) {
    auto t = acquisition::Transport::make({"https://api.github.test", "http://plain.test",
                                           "https://127.0.0.1", "https://[::1]"},
                                          {})
                 .value();
    auto req = [](std::string path, std::vector<source_exchange::QueryPair> q = {}) {
        return source_exchange::Request{std::move(path), std::move(q)};
    };
    struct Case {
        std::string origin;
        std::string path;
        std::optional<std::string> address;
    };
    // A base path is kept and joined with a single slash, the host is lower-cased, and a port is
    // kept though the listed origin has none. Paths must start with exactly one slash and may hold
    // no dot segments, encoded dots, query, fragment, backslash, spaces or "://". The literal with
    // the no-break space is split in two because a "b" right after \xA0 would be read as another
    // hex digit.
    const std::vector<Case> cases{
        {"https://api.github.test/base/", "/repos", "https://api.github.test/base/repos"},
        {"https://api.github.test/", "/repos", "https://api.github.test/repos"},
        {"https://API.GitHub.test", "/", "https://api.github.test/"},
        {"https://api.github.test:8443", "/x", "https://api.github.test:8443/x"},
        {"https://api.github.test", "repos", std::nullopt},
        {"https://api.github.test", "//repos", std::nullopt},
        {"https://api.github.test", "/a/../b", std::nullopt},
        {"https://api.github.test", "/a/./b", std::nullopt},
        {"https://api.github.test", "/a%2Eb", std::nullopt},
        {"https://api.github.test", "/a%2eb", std::nullopt},
        {"https://api.github.test", "/a?b", std::nullopt},
        {"https://api.github.test", "/a#b", std::nullopt},
        {"https://api.github.test", "/a\\b", std::nullopt},
        {"https://api.github.test", "/a b", std::nullopt},
        {"https://api.github.test",
         "/a\xC2\xA0"
         "b",
         std::nullopt},
        {"https://api.github.test", "/x://y", std::nullopt},
        {"http://api.github.test", "/x", std::nullopt},
        {"https://user@api.github.test", "/x", std::nullopt},
        {"https://other.test", "/x", std::nullopt},
        {"https://127.0.0.1", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t.url(c.origin, req(c.path)), c.address) << c.origin << " " << c.path;
    }
    // Query pairs keep the order they were given in, and a space in a value is written as a plus.
    EXPECT_EQ(t.url("https://api.github.test", req("/search", {{"per_page", "100"}, {"q", "a b"}})),
              "https://api.github.test/search?per_page=100&q=a+b");
    // A line break would end the header early, so such a token gives no header value at all.
    EXPECT_EQ(acquisition::Transport::bearer("line\nbreak"), std::nullopt);
    EXPECT_EQ(acquisition::Transport::bearer("ghs_x"), "Bearer ghs_x");
}

// Writes the key unencrypted as PEM. The traditional form names the key type in its first line, as
// in BEGIN RSA PRIVATE KEY, while the other form is PKCS#8.
std::string pem_of(EVP_PKEY* key, bool traditional) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (traditional) {
        PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no closing null, so the text is
    // copied by length and before the BIO is freed.
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

// Owns the three keys and frees them at the end. It is handed out by reference only, since a copy
// would free the same keys twice.
struct Keys {
    EVP_PKEY* rsa = EVP_RSA_gen(2048);
    EVP_PKEY* small = EVP_RSA_gen(1024);
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    ~Keys() {
        EVP_PKEY_free(rsa);
        EVP_PKEY_free(small);
        EVP_PKEY_free(ec);
    }
};

// The keys are made once, on first use, because generating RSA keys is slow, and every test shares
// them. The const reference still yields plain EVP_PKEY pointers, which the OpenSSL calls take.
const Keys& keys() {
    static Keys k;
    return k;
}

TEST(AppKeys, RefuseWhatIsNoUsableKey) {
    const std::string pkcs8 = pem_of(keys().rsa, false);
    const std::string pkcs1 = pem_of(keys().rsa, true);
    // Makes sure that this really is the older encoding; otherwise the PKCS#1 case would just
    // repeat the PKCS#8 one.
    ASSERT_NE(pkcs1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    // Newlines after the end line do not change the key, so this reaches exactly 16,384 bytes, the
    // longest input accepted, with a key that is still readable. One more newline is then refused
    // for length alone.
    std::string padded = pkcs8 + std::string(16384 - pkcs8.size(), '\n');
    struct Case {
        const char* what;
        std::string app_id;
        std::string installation;
        std::string pem;
        std::optional<KeyRefusal> refusal;
    };
    // A refused case has one thing wrong with it, so its reason is unambiguous.
    // 18446744073709551616 is 2^64: it has only 20 digits and is refused for its value, while the
    // 21-digit ID is too long as well.
    const std::vector<Case> cases{
        {"PKCS#8", "12", "7", pkcs8, std::nullopt},
        {"PKCS#1", "12", "7", pkcs1, std::nullopt},
        {"16,384 bytes", "12", "7", padded, std::nullopt},
        {"16,385 bytes", "12", "7", padded + "\n", KeyRefusal::TooLong},
        {"EC", "12", "7", pem_of(keys().ec, false), KeyRefusal::NotRsaPem},
        {"EC traditional", "12", "7", pem_of(keys().ec, true), KeyRefusal::NotRsaPem},
        {"1024 bits", "12", "7", pem_of(keys().small, false), KeyRefusal::TooShort},
        {"no PEM", "12", "7", "not a key", KeyRefusal::NotRsaPem},
        {"App ID 0", "0", "7", pkcs8, KeyRefusal::AppId},
        {"empty App ID", "", "7", pkcs8, KeyRefusal::AppId},
        {"App ID with a letter", "1a", "7", pkcs8, KeyRefusal::AppId},
        {"21-digit App ID", "123456789012345678901", "7", pkcs8, KeyRefusal::AppId},
        {"App ID past 64 bits", "18446744073709551616", "7", pkcs8, KeyRefusal::AppId},
        {"empty installation", "12", "", pkcs8, KeyRefusal::InstallationId},
        {"installation with a space", "12", "1 2", pkcs8, KeyRefusal::InstallationId},
    };
    for (const auto& c : cases) {
        auto key = acquisition::AppKey::read(c.app_id, c.installation, c.pem);
        if (c.refusal) {
            // Stops the test if a key was read after all, because the next line may ask for an
            // error only when there is one.
            ASSERT_FALSE(key) << c.what;
            EXPECT_EQ(key.error(), *c.refusal) << c.what;
        } else {
            // The streamed part runs only when the expectation fails, so error() is not called on
            // a key that was read.
            EXPECT_TRUE(key) << c.what << ": " << acquisition::display(key.error());
        }
    }
    // Leading zeros are dropped, so one App and installation has one instance key however the
    // numbers were typed.
    auto zeros = acquisition::AppKey::read("00012", "007", pkcs8).value();
    EXPECT_EQ(zeros.instance_key(), "12/7");
    EXPECT_EQ(zeros.installation_id(), "7");
}

TEST(AppKeys, SignAnRs256TokenOfNineMinutes) {
    auto key = acquisition::AppKey::read("12", "7", pem_of(keys().rsa, false)).value();
    // The half second is dropped. The claims come out as iat = t0 − 60 s and exp = t0 + 540 s:
    // nine minutes from now, with the start set a minute back.
    auto token = key.signer().token(t0 + 500ms).value();
    const std::string text(token.text());
    const auto first = text.find('.');
    const auto second = text.find('.', first + 1);
    // One check covers both dots. If the first is missing, first + 1 wraps round to 0, and the
    // second search fails as well.
    ASSERT_NE(second, std::string::npos);
    auto part = [&](std::size_t from, std::size_t to) {
        auto bytes = base64url::decode(text.substr(from, to - from)).value();
        return std::string(bytes.begin(), bytes.end());
    };
    // Header and claims are compared as text, so member order, the lack of spaces and iss being a
    // number and not a string are all pinned.
    EXPECT_EQ(part(0, first), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(part(first + 1, second), R"({"iat":1799999940,"exp":1800000540,"iss":12})");
    auto signature = base64url::decode(text.substr(second + 1)).value();
    // An RSA signature is as long as the modulus: 2,048 bits are 256 bytes.
    EXPECT_EQ(signature.size(), 256u);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(
        EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, keys().rsa, nullptr), 1);
    // The signed bytes are the header, the first dot and the claims, so the length passed is the
    // position of the second dot. The result is compared with 1 because other failures than a
    // mismatch may return a value that is not 0.
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), second),
              1);
    EVP_MD_CTX_free(ctx);
}

// A record is read back for a given instance key. A sound record of another account and one that
// cannot be read are separate errors.
TEST(AppKeys, StoredRecordsBelongToTheirAccount) {
    namespace sk = acquisition::stored_key;
    const std::string pem = pem_of(keys().rsa, false);
    // Stored with 007 and found under 12/7 below, so IDs are brought to the same form here as when
    // a key is read.
    auto record = sk::to_secret("12", "007", pem);
    EXPECT_TRUE(sk::from_secret(record, "12/7"));
    EXPECT_TRUE(std::holds_alternative<sk::OtherAccount>(sk::from_secret(record, "12/8").error()));
    auto secret = [](std::string s) { return fleet::credentials::secret::Secret(s); };
    // Serializing adds the quotes and escapes the line breaks, so the text is joined into the
    // records below without quotes of its own.
    const std::string escaped = boost::json::serialize(boost::json::value(pem));
    // In turn: another version, a missing member, an ID given as a number, a member given twice,
    // and text that is no JSON. The repeated member is refused even though both values agree.
    const std::vector<std::string> unreadable{
        R"({"v":2,"app_id":"12","installation_id":"7","private_key_pem":)" + escaped + "}",
        R"({"v":1,"app_id":"12","installation_id":"7"})",
        R"({"v":1,"app_id":12,"installation_id":"7","private_key_pem":)" + escaped + "}",
        R"({"v":1,"v":1,"app_id":"12","installation_id":"7","private_key_pem":)" + escaped + "}",
        "not json"};
    for (const auto& text : unreadable) {
        auto read = sk::from_secret(secret(text), "12/7");
        // Sixty characters tell the records apart and end before the body of the key, which
        // therefore stays out of the failure message.
        ASSERT_FALSE(read) << text.substr(0, 60);
        EXPECT_TRUE(std::holds_alternative<sk::Unreadable>(read.error())) << text.substr(0, 60);
    }
    // Member order does not matter, and an unknown member is ignored.
    EXPECT_TRUE(sk::from_secret(secret(R"({"extra":[1],"private_key_pem":)" + escaped +
                                       R"(,"installation_id":"7","app_id":"12","v":1})"),
                                "12/7"));
}

TEST(Tokens, FreshWhileMoreThanFiveMinutesAreLeft) {
    acquisition::Tokens tokens;
    const auto a = ids::SourceAccountId::make();
    // At t0 this token has 301 s left and is served. One second later exactly 300 s are left,
    // which is not more than five minutes, so it is not.
    tokens.keep(a, tokens.ticket(), fleet::credentials::secret::Secret("t1"), t0 + 301s);
    EXPECT_NE(tokens.fresh(a, t0), nullptr);
    EXPECT_EQ(tokens.fresh(a, t0 + 1s), nullptr);
    // A forget between the ticket and the keep: used once, not kept.
    const auto seen = tokens.ticket();
    tokens.forget(a);
    auto used = tokens.keep(a, seen, fleet::credentials::secret::Secret("t2"), t0 + 3600s);
    EXPECT_EQ(used->text(), "t2");
    // The first token still has 301 s at this instant and the second an hour, so an empty answer
    // shows that the first was forgotten and the second never stored.
    EXPECT_EQ(tokens.fresh(a, t0), nullptr);
}

namespace replies = live::replies;

replies::SharedBody body(std::size_t n, char c = 'x') {
    return std::make_shared<const fleet::credentials::secret::Secret>(std::string(n, c));
}

TEST(Replies, ServeKeepAndEvictByUse) {
    const auto a = ids::SourceAccountId::make();
    auto key = [&](std::string path, std::vector<source_exchange::QueryPair> q = {}) {
        return replies::Key::of(a, source_exchange::Request{std::move(path), std::move(q)});
    };
    // Query pairs are put in order by name and then value before keys are compared, so the same
    // query written in another order finds the same reply.
    EXPECT_EQ(key("/p", {{"b", "2"}, {"a", "1"}, {"a", "0"}}),
              key("/p", {{"a", "0"}, {"a", "1"}, {"b", "2"}}));

    const replies::KeepRule rule = replies::On{60s, 60s, nullptr, nullptr, false};
    replies::Replies cache;
    cache.keep(key("/r"), rule, replies::Held{body(10), t0, 200});
    // A reply is fresh for less than 60 s: at 59 s yes, at 60 s no. It can still be served as
    // stale up to and including 3,600 s.
    EXPECT_TRUE(cache.fresh(key("/r"), rule, t0 + 59s));
    EXPECT_FALSE(cache.fresh(key("/r"), rule, t0 + 60s));
    EXPECT_TRUE(cache.stale(key("/r"), rule, t0 + 3600s));
    EXPECT_FALSE(cache.stale(key("/r"), rule, t0 + 3601s));
    // With the last member set, a reply five seconds old is not served as fresh, although its 60 s
    // are not over.
    replies::KeepRule fresh_rule = replies::On{60s, 60s, nullptr, nullptr, true};
    EXPECT_FALSE(cache.fresh(key("/r"), fresh_rule, t0 + 5s));
    EXPECT_FALSE(cache.fresh(key("/r"), replies::KeepRule{}, t0));

    // Too large to keep, and the earlier entry is gone.
    cache.keep(key("/r"), rule, replies::Held{body(524289), t0, 200});
    // 524,289 bytes is one more than 512 KiB. Asking at the very instant of keeping rules out age
    // as the reason for the miss.
    EXPECT_FALSE(cache.stale(key("/r"), rule, t0));

    // The 2,001st evicts the least recently kept or served.
    replies::Replies many;
    // Fills the cache to exactly 2,000 entries, with entry 0 both the first kept and the one with
    // the earliest time.
    for (int i = 0; i < 2000; ++i) {
        many.keep(key("/n/" + std::to_string(i)), rule, replies::Held{body(1), t0 + 1s * i, 200});
    }
    // Being served moves entry 0 to the recent end, which leaves entry 1 as the next to go.
    // Without this line the keep below would evict entry 0.
    EXPECT_TRUE(many.fresh(key("/n/0"), rule, t0));
    many.keep(key("/n/2000"), rule, replies::Held{body(1), t0, 200});
    EXPECT_EQ(many.size(), 2000u);
    EXPECT_TRUE(many.stale(key("/n/0"), rule, t0));
    EXPECT_FALSE(many.stale(key("/n/1"), rule, t0));

    replies::Replies paths;
    for (auto p : {"/repos/o/r", "/repos/o/r/pulls", "/repos/o/rx"}) {
        paths.keep(key(p), rule, replies::Held{body(1), t0, 200});
    }
    // The trailing slash does not spare the path itself: /repos/o/r and what lies below it go.
    // Matching stops at whole segments, so /repos/o/rx stays.
    paths.forget(a, "/repos/o/r/");
    EXPECT_FALSE(paths.stale(key("/repos/o/r"), rule, t0));
    EXPECT_FALSE(paths.stale(key("/repos/o/r/pulls"), rule, t0));
    EXPECT_TRUE(paths.stale(key("/repos/o/rx"), rule, t0));
    paths.forget(a, "/");
    EXPECT_EQ(paths.size(), 0u);
    // The byte count has to fall with each entry removed, or an empty cache would still look
    // partly full.
    EXPECT_EQ(paths.total_bytes(), 0u);
}

TEST(Connect, LabelsAndChecks) {
    // Trimming covers Unicode spaces such as the em space here. A control character inside the
    // label is dropped and does not get the label refused.
    EXPECT_EQ(connect::label("  Ops \u2003"), "Ops");
    EXPECT_EQ(connect::label("O\x01ps"), "Ops");
    EXPECT_EQ(connect::label("   "), std::nullopt);
    EXPECT_EQ(connect::label(std::string(64, 'a')), std::string(64, 'a'));
    // Still 65 letters once the outer spaces are gone, one more than a label may have.
    EXPECT_EQ(connect::label(" " + std::string(65, 'a') + " "), std::nullopt);
    // Label, App ID and key are all wrong here; the label is checked first and is the one
    // reported.
    auto both_bad = connect::check("", "0", "7", "x");
    ASSERT_FALSE(both_bad);
    EXPECT_TRUE(std::holds_alternative<Error::Label>(both_bad.error().kind));
    auto short_key = connect::check("Ops", "12", "7", pem_of(keys().small, false));
    ASSERT_FALSE(short_key);
    auto api = into_graphql(short_key.error());
    // The API error's top message stays general and does not say that the key was too short.
    EXPECT_EQ(api.message, "Some input is not valid.");
}

// True means a new run may be asked for, false that one is still going. A run whose time ends
// exactly now counts as over.
TEST(Controls, SyncNowAnswers) {
    Account a;
    a.run_until = t0;
    EXPECT_EQ(controls::sync_now(a, true, t0), true);
    a.run_until = t0 + 1s;
    EXPECT_EQ(controls::sync_now(a, true, t0), false);
    a.paused_at = t0;
    // The account is paused and also has no consumer; the pause is reported first.
    EXPECT_TRUE(
        std::holds_alternative<Error::Paused>(controls::sync_now(a, false, t0).error().kind));
    a.paused_at.reset();
    // run_until still lies a second ahead, so a missing consumer is also reported before a run in
    // progress.
    EXPECT_TRUE(
        std::holds_alternative<Error::NoConsumer>(controls::sync_now(a, false, t0).error().kind));
}

// The least an intake can be: it asks for no request, and take and forget finish at once without
// touching the transaction. Its source and extension are what the registry test tells it apart by.
class TestIntake final : public Intake {
  public:
    // The extension must be a valid key, because the parsed result is dereferenced without a
    // check.
    TestIntake(std::string source, std::string_view extension)
        : source_(std::move(source)), extension_(*extensions::Key::parse(extension)) {}
    // A view into the intake's own string, so it may not outlive the intake.
    std::string_view source() const override { return source_; }
    extensions::Key extension() const override { return extension_; }
    std::string_view slice_key() const override { return "test.slice"; }
    boost::json::value begin(const boost::json::value& stored) const override { return stored; }
    std::optional<Request> next_request(const boost::json::value&) const override {
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<Taken, IntakeError>> take(pg::Transaction&,
                                                                   const Page&) const override {
        co_return Taken{};
    }
    boost::asio::awaitable<std::expected<std::uint64_t, IntakeError>> forget(
        pg::Transaction&, SourceAccountId) const override {
        co_return 0;
    }

  private:
    std::string source_;
    extensions::Key extension_;
};

TEST(Registry, FindsDeclarationsAndConsumers) {
    Registry empty;
    EXPECT_FALSE(empty.consumer_on("github", {*extensions::Key::parse("projects")}));
    EXPECT_TRUE(empty.intakes_of("github").empty());
    source_exchange::Declaration d;
    d.key = "github";
    // Two intakes for the same source and extension: both are listed as intakes, but they count as
    // one consumer.
    Registry r({d}, {std::make_shared<TestIntake>("github", "projects"),
                     std::make_shared<TestIntake>("github", "projects")});
    EXPECT_NE(r.declaration("github"), nullptr);
    // Source keys are matched with their case.
    EXPECT_EQ(r.declaration("GitHub"), nullptr);
    EXPECT_EQ(r.consumers("github").size(), 1u);
    EXPECT_EQ(r.intakes_of("github").size(), 2u);
    // Having an intake is not enough: its extension must also be among those passed in, and here
    // none are.
    EXPECT_FALSE(r.consumer_on("github", {}));
    EXPECT_TRUE(r.consumer_on("github", {*extensions::Key::parse("projects")}));
    // A signal nobody listens to is dropped.
    Feed::make().publish(ids::SourceAccountId::make());
}

}  // namespace
}  // namespace hub::engine::sources
