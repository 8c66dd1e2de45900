#include "run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"

namespace hub {
namespace {

using M = Command::Mode;
using Words = std::vector<std::string>;

TEST(Run, ClassifiesTheCommandWords) {
    struct Case {
        Words words;
        std::optional<Command> command;
    };
    const Case cases[] = {
        {{}, Command{M::Serve}},
        {{"migrate"}, Command{M::Migrate}},
        {{"health"}, Command{M::Health}},
        {{"operator", "show"}, Command{M::OperatorShow}},
        {{"operator", "set", "alice"}, Command{M::OperatorSet, "alice"}},
        {{"operator", "create", "alice"}, Command{M::OperatorCreate, "alice"}},
        {{"operator", "totp", "alice"}, Command{M::OperatorTotp, "alice"}},
        {{"operator", "totp", "alice", "--new"}, Command{M::OperatorTotpNew, "alice"}},
        {{"operator", "totp", "alice", "--disable"}, Command{M::OperatorTotpDisable, "alice"}},
        {{"migrate", "extra"}, std::nullopt},
        {{"health", "now"}, std::nullopt},
        {{"operator", "show", "alice"}, std::nullopt},
        {{"operator", "set"}, std::nullopt},
        {{"operator"}, std::nullopt},
        {{"operator", "totp", "--new"}, std::nullopt},
        {{"operator", "totp", "--disable"}, std::nullopt},
        {{"operator", "totp", "--new", "--new"}, std::nullopt},
        {{"operator", "totp", "alice", "--old"}, std::nullopt},
        {{"operator", "set", "alice", "--new"}, std::nullopt},
        {{"operator", "totp", "alice", "--new", "x"}, std::nullopt},
        {{"Migrate"}, std::nullopt},
        {{"Operator", "show"}, std::nullopt},
        {{"serve"}, std::nullopt},
        {{""}, std::nullopt},
        {{"operator", "set", "al\xffice"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& w : c.words) {
            shown += "[" + w + "]";
        }
        EXPECT_EQ(classify(c.words), c.command) << shown;
    }
}

const std::string usage_line =
    "pelko-hub: usage: pelko-hub [migrate | operator set <username> | operator create "
    "<username> | operator show | operator totp <username> [--disable | --new] | health]\n";

test_support::Finished hub(const Words& args, const Words& env) {
    return test_support::run_program(test_support::hub_binary, args, env);
}

struct UrlFile {
    std::string path;
    explicit UrlFile(const std::string& url)
        : path(::testing::TempDir() + "pelko-url-" + std::to_string(::getpid()) + "-" +
               std::to_string(counter++)) {
        std::ofstream(path) << "  \t" << url << "\n";
    }
    ~UrlFile() { std::remove(path.c_str()); }
    static inline int counter = 0;
};

// What the program prints and returns when a mode ends before it touches
// anything outside.
TEST(Run, EndsWithOneErrorLineAndStatusOne) {
    const UrlFile garbage("no url here");
    struct Case {
        const char* name;
        Words args;
        Words env;
        std::string err;
    };
    const Case cases[] = {
        {"extra word after migrate", {"migrate", "extra"}, {}, usage_line},
        {"lower-case words only", {"MIGRATE"}, {}, usage_line},
        {"bad environment wins over the words",
         {"operator", "totp", "alice", "--new"},
         {"PELKO_LISTEN=localhost:8443"},
         "pelko-hub: invalid configuration\n"},
        {"bad environment wins over a usage error",
         {"migrate", "extra"},
         {"PELKO_LOG="},
         "pelko-hub: invalid configuration\n"},
        {"configuration detail is never shown",
         {"migrate"},
         {"PELKO_PUBLIC_ORIGIN=https://admin:secret@hub.example.com"},
         "pelko-hub: invalid configuration\n"},
        {"missing URL file",
         {"migrate"},
         {"PELKO_DATABASE_URL_FILE=/nonexistent/database_url"},
         "pelko-hub: the database URL file cannot be read (not found)\n"},
        {"unparsable URL",
         {"migrate"},
         {"PELKO_DATABASE_URL_FILE=" + garbage.path},
         "pelko-hub: the database is unavailable\n"},
        {"bad log filter",
         {},
         {"PELKO_LOG=[[[", "PELKO_LISTEN=127.0.0.1:0"},
         "pelko-hub: invalid log setup\n"},
        {"plain HTTP off loopback",
         {},
         {"PELKO_LISTEN=10.1.2.3:8443"},
         "pelko-hub: PELKO_TLS_CERT_FILE and PELKO_TLS_KEY_FILE must be set to listen on "
         "10.1.2.3; plain HTTP is only for loopback\n"},
        {"unspecified listen address",
         {},
         {"PELKO_LISTEN=0.0.0.0:8443"},
         "pelko-hub: PELKO_LISTEN=0.0.0.0 is the unspecified address; give the VPN or private "
         "address to listen on\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = hub(c.args, c.env);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.out, "");
    }
}

TEST(Run, MigrateTwiceIsANoOpAndAnEditedMigrationIsRefused) {
    pelko::testing::TestDatabase db;
    UrlFile owner(db.owner_url());
    const Words env{"PELKO_DATABASE_URL_FILE=" + owner.path};
    for (int i = 0; i < 2; ++i) {
        auto got = hub({"migrate"}, env);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, "");
    }
    const auto count = [&] {
        return db.query_text(pelko::testing::Login::Owner,
                             "select count(*) from public.pelko_migrations");
    };
    const std::string applied = count();
    db.run_sql(pelko::testing::Login::Owner,
               "update public.pelko_migrations set checksum = sha384('edited') where version = 1");
    auto edited = hub({"migrate"}, env);
    EXPECT_EQ(edited.status, 1);
    EXPECT_EQ(edited.err, "pelko-hub: the database migrations failed\n");
    EXPECT_EQ(edited.out, "");
    EXPECT_EQ(count(), applied);
    EXPECT_EQ(db.query_text(pelko::testing::Login::Owner,
                            "select checksum = sha384('edited') from public.pelko_migrations "
                            "where version = 1"),
              "t");
}

}  // namespace
}  // namespace hub
