#pragma once

// GitHub's REST API as the tests see it: the stand-in script on port 443 of
// a network-namespace host, with a certificate for api.github.test and
// github.test from a throwaway authority. Tests script its answers with
// `scenario` and read what it was asked with `requests`.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/checks/probe/pki.hpp"
#include "fleet/targets/targets.hpp"
#include "source_exchange/declaration.hpp"
#include "testing/netns.hpp"

namespace hub::test_support {

class GithubStandIn {
  public:
    static constexpr const char* api_origin = "https://api.github.test";
    static constexpr const char* web_origin = "https://github.test";

    // Starts the stand-in; the test must run as root (PELKO_SKIP_UNLESS_ROOT).
    GithubStandIn();
    ~GithubStandIn();
    GithubStandIn(const GithubStandIn&) = delete;
    GithubStandIn& operator=(const GithubStandIn&) = delete;

    // Replaces scenario.json as a whole (the stand-in reads it again).
    void scenario(const std::string& json) const;
    // The same for a scenario that holds a test's secret: written without a
    // stream's buffer, then wiped, so that this process keeps no copy.
    void secret_scenario(std::string& json) const;
    // Every request so far, oldest first.
    std::vector<boost::json::value> requests() const;
    // Lets the answers scripted with "hold": `name` go out.
    void release(const std::string& name) const;
    // Waits (10 s at most) until the stand-in follows the scenario's
    // "accepting" switch: listening, or with its listener and every
    // connection closed. False when it did not in time.
    bool wait_accepting(bool accepting) const;

    // The two names standing for the host, and the authority's certificate.
    fleet::targets::Overrides names() const;
    std::string ca_der() const { return pki_.ca_der(); }
    std::string ca_pem_path() const { return pki_.path("ca.pem"); }
    // A hosts file naming the host, for a program run with it over
    // /etc/hosts.
    std::string hosts_file() const { return dir_ + "/hosts"; }
    const std::string& address() const { return host_->address(); }
    // A shell command run as a program that reaches the stand-in by its
    // names: the two origin settings and the authority in its environment,
    // the hosts file mounted over /etc/hosts in a mount namespace of its own.
    std::string program_command(const std::string& command) const;
    const std::string& dir() const { return dir_; }

  private:
    hub::fleet::checks::probe::testing::TestPki pki_;
    std::optional<pelko::testing::NetnsHost> host_;
    std::string dir_;
};

// A declaration of the stand-in's source ("github") with the token path and
// reader, for tests that bring their own.
source_exchange::Declaration stand_in_declaration(std::string api_origin);

// A fresh RSA key in PEM (PKCS#8), 2048 bits unless told.
std::string rsa_pem(int bits = 2048);

}  // namespace hub::test_support
