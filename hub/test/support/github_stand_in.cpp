#include "support/github_stand_in.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "scalars.hpp"
#include "testing/listening.hpp"

namespace hub::test_support {

namespace {

std::string script_path() {
    return std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/github_stand_in.mjs";
}

// A file that cannot be opened reads as an empty text. `requests` then gives an empty list and
// `wait_accepting` keeps polling, so neither needs the file to exist yet.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

GithubStandIn::GithubStandIn() {
    pki_.issue("server", "DNS:api.github.test,DNS:github.test", "20200101000000Z",
               "20991231000000Z");
    // The host has to exist before the hosts file is written, since that file names its address.
    host_.emplace();
    // mkdtemp writes the name it chose over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/pelko-github-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::filesystem::copy_file(pki_.path("server.pem"), dir_ + "/cert.pem");
    std::filesystem::copy_file(pki_.path("server.key"), dir_ + "/key.pem");
    std::ofstream(dir_ + "/scenario.json") << "{}";
    std::ofstream(dir_ + "/hosts") << "127.0.0.1 localhost\n"
                                   << host_->address() << " api.github.test github.test\n";
    // With exec, node takes the shell's place instead of running as its child. Its output goes to
    // the file that the failure message below quotes.
    host_->spawn(
        fmt::format("exec node {} {} 443 >{}/stand_in.out 2>&1", script_path(), dir_, dir_));
    if (!pelko::testing::wait_for_listener(*host_, 443)) {
        ADD_FAILURE() << "the GitHub stand-in did not start: " << read_file(dir_ + "/stand_in.out");
    }
}

GithubStandIn::~GithubStandIn() {
    host_.reset();
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_);
    }
}

// Written beside the target and renamed over it, so a reader finds either the old scenario or the
// new one whole. The temporary stream closes at the end of its statement, before the rename.
void GithubStandIn::scenario(const std::string& json) const {
    const std::string temp = dir_ + "/scenario.json.new";
    std::ofstream(temp) << json;
    std::filesystem::rename(temp, dir_ + "/scenario.json");
}

void GithubStandIn::secret_scenario(std::string& json) const {
    const std::string temp = dir_ + "/scenario.json.new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    // write may take fewer bytes than it was given: of 100 bytes with 60 taken, the next turn
    // sends the 40 from offset 60. An empty text needs no turn and counts as written.
    for (std::size_t at = 0; written && at < json.size();) {
        const auto n = ::write(fd, json.data() + at, json.size() - at);
        written = n > 0;
        at += written ? static_cast<std::size_t>(n) : 0;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    ::explicit_bzero(json.data(), json.capacity());
    // The caller's string is wiped to its full capacity and emptied before the check and the
    // rename, so a rename that throws leaves no secret in it.
    json.clear();
    EXPECT_TRUE(written) << "the scenario could not be written";
    std::filesystem::rename(temp, dir_ + "/scenario.json");
}

std::vector<boost::json::value> GithubStandIn::requests() const {
    std::vector<boost::json::value> out;
    std::istringstream lines(read_file(dir_ + "/requests.log"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            out.push_back(boost::json::parse(line));
        }
    }
    return out;
}

void GithubStandIn::release(const std::string& name) const {
    // The stand-in holds only under names of letters, digits, "-" and "_".
    const bool takes = !name.empty() && std::ranges::all_of(name, [](char c) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    // The name becomes part of a file name, so one with a slash, such as "a/b", throws here
    // instead of naming a path elsewhere.
    if (!takes) {
        throw std::invalid_argument("the stand-in holds no answer under the name " + name);
    }
    std::ofstream(dir_ + "/release." + name) << "released";
}

bool GithubStandIn::wait_accepting(bool accepting) const {
    const std::string wanted = accepting ? "true" : "false";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(dir_ + "/accepting") != wanted) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The command lands inside a single-quoted sh text, so it must hold no single quote itself. It
// runs only if the bind mount succeeded.
std::string GithubStandIn::program_command(const std::string& command) const {
    return fmt::format(
        "PELKO_GITHUB_API_ORIGIN={} PELKO_GITHUB_WEB_ORIGIN={} SSL_CERT_FILE={} "
        "unshare --mount sh -c 'mount --bind {} /etc/hosts && exec {}'",
        api_origin, web_origin, ca_pem_path(), hosts_file(), command);
}

fleet::targets::Overrides GithubStandIn::names() const {
    const auto a = scalars::parse_ip(host_->address()).value();
    return {{"api.github.test", {a}}, {"github.test", {a}}};
}

namespace {

std::string mint_path(std::string_view installation) {
    return fmt::format("/app/installations/{}/access_tokens", installation);
}

// A failed parse, a body that is no object and a missing member all end as null pointers, so one
// check covers them. Each failure gives the same problem, which quotes nothing of the reply.
std::expected<source_exchange::InstallationToken, source_exchange::Problem> parse_minted(
    std::string_view body) {
    const source_exchange::Problem problem{"token_unreadable", "installation token",
                                           "GitHub's reply to the token request could not be read"};
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    const auto* o = ec ? nullptr : v.if_object();
    const auto* token = o ? o->if_contains("token") : nullptr;
    const auto* expires = o ? o->if_contains("expires_at") : nullptr;
    if (!token || !expires || !token->is_string() || !expires->is_string() ||
        token->get_string().empty()) {
        return std::unexpected(problem);
    }
    auto at = scalars::read_date_time(std::string_view(expires->get_string()));
    if (!at) {
        return std::unexpected(problem);
    }
    return source_exchange::InstallationToken{
        source_exchange::SecretText(std::string(token->get_string())), *at};
}

}  // namespace

source_exchange::Declaration stand_in_declaration(std::string api_origin) {
    source_exchange::Declaration d;
    d.key = "github";
    d.name = "GitHub";
    d.mint_path = mint_path;
    d.parse_minted = parse_minted;
    d.web_origin = GithubStandIn::web_origin;
    d.installations_path = "/app/installations";
    d.api_origin = std::move(api_origin);
    d.poll_interval = 900;
    return d;
}

// The PEM is unencrypted, as no cipher is given. BIO_get_mem_data points into the BIO's own
// memory, so the text is copied out before the BIO is freed.
std::string rsa_pem(int bits) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace hub::test_support
