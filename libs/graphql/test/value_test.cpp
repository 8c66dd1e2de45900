#include "graphql/value.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace graphql {
namespace {

namespace json = boost::json;

// A resource that says when it is gone, on top of the default one.
class WatchedResource : public json::memory_resource {
  public:
    explicit WatchedResource(bool* gone) : gone_(gone) {}
    ~WatchedResource() override { *gone_ = true; }

  private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        return ::operator new(n, std::align_val_t(align));
    }
    void do_deallocate(void* p, std::size_t, std::size_t align) override {
        ::operator delete(p, std::align_val_t(align));
    }
    bool do_is_equal(const json::memory_resource& other) const noexcept override {
        return this == &other;
    }
    bool* gone_;
};

struct Seen {
    Output::Kind kind;
    json::value json;
    std::string type_name;
    std::size_t items;
    const int* object;
};

Seen seen(const Output& o) {
    const int* const* held = std::any_cast<const int*>(&o.any());
    return {o.kind(), o.json(), o.type_name(), o.items().size(), held ? *held : nullptr};
}

void expect_same(const Seen& a, const Seen& b) {
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.json, b.json);
    EXPECT_EQ(a.type_name, b.type_name);
    EXPECT_EQ(a.items, b.items);
    EXPECT_EQ(a.object, b.object);
}

// Every kind of output survives a copy, a move and both assignments with
// what it holds: leaves kept in place and values that own memory alike.
TEST(Output, CopiesAndMovesKeepEveryKindOfValue) {
    static const int target = 7;
    const json::value document = json::parse(R"({"a":[1,2,{"b":"c"}]})");
    std::vector<Output> cases;
    cases.emplace_back();
    cases.emplace_back(std::int64_t{-5});
    cases.emplace_back(2.5);
    cases.emplace_back(true);
    cases.emplace_back("short");
    cases.emplace_back(std::string(100, 'x'));
    cases.emplace_back(json::value(json::parse(R"({"k":"v","n":[1,2]})")));
    cases.emplace_back(Output(json::value(json::array{1, "two"})).typed("Pair"));
    cases.emplace_back(Output::object(&target, "Item"));
    cases.emplace_back(Output::list({Output(1), Output("two"), Output::object(&target)}));
    cases.emplace_back(Output::borrow(document.at("a")));
    static const std::string text(50, 'b');
    cases.emplace_back(Output::borrow(text));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Seen original = seen(cases[i]);
        Output copy(cases[i]);
        expect_same(seen(copy), original);
        Output moved(std::move(copy));
        expect_same(seen(moved), original);
        Output assigned("to be replaced");
        assigned = cases[i];
        expect_same(seen(assigned), original);
        Output move_assigned(Output::list({Output(1)}));
        move_assigned = std::move(assigned);
        expect_same(seen(move_assigned), original);
        expect_same(seen(cases[i]), original);
    }
}

// A borrowed text stays its owner's through copies and moves, and is made
// a JSON string only when one is asked for.
TEST(Output, LendsABorrowedTextUntilItIsAskedForAsJson) {
    const std::string owner(100, 't');
    Output lent = Output::borrow(owner);
    EXPECT_EQ(lent.kind(), Output::Kind::Json);
    EXPECT_EQ(lent.borrowed_text(), &owner);
    Output copy(lent);
    Output moved(std::move(copy));
    EXPECT_EQ(moved.borrowed_text(), &owner);
    EXPECT_EQ(moved.json(), json::value(owner));
    Output after(moved);
    EXPECT_EQ(after.json(), json::value(owner));
    EXPECT_EQ(after.borrowed_text(), &owner);
    EXPECT_EQ(Output("text").borrowed_text(), nullptr);
    EXPECT_EQ(Output(owner).borrowed_text(), nullptr);
}

// A leaf on a shared resource keeps the resource alive as long as some
// output holds it, and releases it once none does.
TEST(Output, AScalarOnASharedResourceHoldsItUntilTheLastCopyGoes) {
    bool gone = false;
    {
        json::storage_ptr sp = json::make_shared_resource<WatchedResource>(&gone);
        Output first(json::value(std::int64_t{3}, sp));
        sp = {};
        EXPECT_FALSE(gone);
        Output second(first);
        Output third(std::move(first));
        first = Output();
        EXPECT_FALSE(gone);
        EXPECT_EQ(second.json(), json::value(3));
        EXPECT_EQ(third.json(), json::value(3));
        second = Output(1);
        EXPECT_FALSE(gone) << "the third output still holds it";
    }
    EXPECT_TRUE(gone);
}

TEST(Output, TakesTheValueOfItsOwnItem) {
    Output list = Output::list({Output(1), Output::list({Output("x"), Output("y")})});
    list = list.items()[1];
    ASSERT_EQ(list.items().size(), 2u);
    EXPECT_EQ(list.items()[0].json(), json::value("x"));
    list = std::move(list.items()[1]);
    EXPECT_EQ(list.kind(), Output::Kind::Json);
    EXPECT_EQ(list.json(), json::value("y"));
}

// Values of several sizes that count how many of them are alive and tell
// apart what each holds.
template <std::size_t N>
struct Counted {
    static inline int alive = 0;
    std::array<char, N> bytes{};
    std::string text;
    explicit Counted(std::string t) : text(std::move(t)) { ++alive; }
    Counted(const Counted& o) : bytes(o.bytes), text(o.text) { ++alive; }
    Counted(Counted&& o) noexcept : bytes(o.bytes), text(std::move(o.text)) { ++alive; }
    ~Counted() { --alive; }
};
using Small = Counted<8>;
using Aligned = Counted<40>;
using Large = Counted<400>;  // larger than the room small values share

int alive() {
    return Small::alive + Aligned::alive + Large::alive;
}

TEST(Data, KeepsEachValueUntilTheLastMapHoldingItGoes) {
    {
        std::optional<Data> copy;
        std::optional<Data> moved;
        const Small* first = nullptr;
        {
            Data d;
            d.set(Small("s"));
            d.set(Aligned("a"));
            d.set(Large("l"));
            d.set(7);
            first = d.get<Small>();
            // More values than one room holds, and a replaced one.
            for (int i = 0; i < 20; ++i)
                d.set(Aligned("a" + std::to_string(i)));
            d.set(std::string("text"));
            ASSERT_EQ(d.get<Small>(), first);  // values never move
            EXPECT_EQ(d.get<Aligned>()->text, "a19");
            EXPECT_EQ(d.get<Large>()->text, "l");
            EXPECT_EQ(*d.get<int>(), 7);
            copy.emplace(d);
            // A copy sets values of its own without touching the original's.
            copy->set(Small("copy"));
            copy->set(Counted<16>("only in the copy"));
            EXPECT_EQ(d.get<Small>()->text, "s");
            EXPECT_EQ(d.get<Counted<16>>(), nullptr);
            d.set(Small("original"));
            EXPECT_EQ(copy->get<Small>()->text, "copy");
            moved.emplace(std::move(d));
            moved->set(Large("moved"));
        }
        EXPECT_EQ(copy->get<Aligned>()->text, "a19");
        EXPECT_EQ(copy->get<Large>()->text, "l");
        EXPECT_EQ(copy->get<Counted<16>>()->text, "only in the copy");
        EXPECT_EQ(moved->get<Small>()->text, "original");
        EXPECT_EQ(moved->get<Large>()->text, "moved");
        EXPECT_EQ(*moved->get<std::string>(), "text");
        moved.reset();
        EXPECT_EQ(copy->get<Large>()->text, "l");
        EXPECT_GT(alive(), 0);
    }
    EXPECT_EQ(alive(), 0);  // each value destroyed, and destroyed once
    EXPECT_EQ(Counted<16>::alive, 0);
}

}  // namespace
}  // namespace graphql
