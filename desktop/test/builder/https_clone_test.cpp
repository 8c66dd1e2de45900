// The checkout over HTTPS: the GitHub stand-in on a network-namespace host
// serves a bare repository over git's dumb HTTP (no token), and git trusts
// the test's authority through a bundle bind-mounted over the system's in a
// mount namespace of this test's own.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/printing.hpp"
#include "builder/workshop.hpp"
#include "runtime/runtime.hpp"
#include "testing/listening.hpp"
#include "testing/netns.hpp"

namespace {

using pelko_desktop::test_printing::failure_of;

using namespace pelko_desktop::builder;
namespace fs = std::filesystem;

// Checks a workshop's checkout against a local HTTPS server twice, first under a scenario that
// makes the transfer fail and then under one that lets it through, both into the same build
// folder. The steps build on each other: certificates and the bare repository come first, then the
// scenario file, the server, the mount namespace with the replaced authority bundle, and only then
// the checkouts. Shell commands go through run, which records a non-zero exit as a test failure
// and returns the output.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string run(const std::string& command) {
    auto r = pelko::testing::run_command(command);
    EXPECT_EQ(r.status, 0) << command << ": " << r.output;
    // Without its final line feed the output of rev-parse can be compared as a bare commit and
    // passed on as one.
    while (!r.output.empty() && r.output.back() == '\n') {
        r.output.pop_back();
    }
    return r.output;
}

TEST(BuilderHttps, ChecksOutFromTheStandInAndFailsWhenItFailsMidway) {
    PELKO_SKIP_UNLESS_ROOT();
    char pattern[] = "/tmp/pelko-https-clone-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    ::chmod(dir.c_str(), 0700);
    pelko::testing::NetnsHost host;

    // The authority, the stand-in's certificate and the repository.
    const auto stand_in = dir / "stand-in";
    fs::create_directories(stand_in);
    // The clone address below names the host by its IP, and a client checks an IP against the
    // certificate's IP entries, so the san file has to list host.address() beside the DNS name.
    run("cd " + dir.string() +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=ca -keyout ca.key -out "
        "ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=github.test -keyout " +
        (stand_in / "key.pem").string() +
        " -out server.csr 2>/dev/null && printf "
        "'subjectAltName=DNS:github.test,IP:" +
        host.address() +
        "' > san && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-days 2 -extfile san -out " +
        (stand_in / "cert.pem").string() + " 2>/dev/null");
    // env -i drops the caller's variables and HOME points at the fresh folder, so no personal git
    // configuration takes part; the identity a commit needs therefore comes in through -c.
    const std::string git = "env -i PATH=/usr/bin:/bin HOME=" + dir.string() +
                            " GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@t ";
    // Dumb HTTP only serves files, so update-server-info has to write info/refs and the pack list
    // that a client reads in place of talking to git.
    run("mkdir -p " + (dir / "work").string() + " && cd " + (dir / "work").string() + " && " + git +
        "init -q -b main && echo '{}' > package.json && " + git + "add -A && " + git +
        "commit -q -m one && " + git + "clone -q --bare . " + (dir / "pelko.git").string() +
        " && " + git + "-C " + (dir / "pelko.git").string() + " update-server-info");
    const auto commit = run(git + "-C " + (dir / "pelko.git").string() + " rev-parse main");
    auto scenario = [&](const std::string& extra) {
        // The temporary stream closes at the end of this statement, before the rename, so a reader
        // finds either the old scenario or the whole new one. A non-empty extra brings its own
        // leading comma.
        std::ofstream(stand_in / "scenario.json.new")
            << R"({"git":{"pelko/pelko":")" << (dir / "pelko.git").string() << "\"}" << extra
            << "}";
        fs::rename(stand_in / "scenario.json.new", stand_in / "scenario.json");
    };
    scenario(R"(,"git_fail_after":1)");
    host.spawn("exec node " + std::string(PELKO_SOURCE_DIR) +
               "/libs/testing/scripts/github_stand_in.mjs " + stand_in.string() + " 443 >" +
               (dir / "stand-in.out").string() + " 2>&1");
    // If the server were not up yet, the first checkout would fail for that reason and its
    // StepFailed expectation would pass without testing the transfer.
    ASSERT_TRUE(pelko::testing::wait_for_listener(host, 443)) << read(dir / "stand-in.out");

    // git reads the system's bundle: here it holds the test's authority.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new mount namespace keeps the propagation of the mounts it copies. Without this step a
    // shared root would carry the bind mount below out to the rest of the system.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount((dir / "ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr,
                      MS_BIND, nullptr),
              0);

    // The namespace belongs to the calling thread and passes to threads and processes started from
    // it later, so the runtime's workers may only be created after the mount.
    runtime::Runtime rt(runtime::RuntimeOptions{.workers = 2});
    Running running;
    // The claim moves into the workshop, and the braces around both uses end the first workshop
    // before the second claim is made.
    auto shop = [&] {
        return Workshop{std::move(*running.claim(quiet())),
                        Environment{{{"HOME", dir.string()}}, {"/usr/bin", "/bin"}},
                        plan::Source{"https://" + host.address() + "/pelko/pelko.git", "https"},
                        dir / "data" / "builds" / "pelko"};
    };
    {
        auto s = shop();
        EXPECT_EQ(failure_of(rt.block_on(s.checkout(commit))), BuilderError::StepFailed);
    }
    scenario("");
    {
        auto s = shop();
        // The folder is the one the failed attempt used, so this also shows that its remains do
        // not block a retry.
        auto r = rt.block_on(s.checkout(commit));
        ASSERT_TRUE(r.has_value()) << code(r.error()) << read(dir / "stand-in.out");
    }
    EXPECT_EQ(run("git -C " + (dir / "data/builds/pelko").string() + " rev-parse HEAD"), commit);
    const auto requests = read(stand_in / "requests.log");
    EXPECT_NE(requests.find("/pelko/pelko.git/info/refs"), std::string::npos);
    // The pattern includes the opening quote of a string value, so it matches only a logged header
    // that really had content.
    EXPECT_EQ(requests.find("\"authorization\":\""), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
