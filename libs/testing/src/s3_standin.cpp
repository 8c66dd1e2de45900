/*
 * Starts a Python server that stands in for S3 and steers it over HTTP. One constructor runs it as
 * a child on the loopback address and learns its port from a line on a pipe; the other runs it
 * inside a network namespace host, with a certificate, on port 443. Both set the endpoint that the
 * later calls reach through curl, parsing the JSON answers where they need them. A server that
 * does not start, or a command that fails, fails the test and throws.
 */
#include "testing/s3_standin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "testing/listening.hpp"

namespace pelko::testing {

namespace {

const std::string kScript = std::string(PELKO_SOURCE_DIR) + "/libs/testing/scripts/s3_standin.py";
constexpr auto kReady = std::chrono::seconds(20);

[[noreturn]] void fail(const std::string& what) {
    ADD_FAILURE() << "S3 stand-in: " << what;
    throw std::runtime_error("S3 stand-in: " + what);
}

// Single quotes around a word for the shell.
std::string shell_word(const std::string& word) {
    std::string out = "'";
    for (const char c : word) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// A command's standard output, or a failure of the test.
std::string output_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        fail("cannot run " + command);
    }
    std::string out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        fail("failed: " + command);
    }
    return out;
}

}  // namespace

// Both constructors call this first, since the server takes the secret from a file, which keeps it
// out of the process list. mkdtemp makes the folder for this user alone and fills in the XXXXXX in
// place, hence the writable string.
void S3StandIn::prepare(const std::string& access_key_id, const std::string& secret) {
    std::string folder = (std::filesystem::temp_directory_path() / "pelko-s3-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        fail("mkdtemp failed");
    }
    dir_ = folder;
    access_key_id_ = access_key_id;
    std::ofstream(access_key_id_file()) << access_key_id << "\n";
    std::ofstream(secret_file()) << secret << "\n";
}

S3StandIn::S3StandIn(std::string bucket, std::string access_key_id, std::string secret)
    : bucket_(std::move(bucket)) {
    prepare(access_key_id, secret);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    const std::vector<std::string> words = {
        "/usr/bin/python3", kScript,       "--bucket",      bucket_,
        "--access-key-id",  access_key_id, "--secret-file", secret_file()};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& w : words) {
            argv.push_back(const_cast<char*>(w.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        fail("fork failed");
    }
    const auto until = std::chrono::steady_clock::now() + kReady;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        // Worked out anew each round, so that the 20 seconds cover the whole wait, however many
        // pieces the line comes in.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            ::close(out[0]);
            fail("no ready line");
        }
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // The parent's write end is closed by now, so end of file means that the server has gone.
        if (n <= 0) {
            ::close(out[0]);
            fail("ended before it listened");
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("ready ")) {
        fail("unexpected first line: " + line);
    }
    // For "ready 40123\n" the newline is at 11, so the five characters from position 6 give
    // "40123". Bytes after the newline are left out.
    endpoint_ = "http://127.0.0.1:" + line.substr(6, line.find('\n') - 6);
}

// The host is borrowed: it must outlive this object, whose destructor stops the server through it.
// No ready line is read here, so waiting for the port takes its place.
S3StandIn::S3StandIn(std::string bucket, std::string access_key_id, std::string secret,
                     NetnsHost& host, const std::string& cert_pem, const std::string& key_pem)
    : bucket_(std::move(bucket)), host_(&host) {
    prepare(access_key_id, secret);
    pid_ = host.spawn("exec /usr/bin/python3 " + shell_word(kScript) + " --bucket " +
                      shell_word(bucket_) + " --access-key-id " + shell_word(access_key_id) +
                      " --secret-file " + shell_word(secret_file()) +
                      " --listen 0.0.0.0 --port 443 --cert " + shell_word(cert_pem) + " --key " +
                      shell_word(key_pem) + " > /dev/null");
    if (!wait_for_listener(host, 443)) {
        fail("does not listen on port 443");
    }
    endpoint_ = "https://" + host.address();
}

S3StandIn::~S3StandIn() {
    // Stopped through the host when there is one, so that the host also drops the pid from its own
    // list and does not signal it a second time.
    if (host_ != nullptr) {
        host_->stop(pid_);
    } else if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string S3StandIn::control(const std::string& method, const std::string& path,
                               const std::string& body) const {
    // The test's own channel: the stand-in's certificate is not checked.
    std::string command = "curl -sS --fail -k -X " + method;
    if (!body.empty()) {
        command += " -H 'content-type: application/json' --data-binary " + shell_word(body);
    }
    return output_of(command + " " + shell_word(endpoint_ + path));
}

std::vector<S3StandIn::Object> S3StandIn::objects() const {
    const boost::json::value listed = boost::json::parse(control("GET", "/_standin/objects", ""));
    std::vector<Object> out;
    for (const auto& item : listed.as_array()) {
        // at() throws on a missing member, so a change in the server's answer shows up as an
        // exception and not as empty fields.
        const auto& o = item.as_object();
        out.push_back(Object{
            std::string(o.at("key").as_string()), o.at("size").to_number<std::int64_t>(),
            std::string(o.at("etag").as_string()), std::string(o.at("contentType").as_string()),
            std::string(o.at("cacheControl").as_string())});
    }
    return out;
}

std::vector<S3StandIn::Logged> S3StandIn::log() const {
    const boost::json::value listed = boost::json::parse(control("GET", "/_standin/log", ""));
    std::vector<Logged> out;
    for (const auto& item : listed.as_array()) {
        const auto& o = item.as_object();
        out.push_back(Logged{std::string(o.at("method").as_string()),
                             std::string(o.at("key").as_string()), o.at("public").as_bool()});
    }
    return out;
}

std::string S3StandIn::object(const std::string& key) const {
    std::string encoded;
    // The key "a b/c+d" goes out as "a%20b/c%2Bd". The character is unsigned because isalnum is
    // undefined for most negative values and %02X would print more than two digits for them.
    for (const unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            encoded += buffer;
        }
    }
    // Without --fail, the body of an error answer is returned like an object's; only a failed
    // transfer fails the test.
    std::string command =
        "curl -sS -k " + shell_word(endpoint_ + "/_standin/object?key=" + encoded);
    return output_of(command);
}

std::string S3StandIn::generate(const std::string& key, std::int64_t size) const {
    // Built as a JSON object, so that quotes and backslashes in the key are escaped.
    boost::json::object asked{{"key", key}, {"size", size}};
    const boost::json::value answer =
        boost::json::parse(control("POST", "/_standin/generate", boost::json::serialize(asked)));
    return std::string(answer.at("sha256").as_string());
}

void S3StandIn::rule(const std::string& rule) const {
    control("POST", "/_standin/rules", rule);
}

void S3StandIn::clock_offset(int seconds) const {
    control("POST", "/_standin/clock", "{\"offset\":" + std::to_string(seconds) + "}");
}

// The kind is put between the quotes unescaped, so it must hold no quote or backslash: 3 and x
// give {"count":3,"kind":"x"}.
void S3StandIn::faults(int count, const std::string& kind) const {
    control("POST", "/_standin/faults",
            "{\"count\":" + std::to_string(count) + ",\"kind\":\"" + kind + "\"}");
}

}  // namespace pelko::testing
