/*
 * Creates a private authority in a fresh temporary directory on construction and deletes the
 * directory, keys included, on destruction. After that, issue() signs leaf certificates, path()
 * tells a server under test where they lie, and ca_der() gives the root for a client to accept.
 * The calls to issue() share the authority's database and serial file in that directory.
 */
#pragma once

// A throwaway certificate authority made with the openssl command, issuing
// leaf certificates with the validity dates and names a test asks for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/netns.hpp"

namespace hub::fleet::checks::probe::testing {

// Copying is deleted because two objects would own one directory, and the first to go would remove
// it under the other.
class TestPki {
  public:
    TestPki() {
        // A writable array, since mkdtemp puts the chosen name in place of the X characters.
        char pattern[] = "/tmp/pelko-pki-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::filesystem::create_directory(dir_ / "issued");
        // The openssl ca command expects its database file to exist, and an empty one stands for
        // an authority that has issued nothing yet.
        std::ofstream(dir_ / "index.txt").close();
        std::ofstream(dir_ / "serial") << "1000\n";
        // copy_extensions carries the subject alternative name from the request into the
        // certificate; without it openssl ca drops the name. $dir is expanded by openssl, not
        // here.
        std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = issuing\n"
                                       << "[issuing]\ndir = " << dir_.string() << "\n"
                                       << "database = $dir/index.txt\n"
                                       << "new_certs_dir = $dir/issued\n"
                                       << "serial = $dir/serial\n"
                                       << "default_md = sha256\n"
                                       << "policy = any_name\n"
                                       << "copy_extensions = copy\n"
                                       << "unique_subject = no\n"
                                       << "[any_name]\ncommonName = supplied\n";
        shell(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 "
            "-subj /CN=pelko-test-ca -keyout " +
            path("ca.key") + " -out " + path("ca.pem"));
        shell("openssl x509 -in " + path("ca.pem") + " -outform DER -out " + path("ca.der"));
    }
    ~TestPki() { std::filesystem::remove_all(dir_); }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // Issues `name`.pem and `name`.key for the subject alternative name
    // (such as "IP:198.51.100.2"), valid between the two times in
    // YYYYMMDDHHMMSSZ form.
    void issue(const std::string& name, const std::string& alt_name, const std::string& start,
               const std::string& end) {
        shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
              name + " -addext subjectAltName=" + alt_name + " -keyout " + path(name + ".key") +
              " -out " + path(name + ".csr"));
        // The ca command is used because it takes absolute start and end dates, past ones
        // included. With -batch it asks for no confirmation.
        shell("openssl ca -batch -notext -config " + path("ca.cnf") + " -cert " + path("ca.pem") +
              " -keyfile " + path("ca.key") + " -startdate " + start + " -enddate " + end +
              " -in " + path(name + ".csr") + " -out " + path(name + ".pem"));
    }

    std::string path(const std::string& file) const { return (dir_ / file).string(); }

    std::string ca_der() const {
        std::ifstream in(dir_ / "ca.der", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    // ASSERT_EQ needs a void function and returns from this one alone, so after a failed command
    // the caller carries on with the test already marked as failed.
    static void shell(const std::string& command) {
        auto r = pelko::testing::run_command(command);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
    }

    std::filesystem::path dir_;
};

}  // namespace hub::fleet::checks::probe::testing
