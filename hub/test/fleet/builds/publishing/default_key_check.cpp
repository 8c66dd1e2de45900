// A key made by minisign itself at its default cost (scrypt with N = 2^20,
// about 1 GiB and seconds to open) opens as the updater key, and what the
// hub signs with it minisign verifies. Run alone and never sanitized: the
// derivation's memory is the point of the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fleet/builds/publishing/updater_key.hpp"
#include "updater_signature/bytes.hpp"
#include "updater_signature/signature.hpp"

namespace {

using namespace hub::fleet::builds::publishing;
namespace sig = updater_signature::signature;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

TEST(DefaultCostKey, OpensAndSignsWhatMinisignVerifies) {
    char name[] = "/tmp/pelko-default-key-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(name);
    const auto pk = dir / "pk";
    const auto sk = dir / "sk";
    ASSERT_EQ(run("printf 'default cost\\ndefault cost\\n' | minisign -G -p " + pk.string() +
                  " -s " + sk.string() + " > /dev/null 2>&1"),
              0);
    const std::string key_file = read_file(sk);
    const std::string password = "default cost\n";
    auto key = UpdaterKey::from_parts(
        {reinterpret_cast<const std::uint8_t*>(key_file.data()), key_file.size()},
        {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, read_file(pk));
    ASSERT_TRUE(key) << display(key.error());

    const std::string file = "the updater archive";
    std::ofstream(dir / "Pelko.app.tar.gz", std::ios::binary) << file;
    sig::Prehash prehash;
    prehash.update(file);
    auto made =
        key->sign(prehash.finish(), sig::CommentFields{"Pelko.app.tar.gz", "1.2.3", 1700000000});
    ASSERT_TRUE(made);
    auto text = updater_signature::base64::decode(*made);
    ASSERT_TRUE(text);
    std::ofstream(dir / "sig", std::ios::binary) << text->text();
    EXPECT_EQ(run("minisign -V -q -m " + (dir / "Pelko.app.tar.gz").string() + " -x " +
                  (dir / "sig").string() + " -p " + pk.string()),
              0);
    std::filesystem::remove_all(dir);
}

}  // namespace
