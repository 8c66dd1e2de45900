/*
 * Drives the hub's sign-in, sign-out and token rules through GraphQL requests against a test hub
 * with a database and a clock the tests move by hand. Most tests make the account alice, post
 * mutations with chosen headers, then compare the answer with rows read straight from the
 * database. Others scan the process's memory for secrets, run two coroutines against a pool of one
 * connection, or call the HTTP service with a hand-built exchange. Within a test the order of
 * steps matters, since tokens, marks, failure counts and the clock carry over from one request to
 * the next.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <regex>

#include "encoding/base64url.hpp"
#include "fleet/access/accounts.hpp"
#include "fleet/access/device_marks.hpp"
#include "fleet/access/identity.hpp"
#include "fleet/access/totp.hpp"
#include "graphql/extension.hpp"
#include "graphql/response_json.hpp"
#include "scalars.hpp"
#include "schema/schema.hpp"
#include "support/graphql_hub.hpp"
#include "support/readable_mark.hpp"
#include "testing/async.hpp"
#include "testing/memory.hpp"

namespace hub::fleet::access {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = boost::json;
using test_support::Answer;
using test_support::Headers;
using test_support::Login;

constexpr std::string_view password = "correct horse battery";
constexpr std::string_view secret_text = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
// The fixture gives this same text to the hub as its public origin, and same_origin() sends it as
// the Origin header. The two must stay equal, or browser sign-ins are refused as coming from
// elsewhere.
constexpr std::string_view origin = "https://hub.example:8443";

constexpr std::string_view login_mutation =
    "mutation($input: LoginInput!) { login(input: $input) { token expiresAt operator { id "
    "username totpEnabled __typename } } }";
constexpr std::string_view browser_mutation =
    "mutation($input: LoginInput!) { signInBrowser(input: $input) { expiresAt operator { id } } }";

json::object credentials(std::string_view username, std::string_view presented,
                         std::optional<std::string> code = std::nullopt) {
    // The totpCode key is left out altogether when there is no code, rather than sent as null; the
    // null spelling has a check of its own in InputAndSelectionsAreCheckedBeforeAnySignIn.
    json::object input{{"username", username}, {"password", presented}};
    if (code) {
        input["totpCode"] = *code;
    }
    return json::object{{"input", std::move(input)}};
}

std::string code_of_step(std::int64_t step) {
    // The decoded secret is used without a check, so secret_text must stay a text that
    // totp::decode_secret accepts. Working from a step number instead of a time lets a test ask
    // for the code of the current step or of the next one without moving the clock.
    auto secret = totp::decode_secret(secret_text);
    return totp::code_at(secret->bytes(), step);
}

// The one error's message, or "" when the answer has none.
std::string error_message(const Answer& answer) {
    const auto* errors =
        answer.json.is_object() ? answer.json.as_object().if_contains("errors") : nullptr;
    // Only an answer with exactly one error gives its message. Two errors, or a body that is not
    // an object, give "" just as success does, so a test that needs the payload also looks at the
    // data.
    if (errors == nullptr || !errors->is_array() || errors->as_array().size() != 1) {
        return "";
    }
    return std::string(errors->as_array()[0].at("message").as_string());
}

std::string cookie_token(const std::string& set_cookie) {
    std::smatch m;
    // The whole header has to match, attributes and their order included, so a non-empty result
    // also proves Secure, HttpOnly, SameSite=Strict, the path and a lifetime of 604800 seconds,
    // which is 7 days. The 43 characters are 32 bytes in unpadded base64url. The clearing cookie
    // and the mark's cookie do not match and give "".
    std::regex form(
        "^__Host-pelko=([A-Za-z0-9_-]{43}); Max-Age=604800; Path=/; Secure; "
        "HttpOnly; SameSite=Strict$");
    return std::regex_match(set_cookie, m, form) ? m[1].str() : "";
}

Headers from(std::string_view client) {
    Headers headers;
    headers.client = asio::ip::make_address(client);
    return headers;
}

Headers same_origin() {
    Headers headers;
    headers.origin = std::string(origin);
    return headers;
}

// The variables of a read-only key's creation, to expire at `at`.
json::object read_key_input(Instant at) {
    // This becomes the input of createApiKey. The time is turned into text by the hub's own scalar
    // code, so it has the form that the API reads back.
    json::object input{{"name", "k"},
                       {"scope", "READ"},
                       {"madeFor", "USER"},
                       {"expiresAt", scalars::date_time_text(at)}};
    return json::object{{"input", std::move(input)}};
}

// The variables that name the id of `record`.
json::object id_of(const json::value& record) {
    return json::object{{"id", record.at("id")}};
}

// What a change that ends tokens is, for the test below.
enum class Ending {
    Logout,          // a desktop's sign-out
    BrowserSignIn,   // a browser's sign-in that replaces its session
    RevokeApiKey,    //
    RevokeBuilder,   //
    OperatorSet,     // pelko-hub operator set
    OperatorCreate,  // pelko-hub operator create
    TotpEnrol,       // pelko-hub operator totp
    TotpDisable,     // pelko-hub operator totp --disable
};

struct EndingCase {
    const char* what;
    Ending ending;
};
// The order matters to the test that walks this table with one bearer token and one account. The
// first four rows sign in with a password alone or use that token, so they come before the account
// commands, which replace the password, add a second factor or end tokens. Disabling the second
// factor follows enrolling it.
constexpr EndingCase endings[] = {
    {"a desktop's sign-out", Ending::Logout},
    {"a browser's sign-in in place of its session", Ending::BrowserSignIn},
    {"an API key revoked", Ending::RevokeApiKey},
    {"a build computer revoked", Ending::RevokeBuilder},
    {"operator set", Ending::OperatorSet},
    {"operator create", Ending::OperatorCreate},
    {"a second factor enrolled", Ending::TotpEnrol},
    {"a second factor disabled", Ending::TotpDisable},
};

// The fixture shared by the tests below: a hub, the account alice, short ways to post and to
// query, and the two halves of a token-ending change. made_for prepares what a change needs, and
// end_tokens then makes the change, so that a test can take its bearings between the two.
class AccessApi : public ::testing::Test {
  protected:
    AccessApi() { hub_.config.public_origin = std::string(origin); }

    // Makes alice through the account commands' own path, with or without a
    // second factor, at the clock's time.
    asio::awaitable<void> make_alice(bool totp) {
        // With a second factor, the account is created with the code of the clock's current step,
        // and that code counts as used from then on. A test that wants to sign in must present a
        // later step's code. Failures are reported with EXPECT because GoogleTest's ASSERT macros
        // hold a plain return, which a coroutine may not contain.
        const auto now = hub_.clock().now();
        if (totp) {
            NewOperator alice{"alice", Password(password), Password(secret_text),
                              Password(code_of_step(totp::step_of(now)))};
            auto made = co_await create_operator(hub_.pool(), hub_.vault(), now, std::move(alice));
            EXPECT_TRUE(made.has_value());
        } else {
            auto made = co_await set_operator(hub_.pool(), now, "alice", Password(password));
            EXPECT_TRUE(made.has_value());
        }
    }

    // Each argument is named inside before awaiting: GCC 12 destroys an
    // aggregate temporary of an awaited call's full expression twice.
    asio::awaitable<Answer> ask(std::string query) {
        // The three overloads end in the same hub_.post call. This one sends no variables and
        // default headers, so no Origin, cookie or bearer token: the request comes from nobody
        // signed in.
        json::object variables;
        Headers headers;
        co_return co_await hub_.post(std::move(query), std::move(variables), std::move(headers));
    }
    asio::awaitable<Answer> ask(std::string query, json::object variables) {
        Headers headers;
        co_return co_await hub_.post(std::move(query), std::move(variables), std::move(headers));
    }
    asio::awaitable<Answer> ask(std::string query, json::object variables, Headers headers) {
        co_return co_await hub_.post(std::move(query), std::move(variables), std::move(headers));
    }

    std::string sql(std::string_view query) {
        // Runs under the owner's login through the test database, apart from hub_.pool(). It is
        // not awaited: the coroutine stands still until the statement is done, so a change made
        // here is in place for the next request.
        return hub_.database().query_text(Login::Owner, query);
    }

    // What the change of `ending` is asked with, made before it; nothing
    // for the account commands.
    struct EndingRequest {
        // Declaring a constructor, even a defaulted one, means that this struct is not an
        // aggregate in C++20. That keeps it clear of the double destruction of aggregate
        // temporaries described above when it is returned from an awaited call.
        EndingRequest() = default;
        std::string query;
        json::object variables;
        Headers headers;
    };
    asio::awaitable<EndingRequest> made_for(Ending ending, Headers bearer) {
        EndingRequest r;
        // Starts from the caller's bearer token, which the two revocations keep. Sign-out and
        // browser sign-in put headers of their own in its place.
        r.headers = bearer;
        switch (ending) {
            case Ending::Logout: {
                // Signs in once more and signs that token out, not the bearer passed in. The same
                // bearer is needed by later rows of the table, and signing it out here would make
                // their requests fail.
                auto other =
                    co_await ask(std::string(login_mutation), credentials("alice", password));
                r.headers =
                    Headers("Bearer " +
                            std::string(other.json.at("data").at("login").at("token").as_string()));
                r.query = "mutation { logout }";
                break;
            }
            case Ending::BrowserSignIn: {
                r.headers = same_origin();
                // The first sign-in makes the session that the change will replace. Its cookie
                // goes into the headers of the second sign-in, which is the request returned;
                // without the cookie there would be no earlier session to end.
                auto first = co_await ask(std::string(browser_mutation),
                                          credentials("alice", password), r.headers);
                r.headers.cookie =
                    "__Host-pelko=" + cookie_token(first.header("set-cookie").value_or(""));
                r.query = browser_mutation;
                r.variables = credentials("alice", password);
                break;
            }
            case Ending::RevokeApiKey: {
                // The key is made now so that the change measured later is the revocation alone.
                // Its expiry lies 48 hours ahead of the hub's clock, so it is still live when it
                // is revoked.
                auto made = co_await ask(
                    "mutation($input: ApiKeyInput!) { createApiKey(input: $input) { key { id "
                    "} } }",
                    read_key_input(hub_.clock().now() + 48h), bearer);
                r.query = "mutation($id: ID!) { revokeApiKey(id: $id) }";
                r.variables = id_of(made.json.at("data").at("createApiKey").at("key"));
                break;
            }
            case Ending::RevokeBuilder: {
                // As with the API key, the build computer is enrolled beforehand and only its id
                // is carried into the revocation.
                auto made = co_await ask(
                    "mutation { enrolBuilder(name: \"b\", platform: {os: LINUX, arch: "
                    "X86_64}) { builder { id } } }",
                    json::object(), bearer);
                r.query = "mutation($id: ID!) { revokeBuilder(id: $id) }";
                r.variables = id_of(made.json.at("data").at("enrolBuilder").at("builder"));
                break;
            }
            // The account commands are called directly by end_tokens, so they need no request;
            // theirs goes back with no query and is not used.
            default:
                break;
        }
        co_return r;
    }

    // Makes the change of `ending` (with what was made for it), then sets
    // `answered`.
    asio::awaitable<void> end_tokens(Ending ending, EndingRequest request, Instant now,
                                     bool* answered) {
        // The account commands run in the cases, and the GraphQL changes share the default branch.
        // The flag is set after the awaited change has returned, so a reader that finds it false
        // knows the change has not been answered yet.
        switch (ending) {
            case Ending::OperatorSet: {
                auto set = co_await set_operator(hub_.pool(), now, "alice", Password(password));
                EXPECT_TRUE(set.has_value());
                break;
            }
            case Ending::OperatorCreate: {
                // The code is worked out from the same time that is passed to create_operator, so
                // the two cannot fall in different steps.
                NewOperator alice{"alice", Password(password), Password(secret_text),
                                  Password(code_of_step(totp::step_of(now)))};
                auto made =
                    co_await create_operator(hub_.pool(), hub_.vault(), now, std::move(alice));
                EXPECT_TRUE(made.has_value());
                break;
            }
            case Ending::TotpEnrol: {
                auto enrolled = co_await enrol_totp(hub_.pool(), hub_.vault(), "alice");
                EXPECT_TRUE(enrolled.has_value());
                break;
            }
            case Ending::TotpDisable: {
                auto disabled = co_await disable_totp(hub_.pool(), now, "alice");
                EXPECT_TRUE(disabled.has_value());
                break;
            }
            default: {
                auto out = co_await ask(std::move(request.query), std::move(request.variables),
                                        std::move(request.headers));
                // The message alone would be "" for an answer with several errors too, so the data
                // is checked as well. Otherwise a change that did not happen could pass for one
                // that ended tokens.
                EXPECT_EQ(error_message(out), "") << out.body;
                EXPECT_TRUE(out.json.at("data").is_object()) << out.body;
            }
        }
        *answered = true;
    }

    // GoogleTest makes a new fixture object for each test, and so a new hub. Tests that alter its
    // settings, such as added or pool_settings, do so before hub_.run.
    test_support::GraphqlHub hub_;
};

TEST_F(AccessApi, UsedCodeIsRefusedAndTheNextStepGivesADesktopToken) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(true);
        const auto step = totp::step_of(hub_.clock().now());
        // make_alice spent this step's code when it created the account. The password is right and
        // the code is the correct one for the time, so its earlier use is what gets it refused.
        auto reused = co_await ask(std::string(login_mutation),
                                   credentials("alice", password, code_of_step(step)));
        EXPECT_EQ(error_message(reused), "The username or password is wrong.");
        // The extensions hold the code alone, so the client cannot tell a used code from a wrong
        // password.
        EXPECT_EQ(json::serialize(reused.json.at("errors").at(0).at("extensions")),
                  R"({"code":"UNAUTHENTICATED"})");

        // The clock has not moved, so this is the code of a step that has yet to begin. It is
        // accepted, which shows that the hub allows a code one step ahead and that using step N
        // does not block step N + 1.
        auto next = co_await ask(std::string(login_mutation),
                                 credentials("alice", password, code_of_step(step + 1)));
        const auto& payload = next.json.at("data").at("login");
        const std::string token(payload.at("token").as_string());
        EXPECT_TRUE(std::regex_match(token, std::regex("^[A-Za-z0-9_-]{43}$")));
        // An exact time can be expected because nothing has moved the hub's clock. It is 30 days
        // after 2023-11-14T22:13:20, while a browser session started at that same time ends after
        // 7 days, on 2023-11-21.
        EXPECT_EQ(payload.at("expiresAt").as_string(), "2023-12-14T22:13:20+00:00");
        EXPECT_EQ(payload.at("operator").at("username").as_string(), "alice");
        EXPECT_EQ(payload.at("operator").at("totpEnabled").as_bool(), true);
        EXPECT_EQ(payload.at("operator").at("__typename").as_string(), "Operator");
        // A desktop gets its token in the body. A cookie here would give it a second way in that
        // it did not ask for.
        EXPECT_FALSE(next.header("set-cookie").has_value());

        // The token signs in, and `me` describes the same account.
        const Headers bearer("Bearer " + token);
        // The query names me twice, once inside a fragment on Query. GraphQL merges fields with
        // the same response name, so the answer has a single me with both id and username.
        auto me = co_await ask("{ me { id username } ... on Query { me { id } } }", json::object(),
                               bearer);
        const std::string id(payload.at("operator").at("id").as_string());
        EXPECT_EQ(me.json.at("data").at("me").at("id").as_string(), id);
        // The query has no condition, so it also relies on the account being the one row in the
        // table.
        EXPECT_EQ(id, sql("select id from access.operators"));
        EXPECT_TRUE(
            std::regex_match(id, std::regex("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$")));
    });
}

TEST_F(AccessApi, FiveFailuresThrottleOneAddressAndNotAnother) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        const Headers first = from("127.0.0.2");
        const Headers second = from("127.0.0.3");
        // The failures fall at 0, 10, 20, 30 and 40 seconds, each refused for its wrong password.
        // The next attempt comes at 50 seconds with the right password and gets the same sentence,
        // so the caller is not told that a throttle stepped in.
        for (int i = 0; i < 5; ++i) {
            auto failed = co_await ask(std::string(login_mutation),
                                       credentials("alice", "wrong password"), first);
            EXPECT_EQ(error_message(failed), "The username or password is wrong.");
            hub_.clock().advance(10s);
        }
        auto throttled =
            co_await ask(std::string(login_mutation), credentials("alice", password), first);
        EXPECT_EQ(error_message(throttled), "The username or password is wrong.");
        auto other =
            co_await ask(std::string(login_mutation), credentials("alice", password), second);
        EXPECT_EQ(error_message(other), "");
        EXPECT_TRUE(other.json.at("data").at("login").at("token").is_string());
        // The filter drops the five plain failures, whose ok and refused are both false. What
        // remains is the attempt turned away unverified, "false true", and the other address's
        // success, "true false". The clock stood still between those two, so their times may be
        // equal.
        EXPECT_EQ(sql("select string_agg(host(client_addr) || ' ' || ok || ' ' || refused, ',' "
                      "order by at) from access.login_attempts where ok or refused"),
                  "127.0.0.2 false true,127.0.0.3 true false");
    });
}

// Every Set-Cookie value of an answer, in order.
std::vector<std::string> set_cookies(const Answer& answer) {
    std::vector<std::string> out;
    for (const auto& [name, value] : answer.headers) {
        // Header names are compared without regard to case, as HTTP defines them. The list is
        // needed because a browser sign-in sets two cookies, and each has its own Set-Cookie
        // header.
        if (boost::beast::iequals(name, "set-cookie")) {
            out.push_back(value);
        }
    }
    return out;
}

// A sign-in that succeeds gives a device mark: the browser a cookie of its
// own beside its session's, which its sign-out leaves, the desktop a value
// beside its token. Sign-ins that carry it bring it to the line, which
// counts its failures in a row until one succeeds; replacing the account's
// password ends every mark, and so does replacing the account by another.
TEST_F(AccessApi, SignInsGiveADeviceMarkThatOutlivesSignOutAndNotTheAccount) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        const Headers same = same_origin();
        auto browser =
            co_await ask(std::string(browser_mutation), credentials("alice", password), same);
        const auto cookies = set_cookies(browser);
        EXPECT_EQ(cookies.size(), 2u);
        std::smatch m;
        // A mark is 76 characters of base64url, or 57 bytes, and its cookie lasts 31536000
        // seconds, which is 365 days against the session's 7. The different name keeps this
        // pattern from matching the session cookie.
        const std::regex form(
            "^__Host-pelko-mark=([A-Za-z0-9_-]{76}); Max-Age=31536000; Path=/; Secure; "
            "HttpOnly; SameSite=Strict$");
        std::string browser_mark;
        for (const auto& c : cookies) {
            if (std::regex_match(c, m, form)) {
                browser_mark = m[1].str();
            }
        }
        EXPECT_FALSE(browser_mark.empty()) << browser.headers.size();
        // The cookie is HttpOnly, which keeps it from the page's scripts. Repeating the mark in
        // the body would hand it to them after all.
        EXPECT_EQ(browser.body.find(browser_mark), std::string::npos);
        Headers session = same;
        // This takes the first Set-Cookie to be the session's. Were the order to change,
        // cookie_token would give "" and the sign-out below would be refused.
        session.cookie =
            "__Host-pelko=" + cookie_token(cookies.front()) + "; __Host-pelko-mark=" + browser_mark;
        auto out = co_await ask("mutation { logout }", json::object(), session);
        EXPECT_EQ(set_cookies(out),
                  std::vector<std::string>{
                      "__Host-pelko=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Strict"})
            << "the sign-out leaves the mark";

        const std::string desktop_query =
            "mutation($input: LoginInput!) { login(input: $input) { token deviceMark } }";
        auto desktop = co_await ask(desktop_query, credentials("alice", password));
        const std::string desktop_mark(
            desktop.json.at("data").at("login").at("deviceMark").as_string());
        EXPECT_EQ(desktop_mark.size(), 76u);
        // Each sign-in gives a mark of its own, even for the same account at the same moment, so
        // failures can be counted for one device without touching another.
        EXPECT_NE(desktop_mark, browser_mark);
        EXPECT_TRUE(set_cookies(desktop).empty());

        device_marks::Current current;
        auto id = co_await device_marks::valid(current, hub_.pool(), *hub_.vault(), desktop_mark,
                                               hub_.clock().now());
        EXPECT_TRUE(id);
        auto browser_id = co_await device_marks::valid(current, hub_.pool(), *hub_.vault(),
                                                       browser_mark, hub_.clock().now());
        EXPECT_TRUE(browser_id);
        // EXPECT_TRUE reports a failure but goes on, and id is dereferenced further down, so the
        // test has to leave here when the mark was not valid.
        if (!id) {
            co_return;
        }
        // Its sign-ins that fail, from addresses of their own, count
        // against it; one that succeeds forgets them.
        const auto with_mark = [&](std::string_view presented) {
            auto v = credentials("alice", presented);
            v["input"].as_object()["deviceMark"] = desktop_mark;
            return v;
        };
        for (int i = 0; i < 3; ++i) {
            auto wrong = with_mark("wrong password");
            const Headers elsewhere = from("127.0.8." + std::to_string(i + 1));
            auto failed = co_await ask(desktop_query, std::move(wrong), elsewhere);
            EXPECT_EQ(error_message(failed), "The username or password is wrong.");
        }
        EXPECT_EQ(sign_ins::line()->mark_failures_of(id->id), 3u);
        auto good = with_mark(password);
        const Headers another = from("127.0.9.1");
        auto right = co_await ask(desktop_query, std::move(good), another);
        EXPECT_EQ(error_message(right), "");
        EXPECT_EQ(sign_ins::line()->mark_failures_of(id->id), 0u);
        // Another's mark, however it is spelled, is none.
        auto forged = with_mark(password);
        // The forged mark has the right length and alphabet, so it cannot be turned away for its
        // shape alone. It is ignored and the sign-in goes on, because this address has no failures
        // that a mark would have to excuse.
        forged["input"].as_object()["deviceMark"] = std::string(76, 'A');
        const Headers third = from("127.0.9.2");
        auto with_forged = co_await ask(desktop_query, std::move(forged), third);
        EXPECT_EQ(error_message(with_forged), "") << "a sign-in with a forged mark goes on";

        // Replaces the password of the same account. Both the desktop's and the browser's marks
        // must stop being valid, although neither was used wrongly since its last success.
        auto set = co_await set_operator(hub_.pool(), hub_.clock().now(), "alice",
                                         Password("another long password"));
        EXPECT_TRUE(set.has_value());
        // A new Current is used after each change of the account, since the earlier one had
        // already served look-ups made before the change.
        device_marks::Current after;
        auto desktop_after = co_await device_marks::valid(after, hub_.pool(), *hub_.vault(),
                                                          desktop_mark, hub_.clock().now());
        EXPECT_FALSE(desktop_after);
        auto browser_after = co_await device_marks::valid(after, hub_.pool(), *hub_.vault(),
                                                          browser_mark, hub_.clock().now());
        EXPECT_FALSE(browser_after);
        // Setting another username replaces the account. The password stays the same here and in
        // the change back to alice, so it is the change of account, not a different password, that
        // must end bob's mark.
        auto renamed = co_await set_operator(hub_.pool(), hub_.clock().now(), "bob",
                                             Password("another long password"));
        EXPECT_TRUE(renamed.has_value());
        auto bobs = co_await ask(desktop_query, credentials("bob", "another long password"));
        const std::string bob_mark(bobs.json.at("data").at("login").at("deviceMark").as_string());
        device_marks::Current now_bob;
        auto bob_now = co_await device_marks::valid(now_bob, hub_.pool(), *hub_.vault(), bob_mark,
                                                    hub_.clock().now());
        EXPECT_TRUE(bob_now);
        auto back = co_await set_operator(hub_.pool(), hub_.clock().now(), "alice",
                                          Password("another long password"));
        EXPECT_TRUE(back.has_value());
        device_marks::Current then;
        auto bob_then = co_await device_marks::valid(then, hub_.pool(), *hub_.vault(), bob_mark,
                                                     hub_.clock().now());
        EXPECT_FALSE(bob_then) << "bob's mark for alice";
    });
}

// A sign-in that carries a mark the hub made for the account it names is
// not refused by its address's throttle, whoever failed from there: the
// desktop's mark, the browser's cookie, and a mark made before marks left
// out their account (which the sign-in makes again). Without one, with a
// forged one, with another username, or with a mark whose sign-ins failed
// three times in a row, the throttled address refuses it with the same
// sentence as ever; a marked sign-in's wrong passwords are verified and
// count against its mark.
TEST_F(AccessApi, AMarkMadeForTheAccountNamedPassesItsAddressesThrottle) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        const std::string desktop_query =
            "mutation($input: LoginInput!) { login(input: $input) { token deviceMark } }";
        // Marks from addresses of their own that never failed.
        std::vector<std::string> marks;
        // Five separate marks, so that what happens to one leaves the others alone: 0 goes to the
        // desktop case, 1 to the browser's cookie, 2 to the wrong username, 3 is spent by
        // failures, and 4 shows that a fresh one still works.
        for (int i = 0; i < 5; ++i) {
            const Headers clean = from("127.0.5." + std::to_string(i + 1));
            auto made = co_await ask(desktop_query, credentials("alice", password), clean);
            marks.emplace_back(made.json.at("data").at("login").at("deviceMark").as_string());
        }
        auto alice = co_await store::the_account(hub_.pool());
        EXPECT_TRUE(alice && *alice);
        // the_account can fail, and can succeed without an account, so both layers are checked
        // before the double dereference below.
        if (!alice || !*alice) {
            co_return;
        }
        const auto old_mark = hub::test::readable_mark(
            *hub_.vault(), device_marks::account_of(*hub_.vault(), **alice), hub_.clock().now());
        // Five failures from each throttled address, as a crowd there left.
        for (const std::string_view address : {"127.0.0.7", "127.0.0.8"}) {
            // Five rows at 10, 20, 30, 40 and 50 seconds before the hub's time, all under the
            // username nobody. Since alice has no failures of her own, a refusal can only come
            // from the address. Writing rows directly also spares the test ten slow sign-ins and
            // leaves the marks' counts untouched.
            sql("insert into access.login_attempts (id, at, username, client_addr, ok) select "
                "gen_random_uuid(), timestamptz '" +
                scalars::date_time_text(hub_.clock().now()) +
                "' - n * interval '10 seconds', 'nobody', '" + std::string(address) +
                "', false from generate_series(1, 5) n");
        }
        const auto with = [](std::string_view username, std::string_view presented,
                             const std::string& mark) {
            auto v = credentials(username, presented);
            if (!mark.empty()) {
                v["input"].as_object()["deviceMark"] = mark;
            }
            return v;
        };
        // Reads the newest attempt of one address. Refused is true when the throttle turned it
        // away and false when the password was verified, a difference that the client's sentence
        // does not show.
        const auto last_refused = [&](std::string_view address) {
            return sql("select refused::text from access.login_attempts where client_addr = '" +
                       std::string(address) + "' order by at desc limit 1");
        };
        struct Case {
            const char* what;
            std::string mark;
            bool browser;
            std::string username;
            bool signs_in;
        };
        // The order matters. The row for bob runs after three sign-ins that succeeded from the
        // same address and still expects a refusal, so a success with a mark does not lift the
        // throttle for callers without a fitting one.
        const Case cases[] = {
            {"no mark", "", false, "alice", false},
            {"a forged mark", std::string(76, 'A'), false, "alice", false},
            {"the desktop's mark", marks[0], false, "alice", true},
            {"the browser's mark cookie", marks[1], true, "alice", true},
            {"a mark made before, that carries its account", old_mark, false, "alice", true},
            {"a mark of the account, with another username", marks[2], false, "bob", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Gives each attempt a later time than the one before, so that last_refused, which
            // sorts by time, finds this attempt and not an earlier one with the same time.
            hub_.clock().advance(1s);
            Headers headers = c.browser ? same_origin() : Headers();
            headers.client = asio::ip::make_address("127.0.0.7");
            std::string query = desktop_query;
            // A browser's mark travels in its cookie, so it is kept out of the input. Sending it
            // both ways would not show which of them the hub had read.
            auto variables = with(c.username, password, c.browser ? "" : c.mark);
            if (c.browser) {
                query = browser_mutation;
                headers.cookie = "__Host-pelko-mark=" + c.mark;
            }
            auto answer = co_await ask(std::move(query), std::move(variables), headers);
            if (!c.signs_in) {
                EXPECT_EQ(error_message(answer), "The username or password is wrong.");
                EXPECT_EQ(last_refused("127.0.0.7"), "true") << "refused by the throttle";
                continue;
            }
            EXPECT_EQ(error_message(answer), "") << answer.body;
            std::string given;
            if (c.browser) {
                for (const auto& cookie : set_cookies(answer)) {
                    if (cookie.starts_with("__Host-pelko-mark=")) {
                        // The name and its equals sign take 18 characters, so the value starts
                        // there and runs to the first semicolon. For a 76-character mark that
                        // semicolon stands at 94, and 94 - 18 gives the length.
                        given = cookie.substr(18, cookie.find(';') - 18);
                    }
                }
            } else if (answer.json.at("data").is_object()) {
                given = answer.json.at("data").at("login").at("deviceMark").as_string();
            }
            EXPECT_EQ(given.size(), 76u) << "a mark of today's given";
            // Each success hands out a new mark instead of the one presented. For the old mark
            // this also shows that it is exchanged for one in today's form.
            EXPECT_NE(given, c.mark);
        }

        device_marks::Current current;
        // Looked up for its id, under which the failures are counted. The look-up is no sign-in,
        // so it adds nothing to the count.
        auto spent = co_await device_marks::valid(current, hub_.pool(), *hub_.vault(), marks[3],
                                                  hub_.clock().now());
        EXPECT_TRUE(spent);
        if (!spent) {
            co_return;
        }
        const Headers second = from("127.0.0.8");
        // The address is throttled already, yet these attempts are recorded as not refused: the
        // mark lets them through to the password check. Three is the limit, so the third one
        // spends the mark.
        for (int i = 0; i < 3; ++i) {
            hub_.clock().advance(1s);
            auto wrong =
                co_await ask(desktop_query, with("alice", "wrong password", marks[3]), second);
            EXPECT_EQ(error_message(wrong), "The username or password is wrong.");
            EXPECT_EQ(last_refused("127.0.0.8"), "false") << "verified";
        }
        EXPECT_EQ(sign_ins::line()->mark_failures_of(spent->id), 3u);
        hub_.clock().advance(1s);
        // The password is right this time. The refusal shows that a mark with three failures gives
        // no passage, and the next request, with an unspent mark from the same address, shows that
        // the limit belongs to the mark and not to the account.
        auto after = co_await ask(desktop_query, with("alice", password, marks[3]), second);
        EXPECT_EQ(error_message(after), "The username or password is wrong.");
        EXPECT_EQ(last_refused("127.0.0.8"), "true") << "a spent mark counts for nothing";
        hub_.clock().advance(1s);
        auto fresh = co_await ask(desktop_query, with("alice", password, marks[4]), second);
        EXPECT_EQ(error_message(fresh), "") << "another mark of the device's passes";
    });
}

// A browser or the desktop still signed in (its session cookie, its
// bearer token) that signs in again at a throttled address carries its
// mark as one signed out does: the throttle leaves it alone, and the
// right password signs it in, where without the mark the throttled
// address refuses it with the same sentence as ever. Its wrong password
// counts against its mark.
TEST_F(AccessApi, ASignedInCallersMarkPassesItsAddressesThrottle) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        const std::string desktop_query =
            "mutation($input: LoginInput!) { login(input: $input) { token deviceMark } }";
        // Signed in, each from an address of its own that never failed.
        auto desktop =
            co_await ask(desktop_query, credentials("alice", password), from("127.0.5.1"));
        const std::string token(desktop.json.at("data").at("login").at("token").as_string());
        const std::string mark(desktop.json.at("data").at("login").at("deviceMark").as_string());
        Headers browser_from = same_origin();
        browser_from.client = asio::ip::make_address("127.0.5.2");
        auto browser = co_await ask(std::string(browser_mutation), credentials("alice", password),
                                    browser_from);
        std::string session;
        std::string mark_cookie;
        for (const auto& cookie : set_cookies(browser)) {
            // The equals sign is part of both prefixes: "__Host-pelko=" does not match
            // "__Host-pelko-mark=", so the two cookies cannot be mixed up whatever order they come
            // in.
            if (cookie.starts_with("__Host-pelko-mark=")) {
                mark_cookie = cookie.substr(18, cookie.find(';') - 18);
            } else if (cookie.starts_with("__Host-pelko=")) {
                session = cookie_token(cookie);
            }
        }
        // Each of the four is needed by a later row. An empty one would make a row fail, or be
        // refused, for a reason other than the one it tests.
        EXPECT_FALSE(token.empty() || mark.empty() || session.empty() || mark_cookie.empty());
        // Failures 10 to 50 seconds old under another username, at an address that neither the
        // desktop nor the browser signed in from. The address is thus throttled before the first
        // row runs.
        sql("insert into access.login_attempts (id, at, username, client_addr, ok) select "
            "gen_random_uuid(), timestamptz '" +
            scalars::date_time_text(hub_.clock().now()) +
            "' - n * interval '10 seconds', 'nobody', '127.0.71.1', false from "
            "generate_series(1, 5) n");
        const auto last_refused = [&] {
            return sql(
                "select refused::text from access.login_attempts where client_addr = "
                "'127.0.71.1' order by at desc limit 1");
        };
        device_marks::Current current;
        // Finds the id of the desktop's mark, the one whose failures are followed through the
        // rows. The browser's mark is not counted here.
        auto counted = co_await device_marks::valid(current, hub_.pool(), *hub_.vault(), mark,
                                                    hub_.clock().now());
        EXPECT_TRUE(counted);
        if (!counted) {
            co_return;
        }
        struct Case {
            const char* what;
            bool browser;
            bool with_mark;
            std::string_view presented;
            bool signs_in;
        };
        // The rows build on each other. The first two leave the mark's count at 0, the third makes
        // it 1, and the fourth signs in and forgets it. Another refused row with a mark before the
        // fourth would raise the count past the 1 that the loop expects.
        const Case cases[] = {
            {"the desktop's token alone", false, false, password, false},
            {"the browser's session cookie alone", true, false, password, false},
            {"the desktop's token and mark, a wrong password", false, true, "wrong", false},
            {"the desktop's token and mark", false, true, password, true},
            {"the browser's session and mark cookies", true, true, password, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            hub_.clock().advance(1s);
            // Each request carries live credentials, the bearer token here or the session cookie
            // below, so the rows show that being signed in does not by itself get past the
            // throttle.
            Headers headers = c.browser ? same_origin() : Headers("Bearer " + token);
            headers.client = asio::ip::make_address("127.0.71.1");
            auto variables = credentials("alice", c.presented);
            std::string query = desktop_query;
            if (c.browser) {
                query = browser_mutation;
                headers.cookie = "__Host-pelko=" + session;
                if (c.with_mark) {
                    headers.cookie += "; __Host-pelko-mark=" + mark_cookie;
                }
            } else if (c.with_mark) {
                variables["input"].as_object()["deviceMark"] = mark;
            }
            auto answer = co_await ask(std::move(query), std::move(variables), headers);
            if (!c.signs_in) {
                EXPECT_EQ(error_message(answer), "The username or password is wrong.");
                // Without a mark the attempt is refused unverified. With one, the wrong password
                // is really checked, which is why it is recorded as not refused although the
                // client reads the same sentence.
                EXPECT_EQ(last_refused(), c.with_mark ? "false" : "true")
                    << (c.with_mark ? "verified" : "refused by the throttle");
                EXPECT_EQ(sign_ins::line()->mark_failures_of(counted->id), c.with_mark ? 1u : 0u);
                continue;
            }
            EXPECT_EQ(error_message(answer), "") << answer.body;
            EXPECT_EQ(last_refused(), "false");
            if (c.browser) {
                std::string replaced;
                for (const auto& cookie : set_cookies(answer)) {
                    if (cookie.starts_with("__Host-pelko=")) {
                        replaced = cookie_token(cookie);
                    }
                }
                EXPECT_FALSE(replaced.empty());
                // The browser signed in while holding a session, so it must come away with a
                // different token. The earlier browser row was refused and left that session as it
                // was.
                EXPECT_NE(replaced, session) << "the session it held is replaced";
            } else {
                EXPECT_TRUE(answer.json.at("data").at("login").at("token").is_string());
            }
        }
        EXPECT_EQ(sign_ins::line()->mark_failures_of(counted->id), 0u)
            << "its failure forgotten once it signed in";
    });
}

TEST_F(AccessApi, BrowserSignInSetsOnlyTheCookieAndReplacesTheSessionItHeld) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        // No Origin header is sent, so the hub cannot take the request for one from its own page.
        // It is refused with the right password and before an attempt is recorded, as the count of
        // 0 below shows; such requests therefore cannot fill the throttle.
        auto elsewhere =
            co_await ask(std::string(browser_mutation), credentials("alice", password));
        EXPECT_EQ(error_message(elsewhere), "Sign in from the hub's own address.");
        // The refusal names the hub's own address for the page to offer.
        EXPECT_EQ(json::serialize(elsewhere.json.at("errors").at(0).at("extensions")),
                  R"({"code":"FORBIDDEN","origin":")" + std::string(origin) + R"("})");
        EXPECT_EQ(sql("select count(*) from access.login_attempts"), "0");

        const Headers same = same_origin();
        auto first =
            co_await ask(std::string(browser_mutation), credentials("alice", password), same);
        EXPECT_EQ(error_message(first), "");
        const std::string old_token = cookie_token(first.header("set-cookie").value_or(""));
        EXPECT_FALSE(old_token.empty());
        // The token reaches the browser through its HttpOnly cookie alone. In the body the page's
        // scripts could read it.
        EXPECT_EQ(first.body.find(old_token), std::string::npos);
        // Seven days after the hub's time, the same span as the cookie's Max-Age of 604800
        // seconds, so cookie and session end together.
        EXPECT_EQ(first.json.at("data").at("signInBrowser").at("expiresAt").as_string(),
                  "2023-11-21T22:13:20+00:00");

        // Signing in again from the live session retires it.
        Headers with_cookie = same;
        with_cookie.cookie = "__Host-pelko=" + old_token;
        auto again = co_await ask(std::string(browser_mutation), credentials("alice", password),
                                  with_cookie);
        const std::string new_token = cookie_token(again.header("set-cookie").value_or(""));
        EXPECT_FALSE(new_token.empty());
        EXPECT_NE(new_token, old_token);
        // The middle entry is the old session, whose replacement is audited as a logout before the
        // new login. Sorting by id after the time settles the order of entries that share a time.
        EXPECT_EQ(sql("select string_agg(action, ',' order by at, id) from events.audit_log "
                      "where action in ('login', 'logout')"),
                  "login,logout,login");
        // Uses the replaced cookie, which must sign nobody in. That proves the old session is gone
        // from the hub and not merely overwritten in the browser.
        auto stale = co_await ask("{ me { username } }", json::object(), with_cookie);
        EXPECT_EQ(error_message(stale), "Sign in to continue.");

        // Logging out clears the cookie; the same cookie then signs nobody in.
        Headers current = same;
        current.cookie = "__Host-pelko=" + new_token;
        auto me = co_await ask("{ me { username } }", json::object(), current);
        EXPECT_EQ(me.json.at("data").at("me").at("username").as_string(), "alice");
        auto out = co_await ask("mutation { logout }", json::object(), current);
        EXPECT_EQ(json::serialize(out.json), R"({"data":{"logout":true}})");
        // A cookie is removed by setting it again under the same name and path with Max-Age=0. The
        // prefix __Host- obliges it to keep Secure and Path=/ here too, or a browser would ignore
        // the header and keep the old cookie.
        EXPECT_EQ(out.header("set-cookie").value_or(""),
                  "__Host-pelko=; Max-Age=0; Path=/; Secure; HttpOnly; SameSite=Strict");
        auto twice = co_await ask("mutation { logout }", json::object(), current);
        EXPECT_EQ(error_message(twice), "Sign in to continue.");
    });
}

// The engine keeps a field's coerced arguments until the operation ends;
// this records them as they stand once each sign-in field has resolved.
class ArgumentsAfterSignIn : public ::graphql::Extension {
  public:
    // Static because the extension objects are made through the factory, where a test cannot reach
    // them. It outlives a request, so the test empties it before each case.
    static inline std::vector<std::string> seen;

    asio::awaitable<std::expected<::graphql::Output, ::graphql::Error>> resolve(
        ::graphql::ExtensionContext& ctx, const ::graphql::ResolveInfo& info,
        const NextResolve& next) override {
        // Awaits the rest of the chain first, so the arguments are read after the sign-in has had
        // its chance to wipe them. Read before this line, they would still hold the password. The
        // result is passed on unchanged.
        auto resolved = co_await next(ctx, info);
        if (info.field_name == "login" || info.field_name == "signInBrowser") {
            seen.push_back(json::serialize(info.context.args()));
        }
        co_return resolved;
    }
};

// The schema takes a factory rather than an extension, and create() gives a new object at each
// call. What the objects record meets in the static list.
class RecordsSignInArguments : public ::graphql::ExtensionFactory {
  public:
    std::shared_ptr<::graphql::Extension> create() const override {
        return std::make_shared<ArgumentsAfterSignIn>();
    }
};

// Has the signature of the hooks in hub_.added, which get the builder while the schema is being
// made; that is why the test sets the list before it runs the hub.
void record_sign_in_arguments(::graphql::SchemaBuilder& builder, schema::Roots&) {
    builder.extension(std::make_shared<const RecordsSignInArguments>());
}

TEST_F(AccessApi, SignInsLeaveNoPasswordInTheirArguments) {
    hub_.added = {record_sign_in_arguments};
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        struct Case {
            const char* name;
            std::string_view mutation;
            std::string_view presented;
            Headers headers;
            std::string error;
        };
        // Covers the ways out of a sign-in: success, a refused password, and a browser refused for
        // its origin before the password matters. The wiping must happen on each of them.
        const Case cases[] = {
            {"signs in", login_mutation, password, Headers(), ""},
            {"wrong password", login_mutation, "not the password at all", Headers(),
             "The username or password is wrong."},
            {"browser", browser_mutation, password, same_origin(), ""},
            {"browser elsewhere", browser_mutation, password, Headers(),
             "Sign in from the hub's own address."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ArgumentsAfterSignIn::seen.clear();
            // alice has no second factor, so the code is not needed to sign in. It is sent so that
            // the check below can see it wiped along with the password.
            auto variables = credentials("alice", c.presented, "123456");
            Headers headers = c.headers;
            auto answer =
                co_await ask(std::string(c.mutation), std::move(variables), std::move(headers));
            EXPECT_EQ(error_message(answer), c.error);
            // One entry means that the field was resolved once. The keys are still there with
            // empty values, username included, so the engine's arguments were blanked in place and
            // not removed.
            EXPECT_EQ(ArgumentsAfterSignIn::seen,
                      std::vector<std::string>{
                          R"({"input":{"username":"","password":"","totpCode":""}})"});
        }
    });
}

// A sign-in's password, written inline or sent as a variable, signed in or
// refused, is nowhere in the hub's memory once answered: not in the
// documents the schema keeps, nor in the engine's copies of the request.
TEST_F(AccessApi, SignInsLeaveNoCopyOfThePasswordOnceAnswered) {
    using pelko::testing::copies_in_memory;
    // The password exists here in masked form only. The test can then search memory for it without
    // its own search text being found as a copy.
    const std::string masked = pelko::testing::masked_marker(40);
    hub_.run([&]() -> asio::awaitable<void> {
        {
            std::string plain;
            // Reserving first keeps the string from growing while the password is appended;
            // growing would leave a part of it behind in freed memory. For the same reason the
            // wipe covers the whole capacity. explicit_bzero is used because a compiler may drop a
            // plain memset of memory that is not read again.
            plain.reserve(masked.size());
            pelko::testing::append_unmasked(plain, masked);
            Password chosen{std::string_view(plain)};
            explicit_bzero(plain.data(), plain.capacity());
            auto made =
                co_await set_operator(hub_.pool(), hub_.clock().now(), "alice", std::move(chosen));
            EXPECT_TRUE(made.has_value());
        }
        // The starting point: making the account left no copy. A copy found after a request below
        // must then come from that request.
        EXPECT_EQ(copies_in_memory(masked), 0u);
        // The request bodies are cut in two where the password belongs. Each case gives the text
        // before and after it, so the test does not have to hold a whole body with the password in
        // plain form.
        const std::string inline_login =
            R"({"query":"mutation { login(input: {username: \"alice\", password: \")";
        const std::string variable_login =
            R"({"query":"mutation($input: LoginInput!) { login(input: $input) { token } }",)"
            R"("variables":{"input":{"username":"alice","password":")";
        const std::string list_login =
            R"({"query":"mutation($input: LoginInput!) { login(input: $input) { token } }",)"
            R"("variables":{"input":{"username":"alice","password":[")";
        struct Case {
            const char* name;
            std::string before;
            std::string after;
            std::string error;
        };
        // The refused rows put an x straight after the password. It is then wrong by one
        // character, while the text searched for is still within it, so the same scan serves both
        // outcomes.
        const Case cases[] = {
            {"inline", inline_login, R"(\"}) { token } }"})", ""},
            {"inline, refused", inline_login, R"(x\"}) { token } }"})",
             "The username or password is wrong."},
            {"a variable", variable_login, R"("}}})", ""},
            {"a variable, refused", variable_login, R"(x"}}})",
             "The username or password is wrong."},
            // Of the wrong shape: refused before the sign-in is known.
            {"a variable holding a list", list_login, R"("]}}})", "Sign in to continue."},
            {"a variable beside a field of the wrong shape", variable_login, R"(","totpCode":7}}})",
             "Sign in to continue."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> around{c.before, c.after};
            // Takes the password masked, between its two halves, so that no plain copy is made on
            // this side of the call.
            auto answer = co_await hub_.post_in_place(std::move(around), masked);
            EXPECT_EQ(error_message(answer), c.error) << answer.body;
            EXPECT_EQ(copies_in_memory(masked), 0u);
        }
    });
}

// The answer that carries a new secret (a desktop sign-in's token, a new
// API key), served over a real connection: once the client has it, no copy
// of it is left in the hub's memory, in the engine's result, the answer's
// text or the connection.
TEST_F(AccessApi, LeavesNoCopyOfANewTokenOnceAnswered) {
    using pelko::testing::copies_in_memory;
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        // Another sign-in's token, for the key's request.
        auto signed_in = co_await ask(std::string(login_mutation), credentials("alice", password));
        // The requests below are sent with this token. It differs from the secret that each of
        // them creates, so its own copies in the test cannot be mistaken for a leak.
        const std::string bearer(signed_in.json.at("data").at("login").at("token").as_string());
        struct Case {
            const char* name;
            std::string query;
            json::object variables;
            std::string_view before;  // what the answer has just before the secret
            std::size_t length;
        };
        // The lengths must match what the hub issues, 43 characters for a token and 49 for an API
        // key's secret. A length that is too short would search for a part, and one too long would
        // take in the text that follows.
        const Case cases[] = {
            {"a desktop sign-in", std::string(login_mutation), credentials("alice", password),
             R"("token":")", 43},
            {"a new API key",
             "mutation { createApiKey(input: {name: \"ci\", scope: READ, madeFor: USER, "
             "expiresAt: \"" +
                 scalars::date_time_text(hub_.clock().now() + std::chrono::hours(48)) +
                 "\"}) { key { id } secret } }",
             {},
             R"("secret":")",
             49},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string room;
            // Room for the whole answer from the start, so that receiving it does not move the
            // string and leave a piece of the secret in freed memory.
            room.reserve(16384);
            Headers headers("Bearer " + bearer);
            auto answer = co_await hub_.post_served(c.query, c.variables, std::move(headers), room);
            // The secret masked, and the client's copy wiped.
            std::string masked;
            masked.reserve(c.length);
            const auto at = answer.find(c.before);
            // Checks that the whole secret lies within the answer before it is cut out. When it
            // does not, masked stays empty and the assertion further down stops the test.
            if (at != std::string_view::npos && at + c.before.size() + c.length <= answer.size()) {
                for (char plain : answer.substr(at + c.before.size(), c.length)) {
                    masked += static_cast<char>(plain ^ pelko::testing::kMask);
                }
            }
            // Taken before the wipe, because answer is a view and its text is gone once room has
            // been cleared.
            const bool ok = answer.starts_with("HTTP/1.1 200 ");
            explicit_bzero(room.data(), room.capacity());
            EXPECT_TRUE(ok);
            // Must stop the coroutine and not just report: with an empty masked, the substr below
            // would start past its end and throw. The tail starts at 43 - 32 = 11 for a token and
            // at 49 - 32 = 17 for a key.
            PELKO_CO_ASSERT(masked.size() == c.length);
            EXPECT_EQ(copies_in_memory(masked), 0u);
            // Nor a freed copy of it whose first bytes the allocator took.
            EXPECT_EQ(copies_in_memory(std::string_view(masked).substr(c.length - 32)), 0u);
        }
    });
}

// A bearer token in a request's head, served over a real connection: once
// the request is answered, while the connection is kept alive and after it
// closes, no copy of the token is left in the hub's memory, in the
// connection's buffer, the head's lines or what reading it made, freed
// memory included; nor after requests without it that follow.
TEST_F(AccessApi, LeavesNoCopyOfABearerTokenOnceServed) {
    using pelko::testing::copies_in_memory;
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        std::string masked;
        {
            // Signs in over a served connection, masks the token character by character out of the
            // answer and wipes the buffer. From here on the test itself holds the token in masked
            // form only.
            std::string room;
            room.reserve(16384);
            auto answer = co_await hub_.post_served(std::string(login_mutation),
                                                    credentials("alice", password), {}, room);
            constexpr std::string_view before = R"("token":")";
            const auto at = answer.find(before);
            masked.reserve(43);
            if (at != std::string_view::npos && at + before.size() + 43 <= answer.size()) {
                for (char plain : answer.substr(at + before.size(), 43)) {
                    masked += static_cast<char>(plain ^ pelko::testing::kMask);
                }
            }
            explicit_bzero(room.data(), room.capacity());
        }
        PELKO_CO_ASSERT(masked.size() == 43);
        // The last 24 characters, from position 19 on. Searching for them as well finds a copy in
        // freed memory whose beginning has been overwritten, which the search for the full token
        // would miss.
        const std::string_view tail = std::string_view(masked).substr(43 - 24);
        // A head longer than the first read, too: the buffer it came into
        // grew, and left the memory it had.
        const std::pair<const char*, std::size_t> requests[] = {
            {"{ me { username } }", 0},
            {"{ me { username totpEnabled } }", 0},
            {"{ me { username } }", 7000},
        };
        // The scans inside the callback run while the connection is still open, and the two after
        // it once the call has returned. The numbers are kept in left and tails and compared
        // later, after the client's buffer has been wiped.
        for (const auto& [query, padding] : requests) {
            SCOPED_TRACE(padding);
            std::string room;
            room.reserve(16384);
            // Served, on a connection kept alive: its head is gone already.
            std::size_t left = 0;
            std::size_t tails = 0;
            auto answer = co_await hub_.post_served_as(
                query, masked, room,
                [&] {
                    left = copies_in_memory(masked);
                    tails = copies_in_memory(tail);
                },
                padding);
            // Proves that the token was read and accepted. Without it, a request whose token the
            // hub had not understood could pass the scans for the wrong reason.
            const bool answered = answer.find(R"("username":"alice")") != std::string_view::npos;
            explicit_bzero(room.data(), room.capacity());
            EXPECT_TRUE(answered);
            EXPECT_EQ(left, 0u);
            EXPECT_EQ(tails, 0u);
            EXPECT_EQ(copies_in_memory(masked), 0u);
            EXPECT_EQ(copies_in_memory(tail), 0u);
        }
        // Five requests without a token reuse the memory that the earlier ones gave back. The
        // scans after them show that this brings no copy to light.
        for (int i = 0; i < 5; ++i) {
            std::string room;
            room.reserve(16384);
            co_await hub_.post_served("{ __typename }", {}, {}, room);
            explicit_bzero(room.data(), room.capacity());
        }
        EXPECT_EQ(copies_in_memory(masked), 0u);
        EXPECT_EQ(copies_in_memory(tail), 0u);
    });
}

TEST_F(AccessApi, DesktopLogoutDeletesTheTokenAuditsItAndSetsNoHeader) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        auto in = co_await ask(std::string(login_mutation), credentials("alice", password));
        const Headers bearer("Bearer " +
                             std::string(in.json.at("data").at("login").at("token").as_string()));
        auto out = co_await ask("mutation { logout }", json::object(), bearer);
        EXPECT_EQ(json::serialize(out.json), R"({"data":{"logout":true}})");
        // A desktop holds no cookie, so its sign-out has none to clear. The browser's sign-out, in
        // contrast, answers with an expired one.
        EXPECT_FALSE(out.header("set-cookie").has_value());
        // The sign-in above made the only token, so an empty table shows that the row is deleted
        // and not just marked as ended.
        EXPECT_EQ(sql("select count(*) from access.api_tokens"), "0");
        EXPECT_EQ(sql("select string_agg(action || ' ' || target_type, ',' order by at, id) "
                      "from events.audit_log where action in ('login', 'logout')"),
                  "login operator,logout operator");
        auto twice = co_await ask("mutation { logout }", json::object(), bearer);
        EXPECT_EQ(error_message(twice), "Sign in to continue.");
    });
}

// Once a change has ended tokens (`since` no longer holds), reads on the
// pool, and records whether that read was answered before the change was.
asio::awaitable<void> read_after_the_change(pg::Pool pool, identity::Judged since, Instant now,
                                            const bool* answered, bool* first) {
    // Both pointers lead to variables of the test that awaits this coroutine, so they stay valid
    // while it runs. If the change is answered before the read gets a connection, the loop ends
    // with *first still false, and the test reports it.
    auto ex = co_await asio::this_coro::executor;
    while (!*answered) {
        auto connection = co_await pool.acquire();
        if (!connection) {
            ADD_FAILURE() << connection.error().message;
            co_return;
        }
        // Asked while the connection is held, so that the read can follow at once, with no second
        // wait for the pool between noticing the change and reading.
        if (!identity::still(since, now)) {
            auto read = co_await connection->simple("select 1");
            *first = read.has_value() && !*answered;
            co_return;
        }
        // Not yet: the connection goes back for the change to go on.
        connection = pg::Connection();
        // Goes to the back of the executor's queue so that the change gets its turn. Without it
        // this loop could take the single connection again before the change did.
        co_await asio::post(ex, asio::use_awaitable);
    }
}

// A change that ends tokens gives its connection back before it waits for
// every hub's verdicts to lapse: with a pool of one connection, a read
// that comes once it has ended them is answered before the change is.
TEST_F(AccessApi, ChangesThatEndTokensHoldNoConnectionThroughTheirWait) {
    // Must be set before the hub runs and makes its pool. With a second connection the read would
    // get through even if the change held on to its own, and the test would prove nothing.
    hub_.pool_settings.max_connections = 1;
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        auto in = co_await ask(std::string(login_mutation), credentials("alice", password));
        const Headers bearer("Bearer " +
                             std::string(in.json.at("data").at("login").at("token").as_string()));
        for (const auto& c : endings) {
            SCOPED_TRACE(c.what);
            auto made = made_for(c.ending, bearer);
            auto request = co_await std::move(made);
            const auto now = hub_.clock().now();
            // An empty head names no caller. It is judged only for the moment it stands for: the
            // reader asks whether that judgement still holds, and it stops holding once the change
            // has ended tokens. It is taken after made_for, whose own requests may end tokens too.
            http::RequestHead no_one;
            auto judged = co_await identity::judge(no_one, false, hub_.pool(), now);
            PELKO_CO_ASSERT(judged.has_value());
            bool answered = false;
            bool read_first = false;
            auto reading = read_after_the_change(hub_.pool(), *judged, now, &answered, &read_first);
            auto changing = end_tokens(c.ending, std::move(request), now, &answered);
            // Awaitables do not start until they are awaited, so both begin here, after judged was
            // taken. The && operator runs them side by side and returns when both are done, which
            // keeps the flags alive long enough.
            co_await (std::move(reading) && std::move(changing));
            EXPECT_TRUE(read_first) << "the read waited for the change's answer";
        }
    });
}

TEST_F(AccessApi, TokenKindsThatMayAndMayNotAskForMe) {
    hub_.add_operator();
    hub_.run([&]() -> asio::awaitable<void> {
        const test_support::TokenRequest read_key(AccessKind::ApiKey, AccessScope::Read);
        const test_support::TokenRequest builder_token(AccessKind::Builder, AccessScope::Builder);
        auto key = co_await hub_.issue(read_key);
        auto builder = co_await hub_.issue(builder_token);
        const Headers as_key(key.bearer());
        const Headers as_builder(builder.bearer());
        // An API key with the read scope acts for its account and may ask who that is. A builder's
        // token is refused the same query by its scope, although it is just as live.
        auto by_key = co_await ask("{ me { username } }", json::object(), as_key);
        EXPECT_EQ(by_key.json.at("data").at("me").at("username").as_string(), "alice");
        auto by_builder = co_await ask("{ me { username } }", json::object(), as_builder);
        EXPECT_EQ(error_message(by_builder),
                  "A builder token may only claim and report build jobs.");
        // A key is ended by revoking it. Signing out is for login tokens, so the key gets a
        // refusal that sends its holder to sign in.
        auto key_out = co_await ask("mutation { logout }", json::object(), as_key);
        EXPECT_EQ(error_message(key_out),
                  "This token cannot do that. Sign in to the hub to do it.");
    });
}

// A signed-in `me` costs the request one statement, the token look-up, or
// none when the token was judged moments ago; after a change that ends
// tokens (as every change of the operator's row does) it answers the row as
// it stands at that request: a second factor stored or removed, or a new
// username, shows in the next answer.
TEST_F(AccessApi, SignedInMeIsAnsweredFromTheTokenLookUpAlone) {
    const auto& db = hub_.database().database();
    db.count_statements();
    // The name of the role that the hub's own connections use. Counting is limited to it, so the
    // statements run by this test as owner or superuser do not show up in the figures.
    const std::string runtime = db.query_text(Login::Runtime, "select current_user");
    // Each statement the hub's login ran since the last call, with its calls.
    auto statements_since = [&] {
        std::string rows = db.query_text(
            Login::Superuser,
            "select coalesce(string_agg(calls || ' ' || query, E'\\n' order by query), '') from "
            "pg_stat_statements where dbid = (select oid from pg_database where datname = "
            "current_database()) and userid = (select oid from pg_roles where rolname = '" +
                runtime + "')");
        // Clears the counters after reading them, which is what makes each call cover the time
        // since the last one. Calls made only to clear them drop the result.
        db.run_sql(Login::Superuser,
                   "select pg_stat_statements_reset(0, (select oid from pg_database where datname "
                   "= current_database()), 0)");
        return rows;
    };
    hub_.add_operator();
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        const Headers bearer(login.bearer());
        const std::string id = sql("select id from access.operators where username = 'alice'");
        const std::string me = "{ me { id username totpEnabled __typename } }";
        // The first use of the token writes its last use; within the
        // interval that follows, no request writes it again.
        auto first = co_await ask(me, json::object(), bearer);
        statements_since();

        // The rows run in order and each change stays in place for the next: the last one expects
        // the new username together with the second factor removed by the row before it.
        struct Case {
            std::string_view change;  // run as the owner before the request
            std::string want;
        };
        const Case cases[] = {
            {"", R"({"data":{"me":{"id":")" + id +
                     R"(","username":"alice","totpEnabled":false,"__typename":"Operator"}}})"},
            {"update access.operators set totp_secret_enc = '\\x01'::bytea",
             R"({"data":{"me":{"id":")" + id +
                 R"(","username":"alice","totpEnabled":true,"__typename":"Operator"}}})"},
            {"update access.operators set totp_secret_enc = null",
             R"({"data":{"me":{"id":")" + id +
                 R"(","username":"alice","totpEnabled":false,"__typename":"Operator"}}})"},
            {"update access.operators set username = 'alicia'",
             R"({"data":{"me":{"id":")" + id +
                 R"(","username":"alicia","totpEnabled":false,"__typename":"Operator"}}})"},
        };
        EXPECT_EQ(json::serialize(first.json), cases[0].want);
        for (const auto& c : cases) {
            if (!c.change.empty()) {
                sql(c.change);
            }
            // Called after each change because the rows are altered behind the hub's back. It ends
            // the verdicts kept for tokens, so that the next request looks its token up again. The
            // counters are then cleared, so that this step is not charged to the request.
            auto ended = identity::tokens_ended();
            co_await std::move(ended);
            statements_since();
            auto answer = co_await ask(me, json::object(), bearer);
            EXPECT_EQ(json::serialize(answer.json), c.want) << c.change;
            const std::string ran = statements_since();
            // Each line starts with the number of calls, so the leading 1 means that the look-up
            // ran once. Two different statements would be joined by a newline, so its absence
            // means that nothing else ran.
            EXPECT_TRUE(ran.starts_with("1 select t.id, t.operator_id, o.username")) << ran;
            EXPECT_EQ(ran.find('\n'), std::string::npos) << ran;
        }
        // The verdict kept lives a moment: on a loaded machine a later try
        // finds the next request within it.
        bool none = false;
        // Measured on the real clock, since the hub's clock moves only when a test advances it.
        // Twenty seconds bounds the retries if no request ever finds a kept verdict.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!none && std::chrono::steady_clock::now() < deadline) {
            // This request is there to leave a verdict behind. The counters are cleared after it,
            // so an empty list shows that the second request asked the database nothing. The
            // answer is still the last row's, with the username alicia.
            co_await ask(me, json::object(), bearer);
            statements_since();
            auto again = co_await ask(me, json::object(), bearer);
            EXPECT_EQ(json::serialize(again.json), cases[3].want);
            none = statements_since().empty();
        }
        EXPECT_TRUE(none);
    });
}

// A WebSocket's operations run long after its token was looked up: there
// `me` reads the operator's row afresh for each operation.
// A body that comes after its head: the caller is judged from the head,
// and the listener told that the request is signed in, before the body is
// read (so that the connection keeps its slot while it comes); once the
// body is there the request keeps that judgement, unless a sign-out ended
// tokens meanwhile, when its token is judged again.
asio::awaitable<std::expected<std::string, http::BodyError>> after_a_sign_out(
    test_support::GraphqlHub* hub, std::string bearer, std::string body, int told, bool sign_out) {
    // told is passed by value, so it holds the count at the moment the service asked for the body.
    // The coroutine owns its strings as well, because it may run on after the callback that made
    // it has returned.
    EXPECT_EQ(told, 1) << "told before the body is read";
    // Ends the very token that the waiting request was judged by, while that request has its head
    // but not yet its body.
    if (sign_out) {
        std::string query = "mutation { logout }";
        json::object none;
        Headers headers(std::move(bearer));
        auto out = co_await hub->post(std::move(query), std::move(none), std::move(headers));
        EXPECT_EQ(json::serialize(out.json), R"({"data":{"logout":true}})");
    }
    co_return body;
}

TEST_F(AccessApi, JudgesTheCallerOfASlowBodyFirstAndAgainAfterASignOut) {
    hub_.add_operator();
    hub_.run([&]() -> asio::awaitable<void> {
        const struct {
            const char* what;
            bool sign_out;  // while the body comes
            std::string want;
        } cases[] = {
            {"nothing ends meanwhile", false, R"({"data":{"me":{"username":"alice"}}})"},
            {"signed out meanwhile", true, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // A new token for each case, since the second case signs its own out.
            auto login = co_await hub_.issue();
            const http::testing::Call ask{
                boost::beast::http::verb::post,
                "/graphql",
                {{"content-type", "application/json"}, {"authorization", login.bearer()}},
                ""};
            auto exchange = http::testing::exchange_for(ask);
            // Shared between the test and the callbacks kept in the exchange, so the counter lives
            // as long as whichever of them lasts longest.
            auto told = std::make_shared<int>(0);
            exchange.signed_in = [told](const http::Credential&) {
                ++*told;
                return http::Keeping::Kept;
            };
            // The service calls this when it wants the body, so *told is read at that moment and
            // not when the callback is set up.
            exchange.read_body = [this, told, bearer = login.bearer(),
                                  sign_out = c.sign_out](std::size_t) {
                return after_a_sign_out(&hub_, bearer, R"({"query":"{ me { username } }"})", *told,
                                        sign_out);
            };
            auto reply = hub_.service().reply(exchange);
            auto task = std::move(reply).task();
            auto response = co_await std::move(task);
            const auto answer = json::parse(response.body());
            if (c.want.empty()) {
                const auto& errors = answer.at("errors").as_array();
                EXPECT_EQ(errors.size(), 1u) << response.body();
                EXPECT_EQ(errors.front().at("message"), "Sign in to continue.") << response.body();
            } else {
                EXPECT_EQ(json::serialize(answer), c.want);
            }
            // Still one after the sign-out: judging the token a second time must not report the
            // caller again.
            EXPECT_EQ(*told, 1);
        }
    });
}

// The routes tell the listener of a caller signed in by a live token, once,
// whether the body came with the head or after it, and of nobody else.
TEST_F(AccessApi, TellsTheListenerOnlyOfASignedInCaller) {
    hub_.add_operator();
    hub_.run([&]() -> asio::awaitable<void> {
        const auto live = co_await hub_.issue();
        // A lifetime of zero seconds makes the token expired from the start, without moving the
        // clock, which the live token depends on as well.
        const auto expired = co_await hub_.issue(test_support::TokenRequest(
            AccessKind::Login, AccessScope::Write, std::chrono::seconds(0)));
        const struct {
            const char* what;
            std::string authorization;
            int told;
        } cases[] = {
            {"no token", "", 0},
            {"a token the hub never gave", "Bearer " + std::string(43, 'A'), 0},
            {"an expired token", expired.bearer(), 0},
            {"a live token", live.bearer(), 1},
        };
        for (const auto& c : cases) {
            // With the body at once the service can answer without waiting for a read. The
            // listener must be told the same way on both paths.
            for (const bool at_once : {true, false}) {
                SCOPED_TRACE(std::string(c.what) + (at_once ? ", the body at once" : ", later"));
                http::testing::Call ask{boost::beast::http::verb::post,
                                        "/graphql",
                                        {{"content-type", "application/json"}},
                                        R"({"query":"{ __typename }"})"};
                if (!c.authorization.empty()) {
                    ask.headers.emplace_back("authorization", c.authorization);
                }
                auto exchange = http::testing::exchange_for(ask);
                if (at_once) {
                    http::testing::give_body_at_once(exchange, ask.body);
                }
                auto told = std::make_shared<int>(0);
                exchange.signed_in = [told](const http::Credential&) {
                    ++*told;
                    return http::Keeping::Kept;
                };
                auto reply = hub_.service().reply(exchange);
                auto task = std::move(reply).task();
                auto response = co_await std::move(task);
                EXPECT_EQ(response.body(), R"({"data":{"__typename":"Query"}})");
                EXPECT_EQ(*told, c.told);
            }
        }
        // A token judged moments ago is answered at once, and told all the
        // same (a verdict lives a moment: on a loaded machine a later try
        // finds one).
        bool answered_at_once = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!answered_at_once && std::chrono::steady_clock::now() < deadline) {
            http::testing::Call ask{
                boost::beast::http::verb::post,
                "/graphql",
                {{"content-type", "application/json"}, {"authorization", live.bearer()}},
                R"({"query":"{ __typename }"})"};
            auto exchange = http::testing::exchange_for(ask);
            http::testing::give_body_at_once(exchange, ask.body);
            auto told = std::make_shared<int>(0);
            exchange.signed_in = [told](const http::Credential&) {
                ++*told;
                return http::Keeping::Kept;
            };
            auto reply = hub_.service().reply(exchange);
            // Read before task() takes the reply over by move. Ready means that the answer was
            // there as soon as reply() returned, without waiting for the database.
            answered_at_once = reply.ready();
            auto task = std::move(reply).task();
            auto response = co_await std::move(task);
            EXPECT_EQ(response.body(), R"({"data":{"__typename":"Query"}})");
            EXPECT_EQ(*told, 1);
        }
        EXPECT_TRUE(answered_at_once);
    });
}

TEST_F(AccessApi, MeOnASocketsDataReadsTheRowAfresh) {
    hub_.add_operator();
    hub_.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub_.issue();
        // Resolves the token as it stands before the change, with the username alice and no second
        // factor. Those are the values that an answer from stored data would repeat.
        auto resolved =
            co_await identity::resolve(login.token, hub_.pool(), hub_.clock().now(), false);
        PELKO_CO_ASSERT(resolved.has_value() && resolved->has_value());
        const graphql::Data connection =
            identity::Identity::into_connection_data(std::move(**resolved));
        // Changes the row after the identity was put into the connection's data. The request below
        // goes straight to the engine with that data, as one operation on a long-lived socket
        // would.
        sql("update access.operators set username = 'alicia', totp_secret_enc = '\\x01'::bytea");
        graphql::Request request;
        request.query = "{ me { username totpEnabled } }";
        request.data = connection;
        auto schema = schema::build_schema(hub_.dependencies());
        auto response = co_await graphql::execute(std::move(schema), std::move(request));
        // Shows the new name and the second factor, so me took them from the row and not from the
        // identity it was handed.
        EXPECT_EQ(graphql::serialize(response),
                  R"({"data":{"me":{"username":"alicia","totpEnabled":true}}})");
    });
}

TEST_F(AccessApi, InputAndSelectionsAreCheckedBeforeAnySignIn) {
    hub_.run([&]() -> asio::awaitable<void> {
        co_await make_alice(false);
        // A null code counts as no code given: alice has no second factor and is signed in.
        auto null_code = co_await ask(
            "mutation { login(input: {username: \"alice\", password: \"correct horse battery\", "
            "totpCode: null}) { expiresAt } }");
        EXPECT_EQ(error_message(null_code), "");
        auto no_password =
            co_await ask("mutation { login(input: {username: \"alice\"}) { expiresAt } }");
        EXPECT_NE(error_message(no_password), "");
        const Headers same = same_origin();
        // The browser's payload has no token field, so the document is refused as a whole. That
        // the password is wrong does not matter, since the sign-in does not run.
        auto token_field = co_await ask(
            "mutation { signInBrowser(input: {username: \"alice\", password: \"x\"}) { token } }",
            json::object(), same);
        EXPECT_NE(error_message(token_field), "");
        // One attempt: the one that was well-formed.
        EXPECT_EQ(sql("select count(*) from access.login_attempts"), "1");
    });
}

// A NUL in any text argument, at any depth, literal or variable, is refused
// as the argument's own VALIDATION before anything reads it: no text column
// can store one, and the database's refusal was an internal error.
TEST(TextArguments, ANulIsRefusedAsTheArgumentsProblem) {
    // Uses a hub of its own in place of the AccessApi fixture, as it needs no password sign-in:
    // its token is issued directly.
    test_support::GraphqlHub hub;
    hub.add_operator();
    hub.database().run_sql(Login::Owner,
                           "INSERT INTO extensions.switches (key, is_on, changed_at, changed_by) "
                           "VALUES ('projects', true, now(), 'test')");
    struct Case {
        std::string query;
        json::object variables;
        std::string field;
    };
    const std::string repository = "01900000-0000-7000-8000-000000000201";
    const std::vector<Case> cases = {
        {R"({ project(slug: "a\u0000b") { __typename } })", {}, "slug"},
        {"query($s: String!) { project(slug: $s) { __typename } }",
         {{"s", std::string("a\0b", 3)}},
         "slug"},
        // First, as the whole text, and last.
        {R"({ project(slug: "\u0000ab") { __typename } })", {}, "slug"},
        {"query($s: String!) { project(slug: $s) { __typename } }",
         {{"s", std::string("\0ab", 3)}},
         "slug"},
        {"query($s: String!) { project(slug: $s) { __typename } }",
         {{"s", std::string("\0", 1)}},
         "slug"},
        {R"({ projects(after: "x\u0000") { __typename } })", {}, "after"},
        {R"({ sourceAccounts(sourceKey: "a\u0000b") { __typename } })", {}, "sourceKey"},
        {R"(mutation { setExtension(key: "projects\u0000", on: true) { __typename } })", {}, "key"},
        {R"({ releases(after: "x\u0000") { __typename } })", {}, "after"},
        {R"(mutation { createRelease(version: "1.0.0\u0000", commit: "a", targets: [LINUX_X86_64]) { __typename } })",
         {},
         "version"},
        {R"({ codeFile(repository: ")" + repository + R"(", path: "a\u0000b") { __typename } })",
         {},
         "path"},
        {R"(mutation { mergePullRequests(pullRequests: [{repository: ")" + repository +
             R"(", number: 1, expectedHeadSha: "a\u0000"}], method: MERGE) { __typename } })",
         {},
         "pullRequests.0.expectedHeadSha"},
    };
    hub.run([&]() -> asio::awaitable<void> {
        auto login = co_await hub.issue();
        for (const auto& c : cases) {
            // The cases are const and post takes its arguments by move, so each request works on
            // copies.
            std::string query = c.query;
            json::object variables = c.variables;
            Headers headers(login.bearer());
            auto answer =
                co_await hub.post(std::move(query), std::move(variables), std::move(headers));
            const json::value* errors = answer.json.as_object().if_contains("errors");
            // Reported and skipped rather than stopped at, so that one argument let through does
            // not hide the result of the cases after it.
            if (errors == nullptr) {
                ADD_FAILURE() << c.query << ": " << json::serialize(answer.json);
                continue;
            }
            const auto& error = errors->as_array().at(0);
            // Compares the extensions as a whole: one field with the exact path and sentence. An
            // error raised later by the database would carry another code.
            EXPECT_EQ(json::serialize(error.at("extensions")),
                      json::serialize(json::value{
                          {"code", "VALIDATION"},
                          {"fields", json::array{json::object{
                                         {"field", c.field},
                                         {"message", "Give a text without a NUL character."}}}}}))
                << c.query;
        }
    });
}

}  // namespace
}  // namespace hub::fleet::access
