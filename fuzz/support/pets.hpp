/*
 * Builds a complete GraphQL schema over constant JSON records, for running arbitrary queries
 * against. The records are parsed once and shared; resolvers hand out borrowed views of them
 * through find_by_id and all, or build fresh values, and no resolver writes to them, so one
 * request cannot change what the next one sees. pets_schema collects types that name each other by
 * string, attaches resolvers with resolved and resolved_async, takes its event streams from
 * counted, and then builds the whole, aborting if the definition itself is refused.
 */
#pragma once

// The schema the GraphQL execution targets run against: every kind of type
// (interfaces below interfaces, unions, enums, a one-of input, a custom
// scalar, all three roots), resolved from a small in-memory pet shop with
// sync, async and failing resolvers and finite subscriptions, and the depth
// and complexity limits on.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <memory>
#include <string>

#include "graphql/schema.hpp"
#include "graphql/subscription.hpp"
#include "validation_schema.hpp"

namespace pelko::fuzz {

namespace json = boost::json;
using namespace graphql;

// The schema's options are set from these two constants, so code that compares against them sees
// the limits the schema was built with.
inline constexpr unsigned pets_depth_limit = 8;
inline constexpr unsigned pets_complexity_limit = 200;

// The gaps are part of the data: Fido has no nickname, Grace has no relative key while Ada's is
// null, and no device has a parent or site. People and animals carry __typename because they
// appear behind interfaces and unions; Device belongs to none, so its records go without.
inline json::value pets_data() {
    return json::parse(R"({
      "humans": [
        {"__typename": "Human", "id": "h1", "name": "Ada", "relative": null},
        {"__typename": "Human", "id": "h2", "name": "Grace"}
      ],
      "dogs": [
        {"__typename": "Dog", "id": "d1", "name": "Rex", "barks": true, "nickname": "R",
         "status": "UP"},
        {"__typename": "Dog", "id": "d2", "name": "Fido", "barks": false, "status": "DOWN"}
      ],
      "cats": [
        {"__typename": "Cat", "id": "c1", "name": "Tom", "meows": true, "nickname": 3,
         "lives": [1, 2, 3]}
      ],
      "devices": [
        {"id": "v1", "name": "router", "status": "UP", "tags": ["edge"]},
        {"id": "v2", "name": "nas", "status": "DEGRADED", "tags": []}
      ]
    })");
}

// The static lives until the program exits, which is what keeps borrowed outputs valid after a
// resolver returns. It must stay unchanged once parsed, since those outputs point into it.
inline const json::value& pets() {
    static const json::value data = pets_data();
    return data;
}

// Ids are unique over the four arrays, so the first match is the only one. The search does not
// look at the type the calling field promises: "d1" given to the human field finds a dog. An
// unknown id gives a null output, not an error.
inline Output find_by_id(std::string_view id) {
    for (const char* kind : {"humans", "dogs", "cats", "devices"}) {
        for (const auto& v : pets().at(kind).as_array()) {
            if (v.at("id").as_string() == id) {
                return Output::borrow(v);
            }
        }
    }
    return nullptr;
}

// The kind must be a key of the data, as at() throws otherwise. Each call makes a new vector of
// borrowed items, so callers may shrink or extend the list without touching the shared records.
inline Output all(const char* kind) {
    std::vector<Output> out;
    for (const auto& v : pets().at(kind).as_array()) {
        out.push_back(Output::borrow(v));
    }
    return Output::list(std::move(out));
}

// Takes the field by value and returns it, so that a resolver can be attached inside a braced
// field list.
inline Field resolved(Field f, SyncResolver r) {
    f.resolve = std::move(r);
    return f;
}

inline Field resolved_async(Field f, AsyncResolver r) {
    f.resolve_async = std::move(r);
    return f;
}

// A stream of `count` values of `make`, then the end; an odd step fails.
inline SubscriptionStream counted(int count, std::function<Output(int)> make) {
    // The position is held by shared pointer because the lambda is not mutable and copies of the
    // stream's function must share one count.
    auto step = std::make_shared<int>(0);
    return SubscriptionStream(
        [count, make = std::move(make), step]() -> asio::awaitable<SubscriptionStream::Event> {
            // Posting to the executor makes each event suspend for real instead of completing at
            // once. The captures are read after that suspension, so the function object must
            // outlive the event being awaited.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            int i = (*step)++;
            // With count 3 the calls give make(0), an error, make(2) and then the end. The step
            // advances before the error too, so a reader that goes on after it gets the next
            // value, and further calls after the end give the end again.
            if (i >= count) {
                co_return std::nullopt;
            }
            if (i == 1) {
                co_return std::unexpected(Error{.message = "The second event failed."});
            }
            co_return make(i);
        });
}

inline Schema pets_schema() {
    using test::arg;
    using test::field;
    using test::object;
    // Types may be added in any order: Query names Node, Dog and others that are added only later,
    // and the names are matched up by the time of the build.
    SchemaBuilder b;
    // A factory, because Named and the three types that implement it each need a field of their
    // own. One definition also keeps the upper argument the same on all of them, as GraphQL
    // requires of a field that implements an interface's.
    const auto name_field = [] {
        return resolved(
            field("name", "String", {arg("upper", "Boolean", false)}),
            [](const ResolveContext& c) -> std::expected<Output, Error> {
                const auto& parent = c.parent().json();
                if (!parent.is_object() || !parent.as_object().contains("name")) {
                    return Output(nullptr);
                }
                std::string name(parent.at("name").as_string());
                if (c.arg("upper") && c.arg("upper")->as_bool()) {
                    for (auto& ch : name) {
                        // toupper is undefined for negative values, which a plain char can hold
                        // for bytes above 0x7F, hence the cast to unsigned char first.
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                }
                return Output(name);
            });
    };
    // Returns the arguments as JSON text, so the response itself shows which values reached the
    // resolver.
    const auto echo = [](const ResolveContext& c) -> std::expected<Output, Error> {
        return Output(json::serialize(c.args()));
    };
    b.add(object(
        "Query",
        {
            resolved(field("node", "Node", {arg("id", "ID!")}),
                     [](const ResolveContext& c) -> std::expected<Output, Error> {
                         return find_by_id(c.arg("id")->as_string());
                     }),
            resolved(field("dog", "Dog"),
                     [](const ResolveContext&) -> std::expected<Output, Error> {
                         return Output::borrow(pets().at("dogs").at(0));
                     }),
            resolved_async(
                field("human", "Human", {arg("id", "ID")}),
                [](const ResolveContext& c) -> asio::awaitable<std::expected<Output, Error>> {
                    // The context is a reference and is read after this suspension, so the
                    // executor has to keep it alive until the coroutine finishes.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    const auto* id = c.arg("id");
                    // The argument is nullable: left out it may be a null pointer, written as null
                    // it is a JSON null. Both end in the error.
                    if (!id || id->is_null()) {
                        co_return std::unexpected(c.error("No human asked for."));
                    }
                    co_return find_by_id(id->as_string());
                }),
            resolved(field("pets", "[Pet]"),
                     [](const ResolveContext&) -> std::expected<Output, Error> {
                         auto dogs = all("dogs");
                         auto cats = all("cats");
                         for (auto& c : cats.items()) {
                             dogs.items().push_back(std::move(c));
                         }
                         // The list becomes Rex, Fido, Tom and null. It mixes both members of the
                         // union, and the null is allowed because the items of [Pet] are nullable.
                         dogs.items().push_back(nullptr);
                         return dogs;
                     }),
            resolved(field("catOrHuman", "CatOrHuman"),
                     [](const ResolveContext&) -> std::expected<Output, Error> {
                         return Output::borrow(pets().at("cats").at(0));
                     }),
            resolved(field("devices", "[Device!]!",
                           {arg("filter", "DeviceFilter"), arg("first", "Int", 20),
                            arg("order", "Order")}),
                     [](const ResolveContext& c) -> std::expected<Output, Error> {
                         auto first = c.arg("first")->as_int64();
                         // This must come before the cast below: -1 as a size_t would be a huge
                         // number and would pass for no limit at all.
                         if (first < 0) {
                             return std::unexpected(c.error("first must not be negative."));
                         }
                         auto list = all("devices");
                         // Only ever shrinks the list. With two devices, first 1 leaves the
                         // router, 0 leaves an empty list, and 2 or the default 20 leaves both.
                         if (static_cast<std::size_t>(first) < list.items().size()) {
                             list.items().resize(static_cast<std::size_t>(first));
                         }
                         return list;
                     }),
            resolved(field("device", "Device", {arg("lookup", "Lookup!")}),
                     [](const ResolveContext& c) -> std::expected<Output, Error> {
                         const auto& lookup = c.arg("lookup")->as_object();
                         // Lookup is a one-of input, so exactly one member is given and an id that
                         // is present is not null. A lookup by name or address falls through to
                         // the record below.
                         if (const auto* id = lookup.if_contains("id")) {
                             return find_by_id(id->as_string());
                         }
                         // A device that is not there breaks its non-null fields.
                         return Output(json::value(json::object{{"id", "gone"}}));
                     }),
            resolved(field("echo", "String",
                           {arg("int", "Int"), arg("float", "Float"), arg("string", "String"),
                            arg("bool", "Boolean"), arg("id", "ID"), arg("status", "Status"),
                            arg("list", "[Int]"), arg("nested", "[[Int!]!]"), arg("cidr", "Cidr"),
                            arg("filter", "DeviceFilter")}),
                     echo),
            resolved(field("need", "String",
                           {arg("required", "Int!"), arg("reqList", "[Int!]!"),
                            arg("withDefault", "Int!", 1)}),
                     echo),
            resolved(field("expensive", "[Device]", {}, 10u),
                     [](const ResolveContext&) -> std::expected<Output, Error> {
                         return all("devices");
                     }),
        }));
    b.add(object("Node", {field("id", "ID!")}, {}, TypeKind::Interface));
    // Named itself implements Node, so GraphQL requires each type that implements Named to list
    // Node as well; Dog, Cat and Human do.
    b.add(object("Named", {field("id", "ID!"), name_field()}, {"Node"}, TypeKind::Interface));
    b.add(object(
        "Dog",
        {field("id", "ID!"), name_field(), field("barks", "Boolean"), field("nickname", "String"),
         resolved(field("owner", "Human"),
                  [](const ResolveContext&) -> std::expected<Output, Error> {
                      return Output::borrow(pets().at("humans").at(0));
                  }),
         resolved(field("doesKnowCommand", "Boolean", {arg("command", "DogCommand!")}),
                  [](const ResolveContext& c) -> std::expected<Output, Error> {
                      // Enum values arrive as their names, so SIT and DOWN give true and HEEL
                      // gives false.
                      return Output(c.arg("command")->as_string() != "HEEL");
                  }),
         resolved(field("isHouseTrained", "Boolean!", {arg("atOtherHomes", "Boolean", true)}),
                  [](const ResolveContext& c) -> std::expected<Output, Error> {
                      // Leaving the argument out gives the default true, so only a null written by
                      // the caller gets here.
                      if (c.arg("atOtherHomes")->is_null()) {
                          return Output(nullptr);  // breaks the non-null field on purpose
                      }
                      return Output(c.arg("atOtherHomes")->as_bool());
                  }),
         field("status", "Status")},
        {"Named", "Node"}));
    // The nickname is an Int here and a String on Dog, so a query that selects both under one
    // response name conflicts in validation.
    b.add(object("Cat",
                 {field("id", "ID!"), name_field(), field("meows", "Boolean"),
                  field("nickname", "Int"), field("lives", "[Int!]!")},
                 {"Named", "Node"}));
    // Human.pets leads to Dog and Dog.owner back to Human, and friends leads from Human to Human,
    // so a query can nest as deep as it likes until the depth limit stops it.
    b.add(object(
        "Human",
        {field("id", "ID!"), name_field(),
         resolved(
             field("pets", "[Pet!]!"),
             [](const ResolveContext&) -> std::expected<Output, Error> { return all("dogs"); }),
         resolved_async(
             field("friends", "[Human]", {arg("first", "Int", 10), arg("after", "String")}),
             [](const ResolveContext& c) -> asio::awaitable<std::expected<Output, Error>> {
                 co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                 auto list = all("humans");
                 const auto* first = c.arg("first");
                 // A missing, null or negative count, or one of 2 and more, leaves both humans in
                 // the list; 1 leaves only Ada.
                 if (first && first->is_int64() && first->as_int64() >= 0 &&
                     static_cast<std::size_t>(first->as_int64()) < list.items().size()) {
                     list.items().resize(static_cast<std::size_t>(first->as_int64()));
                 }
                 co_return list;
             }),
         field("relative", "Human")},
        {"Named", "Node"}));
    b.add(test::union_of("Pet", {"Dog", "Cat"}));
    b.add(test::union_of("CatOrHuman", {"Cat", "Human"}));
    b.add(test::enumeration("DogCommand", {"SIT", "HEEL", "DOWN"}));
    b.add(test::enumeration("Status", {"UP", "DOWN", "DEGRADED"}));
    b.add(test::enumeration("Order", {"ASC", "DESC"}));
    Type cidr;
    cidr.kind = TypeKind::Scalar;
    cidr.name = "Cidr";
    cidr.scalar.parse_value = [](const json::value& v) -> std::expected<json::value, std::string> {
        if (!v.is_string() || v.as_string().find('/') == json::string::npos) {
            return std::unexpected(std::string("Not a network."));
        }
        return v;
    };
    cidr.scalar.serialize = [](const json::value& v) -> std::expected<json::value, std::string> {
        return v;
    };
    b.add(std::move(cidr));
    // The filter contains itself, which GraphQL allows because the nested member is nullable and
    // so the nesting can end.
    b.add(test::input(
        "DeviceFilter",
        {arg("status", "[Status!]"), arg("search", "String"), arg("site", "ID"),
         arg("near", "Cidr"), arg("nested", "DeviceFilter"), arg("order", "Order", "ASC")}));
    b.add(test::input("NewDevice", {arg("name", "String!"), arg("port", "Int", 22),
                                    arg("tags", "[String!]"), arg("address", "Cidr")}));
    // The last argument makes this the one-of input. GraphQL then requires its members to be
    // nullable and without defaults, so keep both when adding one.
    b.add(test::input("Lookup", {arg("id", "ID"), arg("name", "String"), arg("address", "Cidr")},
                      true));
    b.add(object("Device",
                 {field("id", "ID!"), field("name", "String!"), field("status", "Status!"),
                  field("tags", "[String!]!"), field("parent", "Device"), field("site", "Site")}));
    b.add(object("Site",
                 {field("id", "ID!"), field("name", "String"), field("devices", "[Device!]!")}));
    b.add(object("Mutation",
                 {resolved(field("createDevice", "Device", {arg("input", "NewDevice!")}),
                           [](const ResolveContext& c) -> std::expected<Output, Error> {
                               json::object device = c.arg("input")->as_object();
                               device["id"] = "new";
                               device["status"] = "UP";
                               // Device.tags is non-null, so a missing or null list becomes an
                               // empty one; otherwise selecting tags on the new device would fail.
                               // The device lives only in this response: nothing is stored, and
                               // looking up "new" later finds nothing.
                               if (!device.contains("tags") || device["tags"].is_null()) {
                                   device["tags"] = json::array();
                               }
                               return Output(json::value(std::move(device)));
                           }),
                  resolved(field("deleteDevice", "Boolean", {arg("id", "ID!")}),
                           [](const ResolveContext& c) -> std::expected<Output, Error> {
                               // Nothing is removed. The answer only says whether some record has
                               // the id, so "v1" gives true every time, "d1" does too, and an
                               // unknown id gives false.
                               return Output(!find_by_id(c.arg("id")->as_string()).is_null());
                           })}));
    Field changed = field("deviceChanged", "Device", {arg("id", "ID")});
    changed.subscribe =
        [](const ResolveContext&) -> asio::awaitable<std::expected<SubscriptionStream, Error>> {
        co_return counted(3, [](int i) {
            // The remainder keeps the index within the two devices. Step 1 fails before this is
            // called, so the events are v1, an error, v1 again and the end.
            return Output::borrow(pets().at("devices").at(static_cast<std::size_t>(i % 2)));
        });
    };
    Field added = field("eventAdded", "String");
    added.subscribe =
        [](const ResolveContext& c) -> asio::awaitable<std::expected<SubscriptionStream, Error>> {
        // A field selected twice under one response name, as in { eventAdded eventAdded }, is
        // merged and carries two nodes. It is refused here, before any stream exists, unlike the
        // error counted gives in mid-stream.
        if (c.nodes().size() > 1) {
            co_return std::unexpected(c.error("One feed at a time."));
        }
        // Gives "event 0", then the error, then the end.
        co_return counted(2, [](int i) { return Output("event " + std::to_string(i)); });
    };
    b.add(object("Subscription", {std::move(changed), std::move(added)}));
    b.add(test::directive("onField", {DirectiveLocation::Field}, {arg("tag", "String")}));
    b.mutation("Mutation");
    b.subscription("Subscription");
    b.options(
        SchemaOptions{.depth_limit = pets_depth_limit, .complexity_limit = pets_complexity_limit});
    auto schema = build(std::move(b));
    // The definition does not depend on the fuzzer's input, so a failure here means the schema
    // above was changed into an invalid one. Aborting shows that at once, before any query runs.
    if (!schema) {
        std::fprintf(stderr, "%s\n", to_string(schema.error()).c_str());
        std::abort();
    }
    return *schema;
}

}  // namespace pelko::fuzz
