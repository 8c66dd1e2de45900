// The source transport and token minting against the GitHub stand-in on a
// network-namespace host, over real TLS.

#include "engine/sources/acquisition/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <fstream>

#include "engine/sources/acquisition/app_key.hpp"
#include "engine/sources/acquisition/mint.hpp"
#include "fleet/targets/targets.hpp"
#include "scalars.hpp"
#include "support/github_stand_in.hpp"
#include "testing/async.hpp"
#include "testing/netns.hpp"

namespace hub::engine::sources::acquisition {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::GithubStandIn;
using transport::Answer;
using transport::SendFailure;

// Serializing quotes and escapes the text, so the line breaks of a PEM key become \n and the key
// can stand as a string literal inside the scenario document.
std::string json_text(const std::string& s) {
    return boost::json::serialize(boost::json::value(s));
}

class SourceTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKO_SKIP_UNLESS_ROOT();
        github_.emplace();
        pem_ = test_support::rsa_pem();
        declaration_ = test_support::stand_in_declaration(GithubStandIn::api_origin);
    }

    transport::Settings settings() const {
        transport::Settings s;
        s.names = github_->names();
        s.extra_roots = {github_->ca_der()};
        s.system_roots = false;
        return s;
    }

    // The empty second argument leaves the address policy at its default; the test for denied
    // addresses calls Transport::make itself to pass one. A transport that can't be built throws
    // at value().
    Transport make(transport::Settings s) const {
        return Transport::make({GithubStandIn::api_origin}, {}, std::move(s)).value();
    }

    // A scenario knowing App 12 with installation 7, and these routes.
    void scenario(const std::string& routes, const std::string& extra = "") const {
        // Doubled braces are fmt's spelling of single ones. Routes go inside the array without
        // brackets, joined by commas, while extra lands after the closing bracket and so must
        // begin with a comma, as in ,"mint":[{"status":404}].
        github_->scenario(
            fmt::format(R"({{"apps":{{"12":{}}},"installations":[7],"routes":[{}]{}}})",
                        json_text(pem_), routes, extra));
    }

    // Blocks until the mint is done, so the lambda may hold t and the local key by reference. The
    // app and installation numbers must match those that scenario() writes, 12 and 7.
    std::expected<MintedToken, MintFailure> mint_with(const Transport& t) const {
        auto key = AppKey::read("12", "7", pem_).value();
        return pelko::testing::run_async([&](asio::any_io_executor) {
            return mint(t, &declaration_, key, std::chrono::system_clock::now());
        });
    }

    // Moves the secret out of the minted token, so call this once for each mint and use only the
    // shared pointer afterwards.
    static SharedToken shared(MintedToken& m) {
        return std::make_shared<const fleet::credentials::secret::Secret>(std::move(m.token));
    }
    // For requests that should fail before any source judges the token, where a made-up text such
    // as "t" is enough.
    static SharedToken shared(std::string text) {
        return std::make_shared<const fleet::credentials::secret::Secret>(text);
    }

    // An address that t.url rejects throws at value(), so a SendFailure from here comes from the
    // send and not from building the URL.
    std::expected<Answer, SendFailure> get(const Transport& t, const std::string& path,
                                           SharedToken token) const {
        auto address = t.url(GithubStandIn::api_origin, source_exchange::Request{path, {}});
        return pelko::testing::run_async(
            [&](asio::any_io_executor) { return t.get(address.value(), token); });
    }

    std::optional<GithubStandIn> github_;
    std::string pem_;
    source_exchange::Declaration declaration_;
};

TEST_F(SourceTransport, MintsWithAnAppTokenTheSourceAccepts) {
    scenario(R"({"path":"/repos","answers":[{"status":200,"body":[1,2]}]})");
    auto t = make(settings());
    auto key = AppKey::read("12", "7", pem_).value();
    // One context, as one lane of the hub: the read takes the connection
    // the mint left open.
    std::size_t idle = 0;
    auto answer = pelko::testing::run_async(
        [&](asio::any_io_executor ex) -> asio::awaitable<std::expected<Answer, SendFailure>> {
            auto minted = co_await mint(t, &declaration_, key, std::chrono::system_clock::now());
            if (!minted) {
                // The mint's own failure is dropped here only because the coroutine has one error
                // type; the assertion on answer fails the test either way.
                co_return std::unexpected(SendFailure::Refused);
            }
            auto address = t.url(GithubStandIn::api_origin, source_exchange::Request{"/repos", {}});
            auto got = co_await t.get(*address, shared(*minted));
            // Asked inside the coroutine because the count belongs to an executor, and ex is at
            // hand only here.
            idle = t.idle_connections(ex);
            co_return got;
        });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body->text(), "[1,2]");

    const auto log = github_->requests();
    // The log keeps the order of arrival: entry 0 is the mint, entry 1 the read. A third entry
    // would mean a retry or a second mint.
    ASSERT_EQ(log.size(), 2u);
    const auto& mint_request = log[0].as_object();
    EXPECT_EQ(mint_request.at("path").as_string(), "/app/installations/7/access_tokens");
    EXPECT_EQ(mint_request.at("jwt").at("verdict").as_string(), "ok");
    EXPECT_EQ(mint_request.at("user_agent").as_string(), "pelko-hub");
    EXPECT_EQ(log[1].at("api_version").as_string(), "2022-11-28");
    EXPECT_EQ(log[1].at("accept").as_string(), "application/vnd.github+json");
    // Kept alive: the read went on the mint's connection.
    EXPECT_EQ(log[0].at("connection"), log[1].at("connection"));
    // One idle connection means the read also left the shared connection open for the next
    // request.
    EXPECT_EQ(idle, 1u);
}

// An independent JWT library judges the token here: it takes the public half of the same key,
// verifies the RS256 signature and prints the claims.
TEST_F(SourceTransport, AppTokensReadWithPyJwt) {
    auto key = AppKey::read("12", "7", pem_).value();
    // The real clock is needed because jwt.decode compares exp with the current time and would
    // reject a token minted for a fixed moment in the past.
    const auto now = std::chrono::system_clock::now();
    auto token = key.signer().token(now).value();
    const std::string dir = github_->dir();
    // Both streams are temporaries, closed at the end of their statements, so the files are fully
    // written before Python opens them.
    std::ofstream(dir + "/app.pem") << pem_;
    std::ofstream(dir + "/token") << token.text();
    // The script uses single quotes throughout because the command below wraps it in double quotes
    // for the shell.
    const std::string script = fmt::format(
        "import jwt; from cryptography.hazmat.primitives import serialization as s; "
        "k = s.load_pem_private_key(open('{0}/app.pem','rb').read(), None).public_key(); "
        "c = jwt.decode(open('{0}/token').read(), k, algorithms=['RS256']); "
        "h = jwt.get_unverified_header(open('{0}/token').read()); "
        "print(c['iss'], c['exp'] - c['iat'], h['typ'])",
        dir);
    auto r = pelko::testing::run_command("/usr/bin/python3 -c \"" + script + "\"");
    ASSERT_EQ(r.status, 0) << r.output;
    // The lifetime is exp minus iat, 600 seconds or ten minutes. print puts spaces between the
    // values and a newline at the end.
    EXPECT_EQ(r.output, "12 600 JWT\n");
}

TEST_F(SourceTransport, AProgramReachesTheStandInByItsNames) {
    scenario("");
    // The variables are left for the shell to expand in the environment that program_command sets
    // up. Without -f, curl exits 0 on a 404 but not on a failed lookup or handshake, so status 0
    // shows that names and CA worked.
    auto r = pelko::testing::run_command(
        github_->program_command("curl -s --cacert \"$SSL_CERT_FILE\" -o /dev/null -w %{http_code} "
                                 "\"$PELKO_GITHUB_API_ORIGIN/nothing\""));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "404");
}

TEST_F(SourceTransport, BoundsBodiesAtEightMebibytes) {
    // The bound is 8 * 1024 * 1024 = 8388608 bytes. One route sits exactly on it and two are one
    // byte over; the chunked one announces no length, so the bound has to hold while reading as
    // well.
    scenario(R"({"path":"/exact","answers":[{"body_size":8388608}]},
                {"path":"/over","answers":[{"body_size":8388609}]},
                {"path":"/unsized","answers":[{"body_size":8388609,"chunked":true}]},
                {"path":"/moved","answers":[{"status":302,"headers":{"location":"/elsewhere"}}]})");
    auto t = make(settings());
    auto minted = mint_with(t);
    ASSERT_TRUE(minted);
    auto token = shared(*minted);
    auto exact = get(t, "/exact", token);
    ASSERT_TRUE(exact);
    ASSERT_TRUE(exact->body);
    EXPECT_EQ(exact->body->size(), 8388608u);
    // An oversized body is no send failure: the answer arrives with its status and only the body
    // is absent. Callers must therefore test body apart from the result.
    for (const char* path : {"/over", "/unsized"}) {
        auto big = get(t, path, token);
        ASSERT_TRUE(big) << path;
        EXPECT_EQ(big->status, 200) << path;
        EXPECT_FALSE(big->body) << path;
    }
    auto moved = get(t, "/moved", token);
    ASSERT_TRUE(moved);
    // The redirect is handed back as it came; following it would have asked for /elsewhere, which
    // has no route here.
    EXPECT_EQ(moved->status, 302);
}

TEST_F(SourceTransport, DialsOnlyAllowedHostsAtPermittedAddresses) {
    scenario("");
    // github.test resolves to the stand-in too, but is no allowed host.
    auto t = make(settings());
    auto other = pelko::testing::run_async(
        [&](asio::any_io_executor) { return t.get("https://github.test/x", shared("t")); });
    EXPECT_EQ(other.error(), SendFailure::Unreachable);
    // Nothing was minted in this test, so a wholly empty log shows that the host was turned down
    // before any request went out.
    EXPECT_TRUE(github_->requests().empty());

    // A name the hub may not reach is never connected to.
    auto loopback = settings();
    loopback.names = {{"api.github.test", {*scalars::parse_ip("127.0.0.1")}}};
    const fleet::targets::AddressPolicy deny_loopback(
        {fleet::targets::DenyNetwork{*scalars::parse_ip("127.0.0.0"), 8}});
    // Resolving is asked directly first because the transport reports only Unreachable, without
    // the reason. It must come before loopback is moved into the transport below.
    auto resolved = pelko::testing::run_async([&](asio::any_io_executor) {
        return fleet::targets::resolve_checked("api.github.test", 443, deny_loopback,
                                               loopback.names);
    });
    ASSERT_FALSE(resolved);
    EXPECT_EQ(fleet::targets::display(resolved.error()),
              "the host resolves to an address the hub may not reach");
    auto denied =
        Transport::make({GithubStandIn::api_origin}, deny_loopback, std::move(loopback)).value();
    auto refused = pelko::testing::run_async([&](asio::any_io_executor) {
        return denied.get("https://api.github.test/x", shared("t"));
    });
    EXPECT_EQ(refused.error(), SendFailure::Unreachable);
    EXPECT_EQ(pelko::testing::run_async([&](asio::any_io_executor) {
                  return t.get("https://api.github.test/x", shared("bad\ntoken"));
              }).error(),
              SendFailure::Refused);
}

TEST_F(SourceTransport, AChangeThatMayHaveBeenMadeIsUnanswered) {
    scenario(R"({"method":"POST","path":"/cut","answers":[{"close":"before_head"}]},
                {"method":"PATCH","path":"/half","answers":[{"body_size":1000,"close":"mid_body"}]},
                {"method":"POST","path":"/slow","answers":[{"delay_ms":3000}]})");
    auto s = settings();
    // One second is less than the 3000 ms that /slow waits, so that change runs out of time after
    // it was sent.
    s.whole_limit = 1s;
    auto t = make(s);
    auto minted = mint_with(t);
    ASSERT_TRUE(minted);
    auto token = shared(*minted);
    using source_exchange::change::Method;
    auto change = [&](std::string path, Method m) {
        auto address = t.url(GithubStandIn::api_origin, source_exchange::Request{path, {}});
        return pelko::testing::run_async([&](asio::any_io_executor) {
            return t.change(address.value(), token, m, std::string(R"({"a":1})"));
        });
    };
    // The three changes break before the head, in the middle of a 1000-byte body and by timeout.
    // In each the source may already have acted, so the caller must not take the failure as proof
    // that nothing changed.
    EXPECT_EQ(change("/cut", Method::Post).error(), SendFailure::Unanswered);
    EXPECT_EQ(change("/half", Method::Patch).error(), SendFailure::Unanswered);
    EXPECT_EQ(change("/slow", Method::Post).error(), SendFailure::Unanswered);
    // A GET cut off is plainly unreachable.
    scenario(R"({"path":"/cut","answers":[{"close":"before_head"}]})");
    EXPECT_EQ(get(t, "/cut", token).error(), SendFailure::Unreachable);
    for (const auto& r : github_->requests()) {
        if (r.at("method").as_string() == "POST" && r.at("path").as_string() == "/cut") {
            EXPECT_EQ(r.at("content_type").as_string(), "application/json");
            EXPECT_EQ(r.at("body").as_string(), R"({"a":1})");
        }
    }
}

TEST_F(SourceTransport, MintingFailuresByAnswer) {
    auto t = make(settings());
    struct Case {
        const char* what;
        std::string extra;
        MintFailure::Kind kind;
    };
    // The kinds part by what came back: a 404 is a refusal, a 500 or a 201 without a token is
    // unusable, and a 429 counts as a limit even with no header saying how long to wait.
    const std::vector<Case> cases{
        {"404", R"(,"mint":[{"status":404}])", MintFailure::Kind::Refused},
        {"500", R"(,"mint":[{"status":500}])", MintFailure::Kind::Unusable},
        {"unreadable 201", R"(,"mint":[{"status":201,"body":{"nothing":1}}])",
         MintFailure::Kind::Unusable},
        {"bare 429", R"(,"mint":[{"status":429}])", MintFailure::Kind::Limited},
    };
    for (const auto& c : cases) {
        scenario("", c.extra);
        auto minted = mint_with(t);
        ASSERT_FALSE(minted) << c.what;
        EXPECT_EQ(minted.error().kind, c.kind) << c.what;
    }
}

}  // namespace
}  // namespace hub::engine::sources::acquisition
