/*
 * Gives typed access to parsed JSON: document parses the text, record lines up an object or array
 * with a list of fields, and the small readers convert one value each. A mismatch comes back as
 * nullopt or a null pointer. The pointers from record and array point into the value passed in,
 * which must outlive them.
 */
#include "agent_core/wire/reader.hpp"

#include <cmath>

#include "json/read.hpp"

namespace agent_core::wire::reader {

std::optional<json::Value> document(std::string_view body) {
    json::ReadOptions options;
    options.max_depth = kMaxDepth;
    // Lets repeated keys through the parser, so that record can refuse a repeated field it knows
    // and ignore a repeated key it does not.
    options.repeated_keys = true;
    auto read = json::parse(body, options);
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

// Returns one pointer per field, in the order of fields. An array is matched by position and must
// have exactly as many elements, so an optional field is left out there by sending null.
std::optional<std::vector<const json::Value*>> record(const json::Value& value,
                                                      std::initializer_list<Field> fields) {
    std::vector<const json::Value*> out(fields.size(), nullptr);
    std::vector<bool> seen(fields.size(), false);
    if (const json::Array* a = value.if_array()) {
        if (a->size() != fields.size()) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < a->size(); ++i) {
            out[i] = &(*a)[i];
            seen[i] = true;
        }
    } else if (const json::Object* o = value.if_object()) {
        for (const json::Member& m : *o) {
            std::size_t i = 0;
            for (const Field& f : fields) {
                if (f.name == m.key) {
                    break;
                }
                ++i;
            }
            // The search ran off the end, so the key is not a listed field and is skipped.
            if (i == fields.size()) {
                continue;
            }
            if (seen[i]) {
                return std::nullopt;
            }
            seen[i] = true;
            out[i] = &m.value;
        }
    } else {
        return std::nullopt;
    }
    std::size_t i = 0;
    for (const Field& f : fields) {
        if (f.required && !seen[i]) {
            return std::nullopt;
        }
        // An optional null becomes a null pointer, the same as an absent member. A required null
        // keeps its pointer and is left to the reader of that field.
        if (!f.required && out[i] != nullptr && out[i]->is_null()) {
            out[i] = nullptr;
        }
        ++i;
    }
    return out;
}

std::optional<std::string> text(const json::Value& value) {
    if (const std::string* s = value.if_string()) {
        return *s;
    }
    return std::nullopt;
}

std::optional<bool> boolean(const json::Value& value) {
    if (const bool* b = value.if_bool()) {
        return *b;
    }
    return std::nullopt;
}

// The bound is inclusive: with max 63, 63 is returned and 64 gives nullopt.
std::optional<std::uint64_t> integer(const json::Value& value, std::uint64_t max) {
    const json::Number* n = value.if_number();
    if (n == nullptr) {
        return std::nullopt;
    }
    auto v = n->to_uint64();
    if (!v || *v > max) {
        return std::nullopt;
    }
    return v;
}

std::optional<double> number(const json::Value& value) {
    const json::Number* n = value.if_number();
    if (n == nullptr) {
        return std::nullopt;
    }
    const double d = n->to_double();
    // A literal beyond the range of a double would otherwise reach callers as infinity.
    if (!std::isfinite(d)) {
        return std::nullopt;
    }
    return d;
}

const json::Array* array(const json::Value& value) {
    return value.if_array();
}

// Takes a word either as a string or as an object with one null member, so "amd" and {"amd":null}
// both give amd. Two members, or a value other than null, give nullopt.
std::optional<std::string> word(const json::Value& value) {
    if (const std::string* s = value.if_string()) {
        return *s;
    }
    if (const json::Object* o = value.if_object()) {
        if (o->size() == 1 && o->begin()->value.is_null()) {
            return o->begin()->key;
        }
    }
    return std::nullopt;
}

}  // namespace agent_core::wire::reader
