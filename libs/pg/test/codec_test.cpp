// Every supported type, sent as a parameter and read back as a column, both
// ways checked against the server's own reading of a literal.

#include <boost/json/parse.hpp>
#include <functional>

#include "support.hpp"

namespace pgtest {
namespace {

// A type of the program's own around a uuid, used to run a mapped codec through the same checks as
// the built-in types. The defaulted equality is what the comparisons in make() call.
struct DeviceId {
    pg::Uuid value;
    friend bool operator==(const DeviceId&, const DeviceId&) = default;
};

}  // namespace
}  // namespace pgtest

// Sends a DeviceId as the uuid it holds and rebuilds it from the uuid read back. The
// specialization has to stand in a namespace enclosing pg and before the first use that would
// instantiate it, which is why pgtest is closed above and reopened below.
template <>
struct pg::Codec<pgtest::DeviceId> : pg::MappedCodec<pgtest::DeviceId, pg::Uuid> {
    static pg::Uuid to_stored(const pgtest::DeviceId& id) { return id.value; }
    static pgtest::DeviceId from_stored(pg::Uuid u) { return pgtest::DeviceId{u}; }
};

namespace pgtest {
namespace {

using namespace std::chrono;

// The text must be a valid hyphenated id, because the parse result is dereferenced without a
// check.
pg::Uuid uuid(std::string_view s) {
    return *pg::Uuid::parse(s);
}
pg::Timestamp micros_since_epoch(std::int64_t us) {
    return pg::Timestamp(microseconds(us));
}
asio::ip::address ip(const char* s) {
    return asio::ip::make_address(s);
}

// One database serves the whole suite, created before its first test and deleted after its last.
// The tests can share it because they only select constants and leave nothing behind.
class CodecTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { db_ = new TestDatabase(); }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    static TestDatabase* db_;
};
TestDatabase* CodecTest::db_ = nullptr;

// One case: the value bound as $1 must equal the literal on the server, and
// the literal read back must equal the value.
struct Case {
    // An SQL expression pasted into the query text. It fixes its own type, by a cast where needed,
    // so that selecting it alone yields a column of the type under test.
    std::string literal;
    // Hides the value's C++ type, so that cases of different types fit in one vector.
    std::function<asio::awaitable<void>(pg::Executor, const std::string&)> check;
};

// Builds a case whose check runs three queries: the bound value against the literal, which tests
// encoding; the literal read as T, which tests decoding; and the bound value read back. The value
// lives in the closure, not in the coroutine, so the Case must outlive the awaited check.
template <class T>
Case make(std::string literal, T value) {
    return Case{std::move(literal),
                [value](pg::Executor db, const std::string& lit) -> asio::awaitable<void> {
                    // With a plain = the NULL cases would compare to NULL instead of true. The
                    // parentheses keep the literal a single operand.
                    const std::string sent = "SELECT $1 IS NOT DISTINCT FROM (" + lit + ")";
                    auto same = co_await db.query_value<bool>(sent, value);
                    CO_ASSERT_OK(same);
                    EXPECT_TRUE(*same) << "bound value differs from " << lit;
                    auto back = co_await db.query_value<T>("SELECT " + lit);
                    CO_ASSERT_OK(back);
                    EXPECT_TRUE(*back == value) << "read value differs for " << lit;
                    // Nothing in this text gives $1 a type, so the column that comes back depends
                    // on the type sent with the parameter.
                    auto echo = co_await db.query_value<T>("SELECT $1", value);
                    CO_ASSERT_OK(echo);
                    EXPECT_TRUE(*echo == value) << "echo differs for " << lit;
                }};
}

TEST_F(CodecTest, ValuesRoundTripAndMatchTheServersLiterals) {
    const pg::Json json = boost::json::parse(R"({"a":[1,2.5,"x"],"b":null,"c":{"d":true}})");
    // Negative integers are in parentheses because :: binds tighter than the minus sign:
    // -32768::int2 would first cast 32768, which is out of range. Timestamps count microseconds
    // from 1970, so -1 is the last microsecond of 1969, and the infinities map to the ends of
    // pg::Timestamp. The dates lie on both sides of 2000-01-01, the server's own day zero.
    const std::vector<Case> cases = {
        make("true", true),
        make("false", false),
        make("(-32768)::int2", std::int16_t{-32768}),
        make("2147483647::int4", std::int32_t{2147483647}),
        make("(-2147483648)::int4", std::int32_t{-2147483647 - 1}),
        make("9223372036854775807::int8", std::int64_t{9223372036854775807}),
        make("(-1)::int8", std::int64_t{-1}),
        make("1.5::real", 1.5f),
        make("'-0.1'::float8", -0.1),
        make("'1e308'::float8", 1e308),
        make("''::text", std::string()),
        make("'héllo wörld ✓'::text", std::string("héllo wörld ✓")),
        make("E'a\\\\b''c'::text", std::string("a\\b'c")),
        make("'\\x00ff10'::bytea", pg::Bytes{0x00, 0xff, 0x10}),
        make("''::bytea", pg::Bytes{}),
        make("'0190a6f1-7c2e-7abc-8def-0123456789ab'::uuid",
             uuid("0190a6f1-7c2e-7abc-8def-0123456789ab")),
        make("'0190a6f1-7c2e-7abc-8def-0123456789ab'::uuid",
             DeviceId{uuid("0190a6f1-7c2e-7abc-8def-0123456789ab")}),
        make("'1970-01-01 00:00:00+00'::timestamptz", micros_since_epoch(0)),
        make("'2024-02-29 12:34:56.123456+00'::timestamptz", micros_since_epoch(1709210096123456)),
        make("'1969-12-31 23:59:59.999999+00'::timestamptz", micros_since_epoch(-1)),
        make("'infinity'::timestamptz", pg::Timestamp::max()),
        make("'-infinity'::timestamptz", pg::Timestamp::min()),
        make("'2000-01-01'::date", pg::Date(sys_days(year(2000) / 1 / 1))),
        make("'1999-12-31'::date", pg::Date(sys_days(year(1999) / 12 / 31))),
        make("'2038-01-19'::date", pg::Date(sys_days(year(2038) / 1 / 19))),
        make("'{\"a\":[1,2.5,\"x\"],\"b\":null,\"c\":{\"d\":true}}'::jsonb", json),
        make("'\"text\"'::jsonb", pg::Json("text")),
        make("'10.1.2.3'::inet", pg::Inet{ip("10.1.2.3")}),
        make("'10.1.2.3/24'::inet", pg::Inet{ip("10.1.2.3"), 24}),
        make("'2001:db8::1'::inet", pg::Inet{ip("2001:db8::1")}),
        make("'192.0.2.7'::inet", ip("192.0.2.7")),
        make("'198.51.100.0/24'::cidr", pg::Cidr{ip("198.51.100.0"), 24}),
        make("'2001:db8::/32'::cidr", pg::Cidr{ip("2001:db8::"), 32}),
        make("'08:00:2b:01:02:03'::macaddr", pg::MacAddr{{0x08, 0x00, 0x2b, 0x01, 0x02, 0x03}}),
        make("ARRAY['0190a6f1-7c2e-7abc-8def-0123456789ab','00000000-0000-0000-0000-000000000000']"
             "::uuid[]",
             std::vector<pg::Uuid>{uuid("0190a6f1-7c2e-7abc-8def-0123456789ab"), pg::Uuid{}}),
        make("ARRAY[]::uuid[]", std::vector<pg::Uuid>{}),
        make("ARRAY['a','','c,d']::text[]", std::vector<std::string>{"a", "", "c,d"}),
        make("ARRAY['a',NULL]::text[]", std::vector<std::optional<std::string>>{"a", std::nullopt}),
        make("ARRAY[1,2,3]::int8[]", std::vector<std::int64_t>{1, 2, 3}),
        make("NULL::int4", std::optional<std::int32_t>{}),
        make("7::int4", std::optional<std::int32_t>{7}),
        make("NULL::uuid", std::optional<pg::Uuid>{}),
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_->url(Login::Owner), seconds(10));
        CO_ASSERT_OK(c);
        for (const auto& k : cases) {
            // Awaited one at a time on the single connection; the literal is passed by reference
            // and stays valid because the vector outlives the loop.
            co_await k.check(*c, k.literal);
        }
    });
}

// What reading a column as the wrong type gives back.
TEST_F(CodecTest, MismatchedReadsAreErrorsNotValues) {
    // The int in the result is a filler that gives every reader one signature, whatever type it
    // tries to read; only the error matters.
    struct Mismatch {
        const char* sql;
        std::function<pg::Result<int>(const pg::Row&)> read;
        pg::ErrorKind expected;
    };
    // Turns a type into a reader of column 0. The type travels in an empty std::type_identity, so
    // no value of it has to be constructed.
    auto as = [](auto tag) {
        using T = typename decltype(tag)::type;
        return [](const pg::Row& r) -> pg::Result<int> {
            auto v = r.get<T>(0);
            if (!v) {
                return std::unexpected(v.error());
            }
            return 0;
        };
    };
    // An int8 is refused as int32 even though the value 1 would fit: the column's type decides,
    // not the value. A NULL column gives UnexpectedNull, while a NULL inside an array read into
    // plain strings gives Type. Columns count from 0, so index 1 of a one-column row is past the
    // end and fails like an unknown name.
    const std::vector<Mismatch> cases = {
        {"SELECT 'x'::text", as(std::type_identity<std::int32_t>{}), pg::ErrorKind::Type},
        {"SELECT 1::int8", as(std::type_identity<std::int32_t>{}), pg::ErrorKind::Type},
        {"SELECT 1::int4", as(std::type_identity<pg::Uuid>{}), pg::ErrorKind::Type},
        {"SELECT '10.0.0.0/8'::cidr", as(std::type_identity<asio::ip::address>{}),
         pg::ErrorKind::Type},
        {"SELECT NULL::text", as(std::type_identity<std::string>{}), pg::ErrorKind::UnexpectedNull},
        {"SELECT ARRAY['a',NULL]::text[]", as(std::type_identity<std::vector<std::string>>{}),
         pg::ErrorKind::Type},
        {"SELECT 1",
         [](const pg::Row& r) -> pg::Result<int> {
             auto v = r.get<std::int32_t>(1);
             return v ? pg::Result<int>(0) : std::unexpected(v.error());
         },
         pg::ErrorKind::NoSuchColumn},
        {"SELECT 1 AS one",
         [](const pg::Row& r) -> pg::Result<int> {
             auto v = r.get<std::int32_t>("two");
             return v ? pg::Result<int>(0) : std::unexpected(v.error());
         },
         pg::ErrorKind::NoSuchColumn},
    };
    run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto c = co_await pg::connect(ex, db_->url(Login::Owner), seconds(10));
        CO_ASSERT_OK(c);
        for (const auto& k : cases) {
            auto rows = co_await c->query(k.sql);
            // The query itself has to succeed; the expected error comes from the read that
            // follows. Each statement returns one row, which front() relies on.
            CO_ASSERT_OK(rows);
            auto r = k.read(rows->front());
            EXPECT_FALSE(r.has_value()) << k.sql;
            // error() may only be called when there is no value, so an unexpected success is
            // reported above and skipped here.
            if (!r) {
                EXPECT_EQ(r.error().kind, k.expected) << k.sql << ": " << pg::describe(r.error());
            }
        }
        // Widening reads and reads by name work.
        auto rows =
            co_await c->query("SELECT 5::int2 AS small, 6::int4 AS mid, NULL::int8 AS none");
        CO_ASSERT_OK(rows);
        // Reads the columns by position: int2 and int4 widen to int64, and the NULL is accepted
        // because its target is optional.
        auto t = rows->front().as<std::int64_t, std::int64_t, std::optional<std::int64_t>>();
        CO_ASSERT_OK(t);
        EXPECT_EQ(std::get<0>(*t), 5);
        EXPECT_EQ(std::get<1>(*t), 6);
        EXPECT_FALSE(std::get<2>(*t).has_value());
        // A failed read becomes 0 and so shows up as a mismatch with 6.
        EXPECT_EQ(rows->front().get<std::int32_t>("mid").value_or(0), 6);
    });
}

// Needs no database, so it stands outside the fixture. Uppercase input is accepted but comes back
// in lowercase.
TEST(UuidText, ParsesOnlyTheHyphenatedForm) {
    const std::string canonical = "0190a6f1-7c2e-7abc-8def-0123456789ab";
    EXPECT_EQ(pg::Uuid::parse(canonical)->to_string(), canonical);
    EXPECT_EQ(pg::Uuid::parse("0190A6F1-7C2E-7ABC-8DEF-0123456789AB")->to_string(), canonical);
    // The empty, unhyphenated, shortened and braced texts have 0, 32, 35 and 38 characters and
    // fail the length check. The other two have 36: the g is rejected as a digit in the last pair,
    // and the + at index 8 where a hyphen must stand.
    for (const char* bad :
         {"", "0190a6f17c2e7abc8def0123456789ab", "0190a6f1-7c2e-7abc-8def-0123456789a",
          "0190a6f1-7c2e-7abc-8def-0123456789ag", "{0190a6f1-7c2e-7abc-8def-0123456789ab}",
          "0190a6f1+7c2e-7abc-8def-0123456789ab"}) {
        EXPECT_FALSE(pg::Uuid::parse(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace pgtest
