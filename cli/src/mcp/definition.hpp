#pragma once

// One assistant tool as an assistant reads it: name, description, the JSON
// schema of its input and of its result, and how far it reaches into the hub.
// Input schemas are built from small field tables, once per input record.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace cli::mcp {

enum class Access : std::uint8_t { read, change, changeNeedsSignIn };
enum class Effect : std::uint8_t { none, creates, changes, triggers, removes };

// One row of a result shape: a key, its JSON type word and its text.
struct ResultField {
    std::string_view name;
    std::string_view type;
    std::string_view description;
};

using Schema = std::shared_ptr<const json::Value>;

struct Definition {
    std::string_view name;
    std::string_view description;
    Schema inputSchema;
    Schema outputSchema;
    Access access = Access::read;
    Effect effect = Effect::none;

    // The same definition with the result shape made from the rows, plus
    // "truncated" and "note".
    Definition returns(std::initializer_list<ResultField> rows) &&;

    // The same definition with the result row `name` admitting null beside
    // its type, for a row whose description promises null when there is
    // nothing: a client that checks the answer against the shape takes it.
    Definition or_null(std::string_view name) &&;
};

namespace schema {

// An enumeration, placed under "$defs" by its name.
struct Enum {
    std::string_view name;
    std::string_view description;  // empty: none written
    std::vector<std::string_view> values;
};

// How a field may be given.
enum class Presence {
    required,   // listed in "required"
    optional,   // may be absent or null: the schema admits null
    omittable,  // may be absent, never null, no default written
    defaulted,  // may be absent; "default" carries the value
};

struct Field {
    std::string_view name;
    json::Value schema;  // the field's own schema, before null is admitted
    Presence presence = Presence::required;
    std::string_view description;
    json::Value default_value;      // for defaulted
    std::vector<const Enum*> uses;  // enumerations it references
    bool write_only = false;
};

using Fields = std::vector<Field>;

Field text(std::string_view name, std::string_view description,
           Presence presence = Presence::required);
Field flag(std::string_view name, std::string_view description,
           Presence presence = Presence::required);
// A yes/no field whose default false is written into the schema.
Field flag_off(std::string_view name, std::string_view description);
Field uint8(std::string_view name, std::string_view description, Presence presence);
Field uint32(std::string_view name, std::string_view description, Presence presence);
Field int32(std::string_view name, std::string_view description, Presence presence);
Field int64(std::string_view name, std::string_view description,
            Presence presence = Presence::required);
// Any JSON value: the schema holds only the description.
Field untyped(std::string_view name, std::string_view description, Presence presence);
Field one_of(std::string_view name, const Enum& e, std::string_view description, Presence presence);
// Lists: of texts, of 64-bit integers, of untyped values, of an enumeration.
// A defaulted list defaults to [].
Field texts(std::string_view name, std::string_view description, Presence presence);
Field int64s(std::string_view name, std::string_view description, Presence presence);
Field values(std::string_view name, std::string_view description, Presence presence);
Field many_of(std::string_view name, const Enum& e, std::string_view description,
              Presence presence);

// The shared paging arguments `limit` and `after`, merged into list inputs.
Fields page();

// The fields of a followed by those of b, as when b is embedded in a.
Fields merged(Fields a, const Fields& b);

// The stored schema of a record made of these fields, in order.
json::Value record(const Fields& fields);

}  // namespace schema

// A definition for an input schema built once and shared.
Definition define(std::string_view name, Access access, Effect effect, std::string_view description,
                  Schema input);

// Makes the shared schema of an input record; call it from a function-local
// static so that each record's schema is made once.
Schema input_schema(const schema::Fields& fields);

// The meta-schema address of JSON Schema draft 2020-12.
inline constexpr std::string_view draft_2020_12 = "https://json-schema.org/draft/2020-12/schema";

}  // namespace cli::mcp
