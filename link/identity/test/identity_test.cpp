// The identity files on a real state folder: fresh identities, what is
// written, and the damaged files that are refused and left in place.

#include "identity/identity.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/devices.hpp"
#include "json/read.hpp"

namespace identity = pelko::link::identity;
namespace statedir = pelko::link::statedir;
namespace tunnel = pelko::link::tunnel;

namespace {

class Identity : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/identity-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        ASSERT_TRUE(dir) << dir.error().text;
        dir_.emplace(std::move(*dir));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    std::string file(std::string_view name) {
        std::ifstream in(dir_->path() + "/" + std::string(name));
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void write(std::string_view name, const std::string& text) {
        std::string path = dir_->path() + "/" + std::string(name);
        std::ofstream(path) << text;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    std::string base_;
    std::optional<statedir::Dir> dir_;
};

std::string hex(char c, int n) {
    return std::string(static_cast<std::size_t>(n), c);
}

TEST_F(Identity, AFirstStartMakesAndSavesAHubWithoutRelays) {
    auto hub = identity::load_hub(*dir_);
    ASSERT_TRUE(hub) << hub.error().text;
    EXPECT_FALSE(hub->key.is_zero());
    EXPECT_FALSE(hub->psk.is_zero());
    EXPECT_TRUE(hub->relay.is_zero());
    EXPECT_TRUE(hub->next_relay.is_zero());
    EXPECT_EQ(file("hub.json"), "{\"key\":\"" + hub->key.reveal() + "\",\"presharedKey\":\"" +
                                    hub->psk.reveal() + "\",\"relay\":null,\"nextRelay\":null}");

    auto again = identity::load_hub(*dir_);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->key.reveal(), hub->key.reveal());
    EXPECT_TRUE(again->psk.equals(hub->psk));
}

TEST_F(Identity, ARelayIsAnnouncedThenSwitchedTo) {
    auto hub = identity::load_hub(*dir_);
    ASSERT_TRUE(hub);
    auto switched = hub->switched();
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text, "identity: no relay is announced");

    hub->relay = *tunnel::own_relay("one.example");
    hub->next_relay = *tunnel::own_relay("two.example:8443");
    ASSERT_TRUE(hub->save(*dir_));
    auto loaded = identity::load_hub(*dir_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->relay, hub->relay);
    EXPECT_EQ(loaded->next_relay, hub->next_relay);

    auto moved = loaded->switched();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->relay.name(), "two.example");
    EXPECT_TRUE(moved->next_relay.is_zero());
    // Switching saves nothing by itself.
    EXPECT_EQ(identity::load_hub(*dir_)->relay.name(), "one.example");
}

TEST_F(Identity, RefusesADamagedHubFileAndLeavesIt) {
    auto made = identity::load_hub(*dir_);
    ASSERT_TRUE(made);
    const std::string key = made->key.reveal();
    const std::string psk = made->psk.reveal();
    const std::string zero_key = key.substr(0, key.size() - 64) + hex('0', 64);
    const std::string short_psk = psk.substr(0, psk.size() - 1);
    const std::string cases[] = {
        "{\"key\":\"" + key + "\",\"presharedKey\":\"" + short_psk + "\"}",
        "{\"key\":\"" + zero_key + "\",\"presharedKey\":\"" + psk + "\"}",
        "{\"presharedKey\":\"" + psk + "\"}",
        "{\"key\":\"" + key + "\",\"presharedKey\":\"" + psk + "\",\"relay\":7}",
        "not json",
        "[]",
    };
    for (const auto& text : cases) {
        write("hub.json", text);
        auto loaded = identity::load_hub(*dir_);
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().kind, statedir::ErrorKind::Damaged) << text;
        EXPECT_EQ(loaded.error().text, "statedir: the file is damaged: hub.json") << text;
        EXPECT_EQ(file("hub.json"), text);
    }
}

TEST_F(Identity, AFreshDeviceHasAKeyAlone) {
    auto device = identity::load_device(*dir_);
    ASSERT_TRUE(device) << device.error().text;
    EXPECT_TRUE(device->hub.is_zero());
    EXPECT_EQ(file("device.json"), "{\"key\":\"" + device->key.reveal() + "\"}");
    auto again = identity::load_device(*dir_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key.reveal(), device->key.reveal());
    EXPECT_TRUE(again->hub.is_zero());
    EXPECT_EQ(again->expires, identity::Time{});
}

TEST_F(Identity, ADeviceIsSavedInOrderAndReadBack) {
    const auto relay = *tunnel::own_relay("relay.example");
    const auto hub_key = tunnel::PrivateKey::generate();
    const auto psk = tunnel::PresharedKey::generate();
    identity::Device d;
    d.key = tunnel::PrivateKey::generate();
    d.hub = tunnel::address_on(relay, hub_key, psk);
    d.hub_name = "hub.example";
    d.next_hub = tunnel::address_on(*tunnel::own_relay("next.example"), hub_key, psk);
    d.expires = *pelko::link::devices::parse_time("2026-12-01T10:00:00.5Z");
    d.next_key = tunnel::PrivateKey::generate();
    ASSERT_TRUE(d.save(*dir_));
    EXPECT_EQ(file("device.json"),
              "{\"key\":\"" + d.key.reveal() + "\",\"hub\":\"" + d.hub.reveal() +
                  "\",\"hubName\":\"hub.example\",\"nextHub\":\"" + d.next_hub.reveal() +
                  "\",\"expires\":\"2026-12-01T10:00:00.5Z\",\"nextKey\":\"" + d.next_key.reveal() +
                  "\"}");
    auto loaded = identity::load_device(*dir_);
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(loaded->hub.reveal(), d.hub.reveal());
    EXPECT_EQ(loaded->hub_name, "hub.example");
    EXPECT_EQ(loaded->next_hub.reveal(), d.next_hub.reveal());
    EXPECT_EQ(loaded->expires, d.expires);
    EXPECT_EQ(loaded->next_key.reveal(), d.next_key.reveal());

    // Without a next key or an expiry neither is written.
    loaded->next_key = tunnel::PrivateKey();
    loaded->expires = {};
    ASSERT_TRUE(loaded->save(*dir_));
    const std::string saved = file("device.json");
    EXPECT_EQ(saved.find("nextKey"), std::string::npos);
    EXPECT_EQ(saved.find("expires"), std::string::npos);
}

TEST_F(Identity, RefusesADamagedDeviceFileAndLeavesIt) {
    const auto hub =
        tunnel::address_on(*tunnel::own_relay("relay.example"), tunnel::PrivateKey::generate(),
                           tunnel::PresharedKey::generate());
    const std::string key = tunnel::PrivateKey::generate().reveal();
    const std::string good_hub = ",\"hub\":\"" + hub.reveal() + "\"";
    const std::string cases[] = {
        "{\"key\":\"" + key + "\"" + good_hub + ",\"nextHub\":\"tcnot-an-address\"}",
        "{\"key\":\"" + key + "\",\"hub\":\"nothing\"}",
        "{\"key\":\"" + key + "\"" + good_hub + ",\"nextKey\":\"privkey:12\"}",
        "{\"key\":\"" + key + "\"" + good_hub + ",\"expires\":\"yesterday\"}",
        "{\"key\":\"" + key + "\",\"hubName\":7}",
        "{" + good_hub.substr(1) + "}",
        "{\"key\":",
    };
    for (const auto& text : cases) {
        write("device.json", text);
        auto loaded = identity::load_device(*dir_);
        ASSERT_FALSE(loaded) << text;
        EXPECT_EQ(loaded.error().text, "statedir: the file is damaged: device.json") << text;
        EXPECT_EQ(file("device.json"), text);
    }
    // Members it does not know are ignored.
    write("device.json", "{\"key\":\"" + key + "\",\"colour\":\"blue\"}");
    EXPECT_TRUE(identity::load_device(*dir_));
}

}  // namespace
