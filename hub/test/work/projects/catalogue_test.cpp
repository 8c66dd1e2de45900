// The catalogue's pure parts: its words, slugs and project names, the
// resource plan, cursors, page sizes and browse checks, the access decision,
// the error shapes, the API's views built from rows and the audit entries
// of its changes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "work/projects/browse.hpp"
#include "work/projects/error.hpp"
#include "work/projects/forge/reach.hpp"
#include "work/projects/import.hpp"
#include "work/projects/model.hpp"
#include "work/projects/page.hpp"
#include "work/projects/proposals.hpp"
#include "work/projects/slug.hpp"
// Last: it opens a namespace named like the GraphQL engine inside the area's.
#include "work/projects/graphql/trail.hpp"
#include "work/projects/graphql/views.hpp"

namespace hub::work::projects {
namespace {

// Stored words are matched byte for byte. A hyphen for the underscore, another letter case or a
// space at either end gives nullopt, so a damaged row is not read as the nearest kind.
TEST(CatalogueWords, ParseOnlyTheExactStoredWord) {
    EXPECT_EQ(parse_kind("desktop_application"), ResourceKind::DesktopApplication);
    EXPECT_EQ(parse_sign("compose_file"), Sign::ComposeFile);
    for (const char* bad :
         {"desktop-application", "DESKTOP_APPLICATION", " server", "server ", "Server", ""}) {
        EXPECT_EQ(parse_kind(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_sign("Dockerfile"), std::nullopt);
    // Casting 0 to 5 walks the signs by number, so this loop relies on the six Sign values running
    // from 0 without a gap. A seventh sign needs the bound raised, or its word is not checked
    // here.
    for (int i = 0; i < 6; ++i) {
        const auto s = static_cast<Sign>(i);
        EXPECT_EQ(parse_sign(word(s)), s);
    }
    // Two signs may imply one kind: both Vercel signs lead to Vercel, and a Dockerfile and a
    // compose file both lead to Server. The proposals plan has to merge them for that reason.
    const std::pair<Sign, ResourceKind> implied[] = {
        {Sign::WranglerConfig, ResourceKind::Cloudflare},
        {Sign::VercelJson, ResourceKind::Vercel},
        {Sign::VercelDeployment, ResourceKind::Vercel},
        {Sign::Dockerfile, ResourceKind::Server},
        {Sign::ComposeFile, ResourceKind::Server},
        {Sign::ShellConf, ResourceKind::DesktopApplication},
    };
    for (const auto& [sign, kind] : implied) {
        EXPECT_EQ(kind_of(sign), kind) << word(sign);
    }
}

// A slug keeps lower-cased ASCII letters and turns a run of other characters into one hyphen, with
// none left at either end. "  a . - b  " becomes "a-b", and "Ünïcode" loses its first letter and
// has its ï replaced, giving "n-code". Text with nothing to keep gives an empty slug, so callers
// need a fallback.
TEST(ProjectSlugs, FollowTheCharacterRulesAndLimits) {
    const std::string seventy(70, 'a');
    const std::string sixty_three(63, 'b');
    // The limit is applied before the last trim. "ab-cd" cut to 3 is "ab-", and the hyphen then
    // goes, leaving "ab". In the same way 63 letters followed by "-c" are cut to 64 characters and
    // end up as 63.
    struct Case {
        std::string text;
        std::size_t limit;
        std::string slug;
    } cases[] = {
        {"Hello-World", 64, "hello-world"},
        {"hello_world", 64, "hello-world"},
        {"  a . - b  ", 64, "a-b"},
        {"...name!!!", 64, "name"},
        {"Ünïcode", 64, "n-code"},
        {"日本", 64, ""},
        {seventy, 64, std::string(64, 'a')},
        {sixty_three + "-c", 64, sixty_three},
        {"ab-cd", 3, "ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slug::plain(c.text, c.limit), c.slug) << c.text;
    }
    // The stem is made from the part after the slash, or from the whole text if there is no slash.
    // "!!!" leaves no usable character, so "project" takes its place and the stem is not empty.
    EXPECT_EQ(slug::stem("acme/!!!"), "project");
    EXPECT_EQ(slug::stem("no-slash"), "no-slash");
    // The name is cut at the first slash only, so "a/b/c" keeps "b/c". Unlike a slug it keeps its
    // case and spaces, because it is shown to people.
    EXPECT_EQ(import::project_name("a/b/c"), "b/c");
    EXPECT_EQ(import::project_name("plain"), "plain");
    EXPECT_EQ(import::project_name("o/Name With Space"), "Name With Space");
}

// The second argument holds the slugs already taken. Candidates are tried from the plainest on:
// the stem, the stem with the owner, then that with a number counted up from 2.
TEST(ProjectSlugs, AddTheOwnerThenNumbersWhenTaken) {
    using V = std::vector<std::string>;
    EXPECT_EQ(slug::for_repository("acme/Hello-World", {}), "hello-world");
    // Only an exact match counts as taken. "hello-world-acme" merely begins with the stem, so the
    // plain stem is still free.
    EXPECT_EQ(slug::for_repository("acme/Hello-World", V{"hello-world-acme"}), "hello-world");
    EXPECT_EQ(slug::for_repository("beta/hello_world", V{"hello-world"}), "hello-world-beta");
    // Both the stem and the owner form are taken, so numbering starts. It begins at 2, as the form
    // without a number counts as the first.
    EXPECT_EQ(slug::for_repository("beta/hello", V{"hello", "hello-beta"}), "hello-beta-2");
    EXPECT_EQ(slug::for_repository("beta/hello", V{"hello", "hello-beta", "hello-beta-2"}),
              "hello-beta-3");
    // The owner "日本" has no character a slug can keep. The owner step adds nothing then, and the
    // number goes straight onto the stem: "x-2", with no doubled hyphen.
    EXPECT_EQ(slug::for_repository("日本/x", V{"x"}), "x-2");
    // The fallback stem goes through the same steps as a real one, so a taken "project" gets its
    // owner added.
    EXPECT_EQ(slug::for_repository("acme/日本", V{"project"}), "project-acme");
    // The owner part has its own limit of 40 characters: an owner of 50 letters adds only 40 of
    // them after "x-".
    EXPECT_EQ(slug::for_repository(std::string(50, 'o') + "/x", V{"x"}),
              "x-" + std::string(40, 'o'));
}

// reconcile sets the kinds implied by the signs against the resources held. A kind with a sign and
// no held resource is added, and a held resource whose kind has lost its signs is dropped, but
// only while it is Found. A confirmed resource stays without any sign, since a person's decision
// must not be undone by a scan.
TEST(Proposals, PlanAddsMissingKindsAndDropsUnsupportedFoundOnes) {
    const auto a = ResourceId::make();
    const auto b = ResourceId::make();
    using P = proposals::Plan;
    // A plan lists the kinds to add first and the IDs to drop second. In the last full case the
    // compose file implies Server, so a stays, while b is a found Vercel resource with no sign and
    // is dropped. Added kinds have an order of their own: the shell sign comes first in its case,
    // yet DesktopApplication comes last.
    struct Case {
        const char* what;
        std::vector<Sign> signs;
        std::vector<Held> held;
        P plan;
    } cases[] = {
        {"two vercel signs, one proposal",
         {Sign::VercelJson, Sign::VercelDeployment},
         {},
         P{{ResourceKind::Vercel}, {}}},
        {"kinds in order, repeats once",
         {Sign::ShellConf, Sign::Dockerfile, Sign::WranglerConfig, Sign::ComposeFile},
         {},
         P{{ResourceKind::Cloudflare, ResourceKind::Server, ResourceKind::DesktopApplication}, {}}},
        {"confirmed without sign stays",
         {},
         {{a, ResourceKind::Server, ResourceState::Confirmed}},
         P{}},
        {"found without sign goes",
         {},
         {{a, ResourceKind::Server, ResourceState::Found}},
         P{{}, {a}}},
        {"confirmed kind is not proposed again",
         {Sign::WranglerConfig},
         {{a, ResourceKind::Cloudflare, ResourceState::Confirmed}},
         P{}},
        {"found kind still supported",
         {Sign::ComposeFile},
         {{b, ResourceKind::Vercel, ResourceState::Found},
          {a, ResourceKind::Server, ResourceState::Found}},
         P{{}, {b}}},
        {"nothing at all", {}, {}, P{}},
    };
    // The plans are compared with their order, so a change in the order of kinds fails here even
    // if the same kinds are proposed.
    for (const auto& c : cases) {
        EXPECT_EQ(proposals::reconcile(c.signs, c.held), c.plan) << c.what;
    }
}

// step compares what is stored with what GitHub lists now. The variants below start from a stored
// row equal to the listing, so the outcome can be traced to the fields changed.
TEST(ImportStep, FollowsTheStoredRow) {
    Canonical listed{
        "o/r", "https://github.test/o/r", "main", std::nullopt, std::nullopt, false, false, false};
    Known k;
    k.canonical = listed;
    // The account has to be set for the base case: a row without one is refreshed even when the
    // rest is equal, as the detached case shows.
    k.account_id = SourceAccountId::make();
    using S = import::ImportStep;
    EXPECT_EQ(import::step(std::nullopt, listed), S::Import);
    EXPECT_EQ(import::step(k, listed), S::Unchanged);
    // Nothing in the listing differs here. The missing account alone calls for a refresh, which
    // can attach the repository again.
    auto detached = k;
    detached.account_id.reset();
    EXPECT_EQ(import::step(detached, listed), S::Refresh);
    // A repository marked gone that is listed again needs a refresh, although its stored details
    // still match.
    auto gone = k;
    gone.gone = true;
    EXPECT_EQ(import::step(gone, listed), S::Refresh);
    auto renamed = listed;
    renamed.full_name = "o/s";
    EXPECT_EQ(import::step(k, renamed), S::Refresh);
    // Being left out is judged before the details are compared, so even a renamed repository stays
    // Unchanged and its row is not refreshed.
    auto left_out = k;
    left_out.left_out = true;
    EXPECT_EQ(import::step(left_out, renamed), S::Unchanged);
    // Left out and gone together give Returned, not Refresh: the repository is back on GitHub, yet
    // the choice to leave it out must be kept apart from an ordinary refresh.
    left_out.gone = true;
    EXPECT_EQ(import::step(left_out, renamed), S::Returned);
}

// A cursor is "p1", the sort name in hex, the project ID and, if there is a rank, the rank, joined
// by dots. Encoding has one form for a position, while decoding accepts a few looser spellings.
TEST(ProjectCursors, RoundTripAnyNameAndRefuseMalformedText) {
    const auto id = ProjectId::parse("0190a5b4-7c00-7000-8000-000000000001").value();
    // Names with dots, and one that looks like the prefix itself, show why the name is written in
    // hex: its own characters cannot be taken for separators.
    for (const std::string name : {"alpha", "a.b.c", "with space", "ünï.日本", "", "p1."}) {
        // No rank and missing_rank are different values and must come back as they went in. The
        // last rank is the largest a signed 64-bit integer holds.
        for (auto rank : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-5},
                          std::optional<std::int64_t>{page::missing_rank},
                          std::optional<std::int64_t>{9223372036854775807}}) {
            const page::After after{rank, name, id};
            EXPECT_EQ(page::decode_cursor(page::encode_cursor(after)), after) << name;
        }
    }
    const std::string ids = "0190a5b4-7c00-7000-8000-000000000001";
    // Without a rank the fourth part and its dot are left out. "alpha" is written as the bytes 61
    // 6c 70 68 61.
    EXPECT_EQ(page::encode_cursor({std::nullopt, "alpha", id}), "p1.616c706861." + ids);
    // Upper-case hex digits, a plus sign before the rank and an ID without hyphens are read too,
    // though the encoder above writes lower-case hex and a hyphenated ID.
    EXPECT_EQ(page::decode_cursor("p1.616C706861." + ids)->sort_name, "alpha");
    EXPECT_EQ(page::decode_cursor("p1.61." + ids + ".+5")->rank, 5);
    EXPECT_EQ(page::decode_cursor("p1.61." + ids + ".-5")->rank, -5);
    // Two dots in a row mean an empty name, which is a valid position, unlike a part that is
    // missing altogether.
    EXPECT_EQ(page::decode_cursor("p1.." + ids)->sort_name, "");
    EXPECT_EQ(page::decode_cursor("p1.61.0190a5b47c0070008000000000000001")->id, id);
    // The refusals cover a wrong prefix, missing or extra parts, hex of odd length or with other
    // letters, the byte ff, which cannot occur in UTF-8, and ranks that are empty, trailed by text
    // or out of range. 9223372036854775808 is one above the 64-bit maximum. The minimum,
    // -9223372036854775808, is refused as well although it would fit.
    const std::vector<std::string> bads = {"P1.61." + ids,
                                           "p2.61." + ids,
                                           "p1.",
                                           "p1.61",
                                           "p1.6." + ids,
                                           "p1.ff." + ids,
                                           "p1.zz." + ids,
                                           "p1.61." + ids + "0",
                                           "p1.61." + ids + ".",
                                           "p1.61." + ids + ".-",
                                           "p1.61." + ids + ".+",
                                           "p1.61." + ids + ".5a",
                                           "p1.61." + ids + ".9223372036854775808",
                                           "p1.61." + ids + ".-9223372036854775808",
                                           "p1.61." + ids + ".1.2"};
    for (const auto& bad : bads) {
        auto decoded = page::decode_cursor(bad);
        // The test has to stop here if a bad cursor decodes, because the next check reads the
        // error, which exists only for a refusal.
        ASSERT_FALSE(decoded.has_value()) << bad;
        // One message serves for malformed cursors of whatever kind, and it names the argument
        // "after" so a client can tell which input to drop.
        EXPECT_EQ(decoded.error(),
                  (page::Refusal{"That page cursor is not valid. Start again from the first page.",
                                 "after"}));
    }
}

// The limits are tested on both sides: 1 and 200 pass, 0 and 201 do not. A size out of range is
// refused, not moved to the nearest limit.
TEST(ProjectBrowsing, ChecksPageSizeLanguageAndSizes) {
    EXPECT_EQ(page::page_size(1), 1u);
    EXPECT_EQ(page::page_size(200), 200u);
    for (int bad : {0, -1, 201}) {
        EXPECT_EQ(page::page_size(bad).error(),
                  (page::Refusal{"Ask for between 1 and 200 projects per page.", "first"}));
    }
    using B = browse::ProjectBrowse;
    const page::Refusal language{"Give a primary language of 1 to 128 bytes.", "language"};
    const page::Refusal sizes{"Use nonnegative repository sizes, with the minimum first.",
                              "browse"};
    // A language must have 1 to 128 bytes and something besides white space; the wide space U+3000
    // counts as white space too. Spaces around a name are accepted. Equal sizes form a valid
    // range, 10 to 10, while 11 to 10 is reversed. The last case breaks both rules and gets the
    // language refusal, so the language is checked first. The text with a NUL is built with its
    // length, as a plain literal would end at the NUL.
    struct Case {
        B browse;
        std::optional<page::Refusal> refused;
    } cases[] = {
        {B{}, std::nullopt},
        {B{.language = std::string(128, 'x')}, std::nullopt},
        {B{.language = std::string(129, 'x')}, language},
        {B{.language = " "}, language},
        {B{.language = "\u3000\t"}, language},
        {B{.language = std::string("C\0C", 3)}, language},
        {B{.language = " Rust "}, std::nullopt},
        {B{.min_size_kib = 10, .max_size_kib = 10}, std::nullopt},
        {B{.min_size_kib = 11, .max_size_kib = 10}, sizes},
        {B{.min_size_kib = -1}, sizes},
        {B{.max_size_kib = -1}, sizes},
        {B{.language = "", .min_size_kib = 11, .max_size_kib = 10}, language},
    };
    for (const auto& c : cases) {
        auto checked = browse::validate(c.browse);
        if (c.refused) {
            // error() may be read only after a refusal, so an accepted browse has to end the test
            // here.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.refused);
        } else {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        }
    }
}

// The order of the rules is: no account, left out, gone, then the account's own standing. It
// decides which single reason is shown when several hold at once.
TEST(RepositoryAccessDecision, TakesTheFirstRuleThatMatches) {
    using A = forge::reach::RepositoryAccess;
    using S = forge::reach::Standing;
    // A case often breaks several rules to prove the order. With no standing, left out and gone
    // all at once the answer is NotConnected; Ready, left out and gone gives LeftOut; Paused and
    // gone gives Gone. A missing standing and NoAccount count the same.
    struct Case {
        std::optional<S> standing;
        bool left_out;
        bool gone;
        A access;
    } cases[] = {
        {std::nullopt, true, true, A::NotConnected},
        {S::NoAccount, true, false, A::NotConnected},
        {S::Paused, true, false, A::LeftOut},
        {S::Ready, true, true, A::LeftOut},
        {S::Paused, false, true, A::Gone},
        {S::NeedsReconnect, false, false, A::NeedsReconnect},
        {S::Paused, false, false, A::Paused},
        {S::Ready, false, false, A::Ready},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(forge::reach::decide(c.standing, c.left_out, c.gone), c.access)
            << forge::reach::api_name(c.access);
    }
    // The sentences are pinned by their length in bytes, so a new wording usually needs its number
    // changed here as well.
    const std::pair<A, std::size_t> lengths[] = {{A::Ready, 27},          {A::NotConnected, 61},
                                                 {A::NeedsReconnect, 65}, {A::Paused, 56},
                                                 {A::LeftOut, 51},        {A::Gone, 54}};
    for (const auto& [access, length] : lengths) {
        EXPECT_EQ(forge::reach::sentence(access).size(), length) << forge::reach::api_name(access);
    }
}

// An error has two texts: display gives the hub's own words, and into_graphql gives the sentence
// and code for the client. Database and sync failures share one general client message, so their
// cause is told apart only on the hub's side.
TEST(CatalogueErrors, BecomeTheirApiShapes) {
    struct Case {
        Error error;
        const char* message;
        const char* code;
        const char* shown;
    } cases[] = {
        {Error{Error::NoRepository{}}, "No repository has this ID.", "NOT_FOUND",
         "no repository has this ID"},
        {Error{Error::NoResource{}}, "No resource has this ID.", "NOT_FOUND",
         "no resource has this ID"},
        {Error{Error::AlreadyConfirmed{}}, "This resource is already confirmed.", "CONFLICT",
         "the resource is already confirmed"},
        {Error::database(pg::Error{.kind = pg::ErrorKind::Io, .message = "gone"}),
         "Something went wrong on the hub. Try again.", "INTERNAL", "database error"},
        {Error{Error::Sync{engine::sources::Error::database(
             pg::Error{.kind = pg::ErrorKind::Io, .message = "gone"})}},
         "Something went wrong on the hub. Try again.", "INTERNAL",
         "the next sync could not be requested"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display(c.error), c.shown);
        const auto e = c.error.into_graphql();
        EXPECT_EQ(e.message, c.message);
        ASSERT_TRUE(e.extensions.contains("code"));
        EXPECT_EQ(e.extensions.at("code").as_string(), c.code);
        // The code must be the only extension. Another entry could carry the cause of an internal
        // error out to the client.
        EXPECT_EQ(e.extensions.size(), 1u);
    }
    // Index 4 is the sync error, whose cause is a database error. This and the use of cases[0]
    // below depend on the table's order, so new rows belong at its end.
    const auto internal = cases[4].error.into_graphql();
    ASSERT_NE(api_errors::fault_of(internal), nullptr);
    // The chain runs from the outermost error inwards. It may go deeper than the two links
    // checked, hence the test for at least 2 before they are indexed.
    const auto chain = api_errors::chain(*api_errors::fault_of(internal));
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "the next sync could not be requested");
    EXPECT_EQ(chain[1], "database error");
    EXPECT_EQ(debug(cases[0].error), "NoRepository");
}

namespace views = graphql::views;
using std::chrono::hours;

// n must lie between 0 and 99. It fills the last two digits of the UUID, and a longer number would
// make the text too long to parse, leaving an empty result to dereference. The digit before it
// differs between the four helpers: project 1 ends in 101, repository 1 in 201.
ProjectId project_id(int n) {
    return *ProjectId::parse(fmt::format("01900000-0000-7000-8000-0000000001{:02}", n));
}
RepositoryId repository_id(int n) {
    return *RepositoryId::parse(fmt::format("01900000-0000-7000-8000-0000000002{:02}", n));
}
ResourceId resource_id(int n) {
    return *ResourceId::parse(fmt::format("01900000-0000-7000-8000-0000000003{:02}", n));
}
SourceAccountId account_id(int n) {
    return *SourceAccountId::parse(fmt::format("01900000-0000-7000-8000-0000000004{:02}", n));
}

// A fixed instant keeps the expected times independent of the running clock; the tests only add
// hours to it.
const clock::Instant noon = clock::Instant(std::chrono::seconds(1700000000));

// Fields not set here keep their defaults, so a row starts without an account, a default branch or
// a listing time. The address is built from r.full_name because the parameter has already been
// moved from.
store::reads::RepositoryRow repository_row(int n, int project, std::string full_name) {
    store::reads::RepositoryRow r;
    r.id = repository_id(n);
    r.project_id = project_id(project);
    r.full_name = std::move(full_name);
    r.html_url = "https://github.com/" + r.full_name;
    return r;
}

TEST(RepositoryViews, ShowOnlyHttpsAddressesAndTheAccountsStanding) {
    const struct {
        const char* html_url;
        const char* full_name;
        const char* url;
    } addresses[] = {
        {"https://github.com/acme/x", "acme/x", "https://github.com/acme/x"},
        {"http://github.com/acme/x", "acme/x", "https://github.test/acme/x"},
        {"HTTPS://github.com/acme/x", "acme/x", "https://github.test/acme/x"},
        {"", "acme/x", "https://github.test/acme/x"},
        {"https:/", "acme/x", "https://github.test/acme/x"},
        {"https://", "acme/x", "https://"},
        {"javascript:alert(1)", "ac me/x?y#z", "https://github.test/ac%20me/x%3Fy%23z"},
    };
    for (const auto& a : addresses) {
        auto row = repository_row(1, 1, a.full_name);
        row.html_url = a.html_url;
        EXPECT_EQ(views::repository(std::move(row), {}, "https://github.test").url, a.url)
            << a.html_url;
    }

    using A = forge::reach::RepositoryAccess;
    using S = forge::reach::Standing;
    // Account 9 in the cases below is absent from this map. A repository whose account has no
    // known standing is treated like one without an account: NotConnected.
    const views::Standings standings = {
        {account_id(1), S::Ready}, {account_id(2), S::Paused}, {account_id(3), S::NoAccount}};
    const struct {
        std::optional<int> account;
        bool left_out;
        bool gone;
        A access;
    } accesses[] = {
        {std::nullopt, true, true, A::NotConnected},
        {9, false, false, A::NotConnected},
        {3, false, false, A::NotConnected},
        {1, true, true, A::LeftOut},
        {2, false, true, A::Gone},
        {2, false, false, A::Paused},
        {1, false, false, A::Ready},
    };
    for (const auto& c : accesses) {
        auto row = repository_row(1, 1, "acme/x");
        if (c.account) {
            row.account_id = account_id(*c.account);
        }
        row.left_out = c.left_out;
        row.gone = c.gone;
        // The view takes the account's standing from the map, then applies the same order of rules
        // as the access decision. The raw left_out and gone flags are still passed on, even where
        // another reason wins.
        const auto v = views::repository(std::move(row), standings, "https://github.test");
        EXPECT_EQ(v.access, c.access) << forge::reach::api_name(c.access);
        EXPECT_EQ(v.left_out, c.left_out);
        EXPECT_EQ(v.gone, c.gone);
        EXPECT_EQ(v.id, "01900000-0000-7000-8000-000000000201");
        // Values missing in the row must stay missing in the view and not turn into empty text or
        // a zero time.
        EXPECT_FALSE(v.default_branch || v.description || v.pushed_at);
    }
}

// A resource gathers the evidence of its own project whose sign implies its kind. The rows are
// filtered and not sorted again, so the order shown is that of the read.
TEST(ResourceViews, TakeTheirProjectsSignsOfTheirKindInReadOrder) {
    // As the evidence read gives them: by project, sign word, path (nulls last).
    const std::vector<store::reads::EvidenceRow> evidence = {
        {project_id(1), "compose_file", "deploy/compose.yaml"},
        {project_id(1), "dockerfile", "Dockerfile"},
        {project_id(1), "shell_conf", std::nullopt},
        {project_id(1), "tea_leaves", "cup"},
        {project_id(1), "vercel_deployment", std::nullopt},
        {project_id(1), "vercel_json", "a/vercel.json"},
        {project_id(1), "vercel_json", "vercel.json"},
        {project_id(1), "wrangler_config", "wrangler.toml"},
        {project_id(2), "dockerfile", "Dockerfile"},
    };
    // Kind and state are passed as raw words so that bad ones can be tried too. The last field,
    // the time of confirmation, starts out empty.
    auto row = [](const char* kind, const char* state) {
        return store::reads::ResourceRow{resource_id(1), project_id(1), kind,
                                         state,          noon,          std::nullopt};
    };
    // The view is dereferenced unchecked, so this helper may be called only with a kind word that
    // parses.
    auto signs = [&](const char* kind) {
        std::vector<std::pair<std::string, std::optional<std::string>>> out;
        const auto view = views::resource(row(kind, "found"), evidence);
        for (const auto& e : view->evidence) {
            out.emplace_back(api_name(e.sign), e.path);
        }
        return out;
    };
    using Shown = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Rows of one sign stay together because the read sorts by sign word. A deployment has no
    // file, so its path is null.
    EXPECT_EQ(signs("vercel"), (Shown{{"VERCEL_DEPLOYMENT", std::nullopt},
                                      {"VERCEL_JSON", "a/vercel.json"},
                                      {"VERCEL_JSON", "vercel.json"}}));
    // Project 2 has a Dockerfile too, and it must not show up here. The unknown word "tea_leaves"
    // is passed over without making the view fail.
    EXPECT_EQ(signs("server"),
              (Shown{{"COMPOSE_FILE", "deploy/compose.yaml"}, {"DOCKERFILE", "Dockerfile"}}));
    EXPECT_EQ(signs("cloudflare"), (Shown{{"WRANGLER_CONFIG", "wrangler.toml"}}));
    EXPECT_EQ(signs("desktop_application"), (Shown{{"SHELL_CONF", std::nullopt}}));

    const auto found = views::resource(row("server", "found"), evidence);
    EXPECT_EQ(found->state, ResourceState::Found);
    EXPECT_FALSE(found->confirmed_at);
    EXPECT_EQ(found->id, "01900000-0000-7000-8000-000000000301");
    auto confirmed_row = row("server", "confirmed");
    confirmed_row.confirmed_at = noon + hours(1);
    // With no evidence at all a confirmed resource still has a view, just with an empty list.
    const auto confirmed = views::resource(confirmed_row, {});
    EXPECT_EQ(confirmed->state, ResourceState::Confirmed);
    EXPECT_EQ(confirmed->confirmed_at, noon + hours(1));
    EXPECT_TRUE(confirmed->evidence.empty());
    // A kind or state that is not an exact stored word gives no view at all, so an unknown value
    // does not reach the API under a guessed name.
    for (auto [kind, state] : {std::pair{"Server", "found"}, std::pair{"server", "Found"},
                               std::pair{"ship", "found"}, std::pair{"server", "gone"}}) {
        EXPECT_FALSE(views::resource(row(kind, state), evidence)) << kind << " " << state;
    }
}

// Repositories and resources arrive as flat lists for the whole page and are shared out by project
// ID. Rows of project 9, which is not on the page, must fall away without affecting the others.
TEST(ProjectViews, FollowTheRowsAndTheirRelatedLists) {
    std::vector<store::reads::ProjectRow> rows = {
        {project_id(1), "hello", "Hello", "hello", std::int64_t{7}},
        {project_id(2), "empty", "Empty", "empty", std::nullopt},
        {project_id(3), "late", "Late", "late", std::int64_t{-9223372036854775807}},
    };
    // Project 1 gets three repositories: one listed at noon, one an hour later and one never
    // listed. The repository of project 9 has the latest time, so it would show in synced_at if
    // the lists were mixed up.
    views::Related related;
    related.web_origin = "https://github.test";
    auto first = repository_row(1, 1, "acme/first");
    first.left_out = true;
    first.gone = true;
    first.listed_at = noon;
    auto second = repository_row(2, 1, "acme/second");
    second.listed_at = noon + hours(1);
    auto third = repository_row(3, 1, "acme/third");
    auto other = repository_row(4, 9, "acme/other");
    other.listed_at = noon + hours(5);
    auto late = repository_row(5, 3, "acme/late");
    related.repositories = {first, second, third, other, late};
    // "Vercel" is not a stored word, so resource 2 is dropped without failing its project. Project
    // 1 keeps resources 1 and 3.
    related.resources = {
        {resource_id(1), project_id(1), "vercel", "found", noon, std::nullopt},
        {resource_id(2), project_id(1), "Vercel", "found", noon, std::nullopt},
        {resource_id(3), project_id(1), "server", "confirmed", noon + hours(2), noon + hours(3)},
        {resource_id(4), project_id(9), "server", "found", noon, std::nullopt},
    };
    const auto shown = views::projects(rows, std::move(related));
    ASSERT_EQ(shown.size(), 3u);

    const auto& [after, hello] = shown[0];
    EXPECT_EQ(after, (page::After{std::int64_t{7}, "hello", project_id(1)}));
    EXPECT_EQ(hello.id, "01900000-0000-7000-8000-000000000101");
    EXPECT_EQ(hello.slug, "hello");
    EXPECT_EQ(hello.name, "Hello");
    // The subject key is the full name of the first repository, even one that is left out and
    // gone. A project without repositories uses its own name instead, as "Empty" does below.
    EXPECT_EQ(hello.subject_key, "acme/first");
    // The latest listing time among the project's repositories wins: noon plus one hour. The
    // repository without a time is ignored, and if none has one, synced_at stays empty.
    EXPECT_EQ(hello.synced_at, noon + hours(1));
    ASSERT_EQ(hello.repositories.size(), 3u);
    EXPECT_EQ(hello.repositories[0].full_name, "acme/first");
    EXPECT_EQ(hello.repositories[2].full_name, "acme/third");
    ASSERT_EQ(hello.resources.size(), 2u);
    EXPECT_EQ(hello.resources[0].id, "01900000-0000-7000-8000-000000000301");
    EXPECT_EQ(hello.resources[1].kind, ResourceKind::Server);

    const auto& empty = shown[1].second;
    // A project without a rank keeps it empty in its position, so its cursor has no fourth part.
    EXPECT_EQ(shown[1].first, (page::After{std::nullopt, "empty", project_id(2)}));
    EXPECT_EQ(empty.subject_key, "Empty");
    EXPECT_TRUE(empty.repositories.empty());
    EXPECT_TRUE(empty.resources.empty());
    EXPECT_FALSE(empty.synced_at);
    EXPECT_EQ(shown[2].second.subject_key, "acme/late");
    EXPECT_FALSE(shown[2].second.synced_at);

    // The position beside each view becomes the cursor of its edge, and the last one also becomes
    // the end cursor, from which the next page starts.
    const auto page = views::connection(shown, true, {"C", "Rust"});
    ASSERT_EQ(page.edges.size(), 3u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(page.edges[i].cursor, page::encode_cursor(shown[i].first));
    }
    EXPECT_EQ(page.page.end_cursor, page.edges.back().cursor);
    EXPECT_TRUE(page.page.has_next_page);
    EXPECT_EQ(page.languages, (std::vector<std::string>{"C", "Rust"}));
    // An empty page has no last edge to take a cursor from, so the end cursor is null and not an
    // empty text.
    const auto none = views::connection({}, false, {"C"});
    EXPECT_TRUE(none.edges.empty());
    EXPECT_FALSE(none.page.end_cursor);
    EXPECT_FALSE(none.page.has_next_page);
    EXPECT_TRUE(views::projects({}, views::Related{}).empty());
}

// The entry's target is the project even when a repository or a resource was changed. The ID of
// the changed thing goes into the change object, so one project's trail holds them together.
TEST(ProjectsTrail, RecordsEachChangeAgainstTheProject) {
    using fleet::events::AuditAction;
    // The flag picks both the action and the sentence: true gives Deactivate and "left out", false
    // gives Activate and "restored".
    const struct {
        fleet::events::TrailEntry entry;
        AuditAction action;
        const char* message;
        const char* change;
    } cases[] = {
        {graphql::trail::left_out(project_id(1), "hello-world", repository_id(2), true),
         AuditAction::Deactivate, "A repository was left out of project hello-world.",
         R"({"leftOut":true,"repository":"01900000-0000-7000-8000-000000000202"})"},
        {graphql::trail::left_out(project_id(1), "hello-world", repository_id(2), false),
         AuditAction::Activate, "A repository was restored to project hello-world.",
         R"({"leftOut":false,"repository":"01900000-0000-7000-8000-000000000202"})"},
        {graphql::trail::confirmed(project_id(1), "hello-world", resource_id(3),
                                   ResourceKind::DesktopApplication),
         AuditAction::Accept, "A resource of project hello-world was confirmed.",
         R"({"kind":"desktop_application","resource":"01900000-0000-7000-8000-000000000303","state":"confirmed"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.message, c.message);
        EXPECT_EQ(c.entry.action, c.action);
        // The serialized text is compared, so the order of the keys counts as well as their
        // values.
        EXPECT_EQ(boost::json::serialize(c.entry.change), c.change);
        EXPECT_EQ(c.entry.target.kind, fleet::events::AuditTarget::Kind::Project);
        EXPECT_EQ(c.entry.target.id(), "01900000-0000-7000-8000-000000000101");
        EXPECT_EQ(c.entry.severity, fleet::events::Severity::Info);
        EXPECT_EQ(c.entry.source, fleet::events::Source::Hub);
        EXPECT_FALSE(c.entry.device);
    }
}

}  // namespace
}  // namespace hub::work::projects
