// The catalogue's pure parts: its words, slugs and project names, the
// resource plan, cursors, page sizes and browse checks, the access decision
// and the error shapes.

#include <gtest/gtest.h>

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

namespace hub::work::projects {
namespace {

TEST(CatalogueWords, ParseOnlyTheExactStoredWord) {
    EXPECT_EQ(parse_kind("desktop_application"), ResourceKind::DesktopApplication);
    EXPECT_EQ(parse_sign("compose_file"), Sign::ComposeFile);
    for (const char* bad :
         {"desktop-application", "DESKTOP_APPLICATION", " server", "server ", "Server", ""}) {
        EXPECT_EQ(parse_kind(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_sign("Dockerfile"), std::nullopt);
    for (int i = 0; i < 6; ++i) {
        const auto s = static_cast<Sign>(i);
        EXPECT_EQ(parse_sign(word(s)), s);
    }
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

TEST(ProjectSlugs, FollowTheCharacterRulesAndLimits) {
    const std::string seventy(70, 'a');
    const std::string sixty_three(63, 'b');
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
    EXPECT_EQ(slug::stem("acme/!!!"), "project");
    EXPECT_EQ(slug::stem("no-slash"), "no-slash");
    EXPECT_EQ(import::project_name("a/b/c"), "b/c");
    EXPECT_EQ(import::project_name("plain"), "plain");
    EXPECT_EQ(import::project_name("o/Name With Space"), "Name With Space");
}

TEST(ProjectSlugs, AddTheOwnerThenNumbersWhenTaken) {
    using V = std::vector<std::string>;
    EXPECT_EQ(slug::for_repository("acme/Hello-World", {}), "hello-world");
    EXPECT_EQ(slug::for_repository("acme/Hello-World", V{"hello-world-acme"}), "hello-world");
    EXPECT_EQ(slug::for_repository("beta/hello_world", V{"hello-world"}), "hello-world-beta");
    EXPECT_EQ(slug::for_repository("beta/hello", V{"hello", "hello-beta"}), "hello-beta-2");
    EXPECT_EQ(slug::for_repository("beta/hello", V{"hello", "hello-beta", "hello-beta-2"}),
              "hello-beta-3");
    EXPECT_EQ(slug::for_repository("日本/x", V{"x"}), "x-2");
    EXPECT_EQ(slug::for_repository("acme/日本", V{"project"}), "project-acme");
    EXPECT_EQ(slug::for_repository(std::string(50, 'o') + "/x", V{"x"}),
              "x-" + std::string(40, 'o'));
}

TEST(Proposals, PlanAddsMissingKindsAndDropsUnsupportedFoundOnes) {
    const auto a = ResourceId::make();
    const auto b = ResourceId::make();
    using P = proposals::Plan;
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
    for (const auto& c : cases) {
        EXPECT_EQ(proposals::reconcile(c.signs, c.held), c.plan) << c.what;
    }
}

TEST(ImportStep, FollowsTheStoredRow) {
    Canonical listed{
        "o/r", "https://github.test/o/r", "main", std::nullopt, std::nullopt, false, false, false};
    Known k;
    k.canonical = listed;
    k.account_id = SourceAccountId::make();
    using S = import::ImportStep;
    EXPECT_EQ(import::step(std::nullopt, listed), S::Import);
    EXPECT_EQ(import::step(k, listed), S::Unchanged);
    auto detached = k;
    detached.account_id.reset();
    EXPECT_EQ(import::step(detached, listed), S::Refresh);
    auto gone = k;
    gone.gone = true;
    EXPECT_EQ(import::step(gone, listed), S::Refresh);
    auto renamed = listed;
    renamed.full_name = "o/s";
    EXPECT_EQ(import::step(k, renamed), S::Refresh);
    auto left_out = k;
    left_out.left_out = true;
    EXPECT_EQ(import::step(left_out, renamed), S::Unchanged);
    left_out.gone = true;
    EXPECT_EQ(import::step(left_out, renamed), S::Returned);
}

TEST(ProjectCursors, RoundTripAnyNameAndRefuseMalformedText) {
    const auto id = ProjectId::parse("0190a5b4-7c00-7000-8000-000000000001").value();
    for (const std::string name : {"alpha", "a.b.c", "with space", "ünï.日本", "", "p1."}) {
        for (auto rank : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-5},
                          std::optional<std::int64_t>{page::missing_rank},
                          std::optional<std::int64_t>{9223372036854775807}}) {
            const page::After after{rank, name, id};
            EXPECT_EQ(page::decode_cursor(page::encode_cursor(after)), after) << name;
        }
    }
    const std::string ids = "0190a5b4-7c00-7000-8000-000000000001";
    EXPECT_EQ(page::encode_cursor({std::nullopt, "alpha", id}), "p1.616c706861." + ids);
    EXPECT_EQ(page::decode_cursor("p1.616C706861." + ids)->sort_name, "alpha");
    EXPECT_EQ(page::decode_cursor("p1.61." + ids + ".+5")->rank, 5);
    EXPECT_EQ(page::decode_cursor("p1.61." + ids + ".-5")->rank, -5);
    EXPECT_EQ(page::decode_cursor("p1.." + ids)->sort_name, "");
    EXPECT_EQ(page::decode_cursor("p1.61.0190a5b47c0070008000000000000001")->id, id);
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
        ASSERT_FALSE(decoded.has_value()) << bad;
        EXPECT_EQ(decoded.error(),
                  (page::Refusal{"That page cursor is not valid. Start again from the first page.",
                                 "after"}));
    }
}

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
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), *c.refused);
        } else {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        }
    }
}

TEST(RepositoryAccessDecision, TakesTheFirstRuleThatMatches) {
    using A = forge::reach::RepositoryAccess;
    using S = forge::reach::Standing;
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
    const std::pair<A, std::size_t> lengths[] = {{A::Ready, 27},          {A::NotConnected, 61},
                                                 {A::NeedsReconnect, 65}, {A::Paused, 56},
                                                 {A::LeftOut, 51},        {A::Gone, 54}};
    for (const auto& [access, length] : lengths) {
        EXPECT_EQ(forge::reach::sentence(access).size(), length) << forge::reach::api_name(access);
    }
}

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
        EXPECT_EQ(e.extensions.size(), 1u);
    }
    const auto internal = cases[4].error.into_graphql();
    ASSERT_NE(api_errors::fault_of(internal), nullptr);
    const auto chain = api_errors::chain(*api_errors::fault_of(internal));
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "the next sync could not be requested");
    EXPECT_EQ(chain[1], "database error");
    EXPECT_EQ(debug(cases[0].error), "NoRepository");
}

}  // namespace
}  // namespace hub::work::projects
