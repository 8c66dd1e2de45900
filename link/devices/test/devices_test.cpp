// The permitted devices store on a real state folder, with a manual clock.

#include "devices/devices.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/value.hpp"
#include "statedir/statedir.hpp"

namespace devices = pelko::link::devices;
namespace statedir = pelko::link::statedir;
namespace tunnel = pelko::link::tunnel;
using namespace std::chrono_literals;

namespace {

// A fixed 24 hours, so adding days to a UTC time keeps its time of day.
constexpr auto day = std::chrono::hours(24);

// The same n gives the same key again and different numbers give different keys, so a test can
// refer to a key by its number alone.
devices::DeviceKey key(std::uint8_t n) {
    devices::DeviceKey k;
    k.key.bytes.fill(n);
    return k;
}

// Gives each test a state folder of its own and a clock that stands still until the test changes
// now_. A test opens a second store on the same dir_ to see what the files alone preserve.
class Devices : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/devices-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        auto dir = statedir::open(base_ + "/state");
        ASSERT_TRUE(dir) << dir.error().text;
        dir_.emplace(std::move(*dir));
        now_ = *devices::parse_time("2026-06-01T12:00:00Z");
    }
    void TearDown() override {
        // With an error code passed in, a failed removal is dropped and does not throw out of the
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    std::unique_ptr<devices::Store> open_store() {
        // The lambda reads now_ at each call, so a store that is already open sees later changes
        // of the clock. It holds the fixture's this pointer and must not be called after the
        // fixture is gone.
        auto store = devices::Store::open(*dir_, [this] { return now_; });
        // An ASSERT macro returns without a value and would not compile in this function, so a
        // failed open is recorded here and null is returned.
        EXPECT_TRUE(store) << store.error().text();
        return store ? std::move(*store) : nullptr;
    }
    // Returns the raw text, so tests can compare a file character by character. A file that cannot
    // be opened reads as empty.
    std::string file(const char* name) {
        std::ifstream in(dir_->path() + "/" + name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    void write_devices(const std::string& text) {
        std::string path = dir_->path() + "/devices.json";
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the permissions change. Any earlier content is replaced.
        std::ofstream(path) << text;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // When the error is no refusal, its full text is returned, so a failed comparison shows what
    // went wrong in place of the expected code.
    static std::string code_of(const devices::Error& e) {
        return e.refusal() ? e.refusal()->code : e.text();
    }

    std::string base_;
    std::optional<statedir::Dir> dir_;
    devices::Time now_;
};

TEST_F(Devices, NamesFollowTheRule) {
    auto store = open_store();
    struct Case {
        std::string name;
        std::string stored;  // empty: refused with bad_name
    };
    // 64 characters of four bytes each, 256 bytes in all: the limit on names counts characters,
    // not bytes.
    std::string four_byte_64;
    for (int i = 0; i < 64; ++i) {
        four_byte_64 += "\xf0\x9f\x98\x80";
    }
    // White space at the ends is trimmed before the name is judged: three spaces come out empty
    // and are refused, and "desk one" loses its blanks and its tab. A tab between words is not
    // trimmed and refuses the name. The names of 64 and 65 letters sit on either side of the
    // length limit.
    const Case cases[] = {
        {"  desk one \t", "desk one"},
        {"\xc2\xa0laptop\xe2\x80\x83", "laptop"},
        {std::string(64, 'a'), std::string(64, 'a')},
        {four_byte_64, four_byte_64},
        {std::string(65, 'a'), ""},
        {"two\tparts", ""},
        {"zero\xe2\x80\x8bwidth", ""},
        {"soft\xc2\xadhyphen", ""},
        {"c1\xc2\x85inside", ""},
        {"", ""},
        {"   ", ""},
        {"bad\xff", ""},
        {"over\xc0\xaflong", ""},
    };
    // Each case takes a new key; with a shared one, the names after the first accepted one would
    // be refused for the key and not for the name.
    std::uint8_t n = 1;
    for (const auto& c : cases) {
        auto permitted = store->permit(devices::Device{key(n++), c.name});
        if (c.stored.empty()) {
            ASSERT_FALSE(permitted) << c.name;
            EXPECT_EQ(code_of(permitted.error()), "bad_name") << c.name;
            EXPECT_EQ(permitted.error().text(),
                      "a device needs a name of 1 to 64 visible characters");
        } else {
            ASSERT_TRUE(permitted) << c.name << ": " << permitted.error().text();
            EXPECT_EQ(permitted->name, c.stored);
        }
    }
    // Four cases have a stored name, so the refused ones added no device.
    EXPECT_EQ(store->count(), 4u);
}

TEST_F(Devices, PermitsAKeyOnceWithItsDerivedAddress) {
    auto store = open_store();
    auto permitted = store->permit(devices::Device{key(1), "desk"});
    ASSERT_TRUE(permitted) << permitted.error().text();
    EXPECT_EQ(permitted->address, devices::address_of(key(1)));
    EXPECT_TRUE(devices::address_text(permitted->address).starts_with("fd50:454c:4b4f:"));
    EXPECT_EQ(permitted->permitted, now_);
    // The expiry is counted from the store's clock at the moment of the permit.
    EXPECT_EQ(permitted->expires, now_ + 180 * day);
    EXPECT_EQ(store->address_of(key(1)), permitted->address);

    // A different name does not help: a device is told apart by its key.
    auto again = store->permit(devices::Device{key(1), "other"});
    ASSERT_FALSE(again);
    EXPECT_EQ(code_of(again.error()), "device_known");
    auto none = store->permit(devices::Device{devices::DeviceKey{}, "none"});
    ASSERT_FALSE(none);
    EXPECT_EQ(code_of(none.error()), "no_key");

    // Compares the whole file, so field order and spacing count too. No nextKey field is written
    // while none is pending, and the two refused permits have left nothing behind. 180 days from
    // June 1 end on November 28.
    EXPECT_EQ(
        file("devices.json"),
        "[{\"key\":\"" + key(1).text() + "\",\"name\":\"desk\",\"address\":\"" +
            devices::address_text(permitted->address) +
            "\",\"permitted\":\"2026-06-01T12:00:00Z\",\"expires\":\"2026-11-28T12:00:00Z\"}]");
}

TEST_F(Devices, RefusesAnAddressAnotherDeviceHolds) {
    // A device in the file whose address is the one key 2 would get.
    write_devices(
        "[{\"key\":\"" + key(1).text() + "\",\"name\":\"a\",\"address\":\"" +
        devices::address_text(devices::address_of(key(2))) +
        "\",\"permitted\":\"2026-06-01T00:00:00Z\",\"expires\":\"2026-12-01T00:00:00Z\"}]");
    // Kept to show that a refused permit leaves the file as it was.
    std::string before = file("devices.json");
    auto store = open_store();
    auto taken = store->permit(devices::Device{key(2), "b"});
    ASSERT_FALSE(taken);
    EXPECT_EQ(code_of(taken.error()), "address_taken");
    EXPECT_EQ(store->count(), 1u);
    EXPECT_EQ(file("devices.json"), before);

    // Once that device is revoked its address is retired with its key.
    ASSERT_TRUE(store->revoke(key(1)));
    // Key 2 was never permitted itself; it is refused because the address derived from it was
    // retired along with device 1.
    auto retired = store->permit(devices::Device{key(2), "b"});
    ASSERT_FALSE(retired);
    EXPECT_EQ(code_of(retired.error()), "key_retired");
}

TEST_F(Devices, RevokedKeysNeverComeBack) {
    auto store = open_store();
    ASSERT_TRUE(store->permit(devices::Device{key(1), "a"}));
    ASSERT_TRUE(store->permit(devices::Device{key(2), "b"}));
    // Leaves 20 of the 180 days, which is within the last thirty, so the renewals below are not
    // turned down as too early.
    now_ += 160 * day;
    ASSERT_TRUE(store->renew(key(1), key(3)));
    auto unknown = store->revoke(key(9));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(code_of(unknown.error()), "device_unknown");

    // Revoked by its pending next key.
    auto removed = store->revoke(key(3));
    ASSERT_TRUE(removed) << removed.error().text();
    // The pending key finds the device, but the result names it by its current key.
    EXPECT_EQ(removed->key, key(1));
    EXPECT_EQ(store->count(), 1u);
    // Revoking retires both the current key and the pending one.
    for (std::uint8_t k : {1, 3}) {
        auto again = store->permit(devices::Device{key(k), "again"});
        ASSERT_FALSE(again);
        EXPECT_EQ(code_of(again.error()), "key_retired");
    }
    // A retired key is no more welcome as a next key than as a new device. Device 2 is itself
    // known and due for renewal, so the refusal comes from key 3 alone.
    auto renewed = store->renew(key(2), key(3));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(code_of(renewed.error()), "key_retired");
    // Two keys but one address: the device kept the address derived from its first key, and the
    // one key 3 would derive is not listed.
    EXPECT_EQ(file("retired.json"),
              "{\"keys\":[\"" + key(1).text() + "\",\"" + key(3).text() + "\"],\"addresses\":[\"" +
                  devices::address_text(devices::address_of(key(1))) + "\"]}");

    // The retired lists outlive the store.
    store = open_store();
    auto reopened = store->permit(devices::Device{key(1), "again"});
    ASSERT_FALSE(reopened);
    EXPECT_EQ(code_of(reopened.error()), "key_retired");
}

TEST_F(Devices, RenewsOnlyInTheLastThirtyDays) {
    auto store = open_store();
    ASSERT_TRUE(store->permit(devices::Device{key(1), "a"}));
    ASSERT_TRUE(store->permit(devices::Device{key(2), "b"}));
    auto expires = now_ + 180 * day;

    // One day before the renewal window opens; the move to 29 days below lands one day inside it.
    now_ = expires - 31 * day;
    auto early = store->renew(key(1), key(5));
    ASSERT_FALSE(early);
    EXPECT_EQ(code_of(early.error()), "renewal_not_due");

    now_ = expires - 29 * day;
    struct Case {
        devices::DeviceKey key, next;
        std::string code;  // empty: accepted
    };
    // The cases share one store and build on each other, so their order matters. The first
    // accepted renewal makes key 5 pending for device 1, the repeat is accepted without a change,
    // and the last case fails because device 1 now holds key 5.
    const Case cases[] = {
        {key(9), key(5), "device_unknown"},
        {key(1), devices::DeviceKey{}, "no_key"},
        {key(1), key(1), "device_known"},
        {key(1), key(2), "device_known"},
        {key(1), key(5), ""},
        {key(1), key(5), ""},  // the same next key again
        {key(2), key(5), "device_known"},
    };
    for (const auto& c : cases) {
        auto renewed = store->renew(c.key, c.next);
        if (c.code.empty()) {
            ASSERT_TRUE(renewed) << renewed.error().text();
            EXPECT_EQ(renewed->next_key, c.next);
        } else {
            ASSERT_FALSE(renewed) << c.code;
            EXPECT_EQ(code_of(renewed.error()), c.code);
        }
    }
    // Neither the refusals nor the repeated renewal retired anything, so the file has not been
    // created yet.
    EXPECT_FALSE(std::filesystem::exists(dir_->path() + "/retired.json"));

    // Another next key retires the first.
    ASSERT_TRUE(store->renew(key(1), key(6)));
    auto first = store->permit(devices::Device{key(5), "c"});
    ASSERT_FALSE(first);
    EXPECT_EQ(code_of(first.error()), "key_retired");
}

TEST_F(Devices, PromotesAPendingNextKey) {
    auto store = open_store();
    auto permitted = store->permit(devices::Device{key(1), "a"});
    ASSERT_TRUE(permitted);
    now_ += 170 * day;
    ASSERT_TRUE(store->renew(key(1), key(2)));
    // A pending key already leads to the device's address before it is promoted.
    EXPECT_EQ(store->address_of(key(2)), permitted->address);

    // Promoting the current key succeeds with an empty optional. The outer result carries an
    // error, the inner one tells whether a key was replaced.
    auto by_current = store->promote(key(1));
    ASSERT_TRUE(by_current);
    EXPECT_FALSE(by_current->has_value());

    auto promoted = store->promote(key(2));
    ASSERT_TRUE(promoted) << promoted.error().text();
    ASSERT_TRUE(promoted->has_value());
    EXPECT_EQ((*promoted)->replaced, key(1));
    EXPECT_EQ((*promoted)->device.key, key(2));
    EXPECT_TRUE((*promoted)->device.next_key.is_zero());
    EXPECT_EQ((*promoted)->device.address, permitted->address);
    // The term starts afresh at the promotion: promoted on day 170, the device now runs until day
    // 350 after its permit.
    EXPECT_EQ((*promoted)->device.expires, now_ + 180 * day);
    // The old key stops working at once. The address stays with the device, although it was
    // derived from key 1 and not from key 2.
    EXPECT_EQ(store->address_of(key(1)), std::nullopt);
    EXPECT_EQ(store->address_of(key(2)), permitted->address);
    auto old = store->permit(devices::Device{key(1), "old"});
    ASSERT_FALSE(old);
    EXPECT_EQ(code_of(old.error()), "key_retired");
}

TEST_F(Devices, AnExpiredDeviceStaysListedButIsNotLetIn) {
    auto store = open_store();
    ASSERT_TRUE(store->permit(devices::Device{key(1), "a"}));
    now_ += 175 * day;
    ASSERT_TRUE(store->renew(key(1), key(2)));
    now_ += 5 * day;  // exactly at the expiry
    // The term excludes its last instant: at 175 + 5 = 180 days the device is already shut out,
    // under its current key and its pending one alike.
    EXPECT_EQ(store->address_of(key(1)), std::nullopt);
    EXPECT_EQ(store->address_of(key(2)), std::nullopt);
    auto renewed = store->renew(key(1), key(3));
    ASSERT_FALSE(renewed);
    // Renewal treats an expired device as unknown even though it is still listed, so it cannot be
    // brought back this way.
    EXPECT_EQ(code_of(renewed.error()), "device_unknown");
    auto promoted = store->promote(key(2));
    // Promoting the pending key of an expired device is no error; it just changes nothing.
    ASSERT_TRUE(promoted);
    EXPECT_FALSE(promoted->has_value());
    EXPECT_EQ(store->count(), 1u);
    EXPECT_EQ(store->all().size(), 1u);
    // An expired device can still be revoked, and that is what takes it off the list.
    EXPECT_TRUE(store->revoke(key(1)));
    EXPECT_EQ(store->count(), 0u);
}

TEST_F(Devices, LoadsTheFilesAndKeepsTheirOrder) {
    const std::string other = devices::address_text(devices::address_of(key(3)));
    // Both devices carry the same instant, since 14:00:00.5 at +02:00 is 12:00:00.5 UTC, and they
    // stand in the file in the opposite order to the one expected after loading. One has a foreign
    // address and the other has none.
    write_devices("[{\"key\":\"" + key(2).text() +
                  "\",\"name\":\"zed\",\"address\":\"2001:db8::1\",\"permitted\":\"2026-06-01T14:"
                  "00:00.5+02:00\","
                  "\"expires\":\"2026-12-01T00:00:00Z\",\"nextKey\":\"" +
                  key(7).text() +
                  "\"},"
                  "{\"key\":\"" +
                  key(1).text() +
                  "\",\"name\":\"alpha\",\"permitted\":\"2026-06-01T12:00:00.500Z\","
                  "\"expires\":\"2026-12-01T00:00:00Z\"}]");
    auto store = open_store();
    auto all = store->all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "alpha");
    EXPECT_EQ(all[1].name, "zed");
    // The address 2001:db8::1 from the file has been replaced by the one derived from the key.
    EXPECT_EQ(all[1].address, devices::address_of(key(2)));
    EXPECT_EQ(all[1].next_key, key(7));
    EXPECT_EQ(devices::time_text(all[1].permitted), "2026-06-01T12:00:00.5Z");

    // Written back sorted: the new device was permitted half a second earlier.
    ASSERT_TRUE(store->permit(devices::Device{key(3), "first"}));
    store = open_store();
    all = store->all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "first");
    EXPECT_EQ(all[1].name, "alpha");
    EXPECT_TRUE(file("devices.json").starts_with("[{\"key\":\"" + key(3).text()));

    // Key 1 is stored with the address of key 3, and key 3 has no address of its own in the file.
    // Deriving the missing one produces the clash, which fails the whole load.
    write_devices("[{\"key\":\"" + key(1).text() + "\",\"name\":\"a\",\"address\":\"" + other +
                  "\",\"permitted\":\"2026-06-01T00:00:00Z\",\"expires\":\"2026-12-01T00:00:00Z\"},"
                  "{\"key\":\"" +
                  key(3).text() +
                  "\",\"name\":\"b\","
                  "\"permitted\":\"2026-06-01T00:00:00Z\",\"expires\":\"2026-12-01T00:00:00Z\"}]");
    // Opened directly, because open_store would record the expected failure as a test failure.
    auto twice = devices::Store::open(*dir_, [this] { return now_; });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(),
              "statedir: the file is damaged: two devices have one address in devices.json");

    // Each text is valid JSON of the wrong shape: an object for the list, an entry without a key,
    // a malformed key, and a number for an entry.
    for (const char* broken : {"{}", "[{\"name\":\"x\"}]", "[{\"key\":\"nodekey:00\"}]", "[1]"}) {
        write_devices(broken);
        auto damaged = devices::Store::open(*dir_, [this] { return now_; });
        ASSERT_FALSE(damaged) << broken;
        EXPECT_EQ(damaged.error().text(), "statedir: the file is damaged: devices.json") << broken;
    }
}

TEST_F(Devices, TimesReadAndWriteAsRfc3339) {
    struct Case {
        const char* text;
        const char* written;  // nullptr: refused
    };
    // The accepted cases show that trailing zeros are dropped, a single nanosecond survives and
    // offsets of either sign become UTC: 14:30 less 2:30 and 10:00 plus 2:00 are both 12:00. The
    // refused ones lack a zone, have a point without digits, have ten digits, name a day that does
    // not exist, or use a space for the T.
    const Case cases[] = {
        {"2026-06-01T12:00:00Z", "2026-06-01T12:00:00Z"},
        {"2026-06-01T12:00:00.120000000Z", "2026-06-01T12:00:00.12Z"},
        {"2026-06-01T12:00:00.000000001Z", "2026-06-01T12:00:00.000000001Z"},
        {"2026-06-01T14:30:00+02:30", "2026-06-01T12:00:00Z"},
        {"2026-06-01T10:00:00-02:00", "2026-06-01T12:00:00Z"},
        {"2026-06-01T12:00:00", nullptr},
        {"2026-06-01T12:00:00.Z", nullptr},
        {"2026-06-01T12:00:00.1234567890Z", nullptr},
        {"2026-02-30T12:00:00Z", nullptr},
        {"2026-06-01 12:00:00Z", nullptr},
    };
    for (const auto& c : cases) {
        auto at = devices::parse_time(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(at) << c.text;
        } else {
            ASSERT_TRUE(at) << c.text;
            EXPECT_EQ(devices::time_text(*at), c.written);
        }
    }
}

}  // namespace
