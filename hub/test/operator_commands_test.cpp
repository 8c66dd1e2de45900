// The operator commands as the operator runs them: the built pelko-hub, fed
// by a pipe or a pseudo-terminal, against a migrated throwaway database.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/migrated_database.hpp"
#include "support/program.hpp"

namespace hub {
namespace {

using test_support::Login;
using Words = std::vector<std::string>;

// The process id keeps test processes that run side by side off each other's files. The temporary
// stream is closed at the end of its statement, so the content is on disk before the path is
// returned.
std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path =
        ::testing::TempDir() + "pelko-operator-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path) << content;
    return path;
}

// Single quotes for sh; the test's own values hold none.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Gives every test a freshly migrated database and two files, one with the runtime URL and one
// with the key. The hub is told the paths of these files through its environment, not their
// contents.
class OperatorCommands : public ::testing::Test {
  protected:
    OperatorCommands()
        : url_file(temp_file("url", db.runtime_url() + "\n")),
          // Base64 of 32 bytes of 0x2a.
          key_file(temp_file("key", "KioqKioqKioqKioqKioqKioqKioqKioqKioqKioqKio=\n")) {}

    // PATH is there for the shell lines, which look up oathtool and script by name.
    Words env() const {
        return {"PELKO_DATABASE_URL_FILE=" + url_file, "PELKO_KEY_FILE=" + key_file,
                "PATH=/usr/bin:/bin"};
    }

    test_support::Finished hub(const Words& args) const {
        return test_support::run_program(test_support::hub_binary, args, env());
    }

    // Runs a shell line with the hub at $HUB.
    test_support::Finished shell(const std::string& line) const {
        // Passing the program's path as a variable lets the lines write "$HUB" and spares them
        // from quoting the path.
        Words e = env();
        e.push_back(std::string("HUB=") + test_support::hub_binary);
        return test_support::run_program("/bin/sh", {"-c", line}, e);
    }

    // Reads as the owner, so that a check doesn't depend on what the runtime role may see.
    std::string sql(const std::string& query) const { return db.query_text(Login::Owner, query); }

    // Must stay ahead of url_file: members are initialised in declaration order, and url_file's
    // content comes from db.runtime_url().
    test_support::MigratedDatabase db;
    std::string url_file;
    std::string key_file;
};

// 32 base32 characters of 5 bits each make a 160-bit secret. The 31-character case below cuts one
// off.
constexpr const char* secret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
constexpr const char* password = "a long enough password";

TEST_F(OperatorCommands, CreatesTheOperatorFromAPipeWithAProvenCode) {
    // With no operator yet, the command still succeeds and prints JSON null.
    auto empty = hub({"operator", "show"});
    EXPECT_EQ(empty.out, "null\n") << empty.err;

    // The three lines are the password, the secret and a current code. The shell runs oathtool
    // while it builds printf's arguments, so the code is fresh when the hub checks it against the
    // real clock.
    auto created =
        shell(std::string("printf '%s\\n%s\\n%s\\n' ") + quoted(password) + " " + secret +
              " \"$(oathtool --totp -b " + secret + ")\" | \"$HUB\" operator create alice");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "Operator alice is set, with TOTP.\n");

    auto shown = hub({"operator", "show"});
    EXPECT_EQ(shown.out, "{\"name\":\"alice\",\"totp\":true}\n") << shown.err;
    // A non-null totp_last_step shows that the step of the proven code was recorded. The LIKE
    // pattern pins the hash to argon2id with 19456 KiB of memory, two passes and one lane.
    EXPECT_EQ(sql("select (totp_last_step is not null)::text || ',' || (password_hash like "
                  "'$argon2id$v=19$m=19456,t=2,p=1$%')::text from access.operators"),
              "true,true");
    EXPECT_EQ(sql("select action || ' ' || operator_name || ' ' || host(client_addr) || ' ' || "
                  "(change->>'reason') || ' ' || (change->>'totp') from events.audit_log"),
              "create Pelko 127.0.0.1 operator create true");
}

TEST_F(OperatorCommands, CreateAuditsTheBuildersThatWentWithTheTokens) {
    // Kept as text because it runs twice: the shell evaluates the oathtool call anew each time and
    // so gets a current code.
    const std::string create = std::string("printf '%s\\n%s\\n%s\\n' ") + quoted(password) + " " +
                               secret + " \"$(oathtool --totp -b " + secret +
                               ")\" | \"$HUB\" operator create alice";
    auto first = shell(create);
    ASSERT_EQ(first.status, 0) << first.err;
    // Both inserts select from the table filled before them. One operator gives one token, and
    // that token gives one builder, which is tied to it by token_id.
    db.run_sql(Login::Owner,
               "insert into access.api_tokens (id, operator_id, token_hash, scope, kind, "
               "expires_at, created_at) select gen_random_uuid(), id, "
               "sha256('builder'::bytea), 'builder', 'builder', now() + interval '1 day', now() "
               "from access.operators; insert into builds.builders (id, name, os, arch, "
               "client_addr, token_id, enrolled_at) select gen_random_uuid(), 'mini', 'macos', "
               "'aarch64', '100.64.0.9', id, now() from access.api_tokens");

    // Creating the operator again replaces its account and deletes its tokens.
    auto again = shell(create);
    ASSERT_EQ(again.status, 0) << again.err;
    // The builder row went along with its token, though the command never named it.
    EXPECT_EQ(sql("select count(*) from builds.builders"), "0");
    // The filter is needed because creating the operator writes audit rows of its own.
    EXPECT_EQ(sql("select operator_name || ' ' || host(client_addr) || ' ' || (change->>'name') "
                  "|| ' ' || (change->>'reason') from events.audit_log where target_type = "
                  "'builder'"),
              "Pelko 127.0.0.1 mini credentials changed");
}

TEST_F(OperatorCommands, RefusesBadInputBeforeSavingAnything) {
    struct Case {
        const char* name;
        std::string lines;
        std::string err;
    };
    // A well-formed secret that is not the one piped in, so its code has the right shape and the
    // wrong value.
    const std::string other = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    // The doubled backslash reaches the shell as \n, which printf turns into a line break. Each
    // case is wrong in one way that matters: "short" has 5 characters, substr(1) leaves 31 of 32,
    // and the last code belongs to the other secret.
    const Case cases[] = {
        {"short password",
         std::string("short\\n") + secret + "\\n$(oathtool --totp -b " + secret + ")",
         "pelko-hub: Use a password of at least 12 characters and at most 1024 bytes.\n"},
        {"31-character secret",
         std::string(password) + "\\n" + std::string(secret).substr(1) + "\\n000000",
         "pelko-hub: The TOTP secret must be the 32 base32 characters that --new printed.\n"},
        {"code of another secret",
         std::string(password) + "\\n" + secret + "\\n$(oathtool --totp -b " + other + ")",
         "pelko-hub: The code does not match the secret now. Nothing was saved.\n"},
    };
    for (const auto& c : cases) {
        // Double quotes, unlike the single ones of quoted(), let the shell run $(oathtool ...)
        // inside the text. The lines are printf's format itself, so they must hold no percent
        // sign.
        auto got = shell("printf \"" + c.lines + "\\n\" | \"$HUB\" operator create alice");
        EXPECT_EQ(got.status, 1) << c.name;
        EXPECT_EQ(got.err, c.err) << c.name;
    }
    EXPECT_EQ(sql("select count(*) from access.operators"), "0");
}

TEST_F(OperatorCommands, CreateRefusesATerminal) {
    // script runs the hub on a pseudo-terminal, so what the hub prints as an error arrives in
    // script's standard output. The terminal also changes line endings, hence a search and not an
    // exact comparison.
    auto got = shell("script -qec '\"$HUB\" operator create alice' /dev/null < /dev/null");
    EXPECT_NE(got.out.find("pelko-hub: operator create reads the password, the TOTP secret and the "
                           "code from a pipe: pipe the three lines in; a terminal would show them"),
              std::string::npos)
        << got.out << got.err;
    EXPECT_EQ(sql("select count(*) from access.operators"), "0");
}

TEST_F(OperatorCommands, NewTotpPrintsTheSecretAndUriAsOneLine) {
    // No operator exists in this test, so --new works without an account.
    auto got = hub({"operator", "totp", "alice", "--new"});
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string prefix = "{\"secret\":\"";
    ASSERT_TRUE(got.out.starts_with(prefix)) << got.out;
    // The whole line is rebuilt from these 32 characters, so the secret in the URI must equal the
    // one in the first field.
    const std::string made = got.out.substr(prefix.size(), 32);
    EXPECT_EQ(got.out, prefix + made + "\",\"uri\":\"otpauth://totp/Pelko:alice?secret=" + made +
                           "&issuer=Pelko&algorithm=SHA1&digits=6&period=30\"}\n");
    EXPECT_EQ(made.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);

    auto bad = hub({"operator", "totp", "al ice", "--new"});
    EXPECT_EQ(bad.err, "pelko-hub: Use 1 to 64 letters, digits, dots, dashes or underscores.\n");
}

TEST_F(OperatorCommands, SetRenamesTheOneRowAndTotpCommandsFollowIt) {
    // Unlike create, set reads a single line, the password, and leaves TOTP alone.
    auto set = shell(std::string("echo ") + quoted(password) + " | \"$HUB\" operator set alice");
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "Operator alice is set.\n");
    const std::string id = sql("select id from access.operators");
    auto again = shell(std::string("echo ") + quoted(password) + " | \"$HUB\" operator set bob");
    EXPECT_EQ(again.out, "Operator bob is set.\n") << again.err;
    // The same id under a new name shows that the row was renamed, not replaced.
    EXPECT_EQ(sql("select id || ' ' || username from access.operators"), id + " bob");

    // hub() provides no terminal, so the enrolment is refused here and goes through below under
    // script.
    auto enrol = hub({"operator", "totp", "bob"});
    EXPECT_EQ(
        enrol.err,
        "pelko-hub: run operator totp on a terminal: the enrolment URI is shown only there\n");
    auto on_tty = shell("script -qec '\"$HUB\" operator totp bob' /dev/null < /dev/null");
    EXPECT_NE(
        on_tty.out.find("Add this to an authenticator app, then sign in again with its code:"),
        std::string::npos)
        << on_tty.out;
    EXPECT_EQ(hub({"operator", "show"}).out, "{\"name\":\"bob\",\"totp\":true}\n");

    // alice was renamed to bob above, so the old name no longer finds anyone.
    auto stranger = hub({"operator", "totp", "alice", "--disable"});
    EXPECT_EQ(stranger.err, "pelko-hub: No operator has this username.\n");
    auto off = hub({"operator", "totp", "bob", "--disable"});
    EXPECT_EQ(off.out, "TOTP is off for operator bob.\n") << off.err;
    // Switching TOTP off clears the last used step together with the secret.
    EXPECT_EQ(sql("select (totp_secret_enc is null and totp_last_step is null)::text from "
                  "access.operators"),
              "true");
    EXPECT_EQ(sql("select action || ' ' || (change->>'reason') from events.audit_log"),
              "update operator totp --disable");
}

}  // namespace
}  // namespace hub
