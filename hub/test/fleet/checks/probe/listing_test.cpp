// The container and unit readers on listings as docker and systemctl print
// them: which line decides, and the result each state gives.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fleet/checks/probe/docker.hpp"
#include "fleet/checks/probe/systemd.hpp"

namespace {

namespace probe = hub::fleet::checks::probe;
using probe::listing::Listing;
using probe::outcome::ProbeResult;
using probe::outcome::ResultKind;

// Holds the part of a result that differs between rows. The optional fields of a result are not
// listed, because check() wants them empty in each case.
struct Expect {
    bool ok;
    ResultKind kind;
    std::optional<std::string> message;
};

// A pass has no message at all, which the comparison in check() tells apart from an empty text.
constexpr Expect up{true, ResultKind::Plain, std::nullopt};

// Covers the Plain failures. The row for a container that is still starting spells out its own
// Expect, since it passes and yet carries a message.
Expect failed(std::string message) {
    return {false, ResultKind::Plain, std::move(message)};
}

// The case name goes into each assertion because the rows share these lines, and without it a
// failure would not say which row broke. EXPECT is used rather than ASSERT, so one wrong field
// does not hide the others.
void check(const ProbeResult& r, const Expect& e, const std::string& name) {
    EXPECT_EQ(r.ok, e.ok) << name;
    EXPECT_EQ(r.kind, e.kind) << name;
    EXPECT_EQ(r.message, e.message) << name;
    // Reading a listing measures no time and learns no address or expiry date, so these stay empty
    // on a pass as well as on a failure.
    EXPECT_FALSE(r.response_time || r.address || r.cert_not_after || r.domain_not_after) << name;
}

// Gives one JSON object and its newline, so that results can be joined into a longer listing. The
// arguments are pasted in without escaping and must hold no quotes or backslashes. The Command
// field holds escaped quotes on purpose, so a reader that merely splits at quotes would go wrong.
std::string docker_line(std::string_view names, std::string_view state, std::string_view status) {
    return "{\"Command\":\"\\\"nginx\\\"\",\"Names\":\"" + std::string(names) + "\",\"State\":\"" +
           std::string(state) + "\",\"Status\":\"" + std::string(status) + "\"}\n";
}

// The rows fix both the matching and the order of the checks: a bad exit status or a cut listing
// fails even though the line for web is present and running. Names match whole and with case,
// between the commas of the Names field.
TEST(ContainerReader, JudgesTheLineThatNamesTheContainer) {
    const std::string web = docker_line("web", "running", "Up 2 hours");
    // Blanks of 4 MiB that follow the matching line in the cut row. The line for web is complete
    // there, so the failure has to come from the cut and not from a missing match.
    const std::string big(4 * 1024 * 1024, ' ');
    struct Case {
        const char* name;
        std::string output;
        std::string container;
        Expect expect;
        // Rows that leave this out stand for a command that ended well. An empty value means that
        // no exit status arrived, which counts as an error just like 1.
        std::optional<std::uint32_t> exit_status = 0;
        bool cut = false;
    };
    // Where two rules compete, a row shows the winner. With both health notes in Status, unhealthy
    // beats starting. A line that is not JSON is passed over when a later line matches, but turns
    // "not found" into "cannot be read" when none does. With two lines for web, running and then
    // exited, the first one gives the pass.
    const Case cases[] = {
        {"running", web, "web", up},
        {"either of two names", docker_line("web,web-alias", "running", "Up"), "web-alias", up},
        {"first of two names", docker_line("web,web-alias", "running", "Up"), "web", up},
        {"a leading slash is kept", web, "/web", failed("the container was not found")},
        {"case matters", web, "Web", failed("the container was not found")},
        {"a part of a name is no name", web, "we", failed("the container was not found")},
        {"healthy", docker_line("web", "running", "Up 2 hours (healthy)"), "web", up},
        {"starting",
         docker_line("web", "running", "Up 3 seconds (health: starting)"),
         "web",
         {true, ResultKind::Starting, "the container health check is still starting"}},
        {"unhealthy", docker_line("web", "running", "Up 2 hours (unhealthy)"), "web",
         failed("the container is running but unhealthy")},
        {"both notes", docker_line("web", "running", "(health: starting) (unhealthy)"), "web",
         failed("the container is running but unhealthy")},
        {"dead", docker_line("web", "dead", ""), "web", failed("the container is dead")},
        {"exited", docker_line("web", "exited", "Exited (0)"), "web",
         failed("the container is exited")},
        {"paused", docker_line("web", "paused", ""), "web", failed("the container is paused")},
        {"restarting", docker_line("web", "restarting", ""), "web",
         failed("the container is restarting")},
        {"removing", docker_line("web", "removing", ""), "web",
         failed("the container is being removed")},
        {"created", docker_line("web", "created", ""), "web",
         failed("the container is created but not started")},
        {"another state word", docker_line("web", "Running", ""), "web",
         failed("the container is not running")},
        {"no State", "{\"Names\":\"web\"}\n", "web", failed("the container is not running")},
        {"empty listing", "", "web", failed("the container was not found")},
        {"a line that is not JSON, no match", "not json\n" + docker_line("db", "running", ""),
         "web", failed("the command output cannot be read")},
        {"a line that is not JSON, then a match", "not json\n" + web, "web", up},
        {"Names twice", "{\"Names\":\"web\",\"Names\":\"web\",\"State\":\"running\"}\n", "web",
         failed("the command output cannot be read")},
        {"Names not a text", "{\"Names\":[\"web\"],\"State\":\"running\"}\n", "web",
         failed("the command output cannot be read")},
        {"the first match decides", web + docker_line("web", "exited", ""), "web", up},
        {"CRLF and blank lines", "\r\n  " + docker_line("web", "exited", "") + "\r\n\r\n", "web",
         failed("the container is exited")},
        {"exit status 1", web, "web", failed("the command exited with an error"), 1},
        {"no exit status", web, "web", failed("the command exited with an error"), std::nullopt},
        {"cut output", web + big, "web", failed("the command output was longer than the hub reads"),
         0, true},
        {"not UTF-8", web + "\xFF\n", "web", failed("the command output cannot be read")},
    };
    for (const Case& c : cases) {
        check(probe::docker::read(Listing{c.output, c.exit_status, c.cut}, c.container), c.expect,
              c.name);
    }
}

// One listing serves the whole table, so each row also shows that the lines of other units do not
// disturb the answer.
TEST(UnitReader, JudgesTheLineOfTheUnit) {
    // The lines differ in form on purpose: leading blanks, a bullet or a star as marker, a CR
    // before the newline, a line of two columns, and Unicode spaces between columns. The last
    // literal is split after \xA0 because a hex escape takes in all hex digits that follow, and
    // the "ac" of "active" would become part of it.
    const std::string listing =
        "  cron.service                 loaded    active   running Regular background program "
        "processing daemon\n"
        "\xE2\x97\x8F ghost.service     not-found inactive dead    ghost.service\n"
        "* broken.service               loaded    failed   failed  Broken\n"
        "  backup.timer                 loaded    active   waiting Nightly backup\n"
        "  oneshot.service              loaded    active   exited  Runs once\n"
        "  sshd.socket                  loaded    inactive dead    OpenSSH Server Socket\n"
        "  app.v2.service               loaded    activating start App\n"
        "  idle.service                 loaded    inactive dead    Idle\n"
        "  stopping.service             loaded    deactivating stop-sigterm Stopping\n"
        "  reload.service               loaded    reloading reload Reloading\n"
        "  fix.service                  loaded    maintenance maintenance Fix\n"
        "  odd.service                  loaded    weird    weird   Odd\n"
        "  short.service loaded\r\n"
        "  crlf.service                 loaded    active   running Ends in CR LF\r\n"
        "  wide.service\xE2\x80\x83loaded\xC2\xA0"
        "active running Separated by Unicode spaces\n";
    struct Case {
        const char* name;
        std::string unit;
        Expect expect;
    };
    // A known unit suffix is kept and anything else gets .service: "app.v2" is looked up as
    // app.v2.service and found activating, while "sshd.socket" is found as it stands. The load
    // column goes first, so ghost is not found although its next column says inactive. After that
    // the third column decides and not the fourth, so oneshot passes as active although it has
    // exited.
    const Case cases[] = {
        {"a name without suffix gets .service", "cron", up},
        {"the full name", "cron.service", up},
        {".timer kept", "backup.timer", up},
        {".socket kept", "sshd.socket", failed("the unit is inactive")},
        {"another dotted ending gets .service", "app.v2", failed("the unit is activating")},
        {"active and exited", "oneshot", up},
        {"marker and not-found", "ghost", failed("the unit was not found")},
        {"star marker", "broken", failed("the unit is failed")},
        {"inactive", "idle", failed("the unit is inactive")},
        {"deactivating", "stopping", failed("the unit is deactivating")},
        {"reloading", "reload", failed("the unit is reloading")},
        {"maintenance", "fix", failed("the unit is in maintenance")},
        {"another word", "odd", failed("the unit is not active")},
        {"fewer than three columns", "short", failed("the unit was not found")},
        {"CR LF", "crlf", up},
        {"Unicode white space", "wide", up},
        {"absent", "nginx", failed("the unit was not found")},
        {"case matters", "Cron", failed("the unit was not found")},
    };
    for (const Case& c : cases) {
        check(probe::systemd::read(Listing{listing, 0, false}, c.unit), c.expect, c.name);
    }
    // An empty listing from a command that ended well means an absent unit, not unreadable output.
    check(probe::systemd::read(Listing{"", 0, false}, "cron"), failed("the unit was not found"),
          "empty");
    // The listing holds an active cron, so this call and the next would pass if the reader looked
    // at the lines before the exit status and the cut flag.
    check(probe::systemd::read(Listing{listing, 1, false}, "cron"),
          failed("the command exited with an error"), "exit status 1");
    check(probe::systemd::read(Listing{listing, 0, true}, "cron"),
          failed("the command output was longer than the hub reads"), "cut");
}

}  // namespace
