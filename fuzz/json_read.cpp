// The strict JSON reader: what it accepts is UTF-8, within the nesting limit
// and JSON to any reader (Boost.JSON's too); written back, a document reads
// as the same document and writes the same again, through the bounded writer
// too when its buffer is just large enough, and not a byte smaller; every
// member is found again by its JSON Pointer; a refusal names a place inside
// the text.

#include <boost/json/parse.hpp>
#include <string>

#include "json/json.hpp"
#include "json/pointer.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/check.hpp"

namespace {

using pelko::fuzz::require;

std::size_t depth(const json::Value& v) {
    std::size_t most = 0;
    if (const auto* a = v.if_array()) {
        for (const auto& item : *a) {
            most = std::max(most, depth(item));
        }
        return most + 1;
    }
    if (const auto* o = v.if_object()) {
        for (const auto& m : *o) {
            most = std::max(most, depth(m.value));
        }
        return most + 1;
    }
    return 0;
}

std::string escaped(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Every value of the document is what its pointer finds (a few hundred at most).
void pointers(const json::Value& root, const json::Value& v, const std::string& at,
              std::size_t& budget) {
    if (budget == 0) {
        return;
    }
    --budget;
    require(json::is_pointer(at), "a member's path is a pointer", at);
    require(json::find(root, at) == &v, "a pointer finds its member", at);
    if (const auto* a = v.if_array()) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            pointers(root, (*a)[i], at + "/" + std::to_string(i), budget);
        }
    } else if (const auto* o = v.if_object()) {
        for (const auto& m : *o) {
            pointers(root, m.value, at + "/" + escaped(m.key), budget);
        }
    }
}

// The bounded writer, fed the document value by value.
void feed(json::SecretWriter& w, const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::Null:
            w.null();
            break;
        case json::Kind::Bool:
            w.boolean(*v.if_bool());
            break;
        case json::Kind::Number:
            w.number(*v.if_number());
            break;
        case json::Kind::String:
            w.string(*v.if_string());
            break;
        case json::Kind::Array:
            w.begin_array();
            for (const auto& item : *v.if_array()) {
                feed(w, item);
            }
            w.end_array();
            break;
        case json::Kind::Object:
            w.begin_object();
            for (const auto& m : *v.if_object()) {
                w.key(m.key);
                feed(w, m.value);
            }
            w.end_object();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = pelko::fuzz::text(data, size);
    const auto read = json::parse(text);
    // Whatever the text is, a pointer into it finds nothing or a value.
    if (read) {
        if (json::find(*read, text) != nullptr) {
            require(json::is_pointer(text), "only a pointer finds anything", text);
        }
    }
    if (!read) {
        require(read.error().offset <= size, "a refusal's place lies in the text",
                json::describe(read.error()));
        require(read.error().kind != json::ErrorKind::BufferFull, "reading fills no buffer");
        return 0;
    }
    require(pelko::fuzz::utf8(text), "only UTF-8 is read", text);
    require(depth(*read) <= json::max_depth, "nesting stays within its limit");
    // Boost.JSON refuses more than 32 levels by default: a bound of its
    // own, not of JSON, so it is given the strict reader's.
    boost::json::parse_options deep;
    deep.max_depth = json::max_depth;
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, deep);
    require(!ec, "what the strict reader takes is JSON to any reader", text);

    const std::string written = json::write(*read);
    const auto again = json::parse(written);
    require(again && *again == *read, "a written document reads as the same document", written);
    require(json::write(*again) == written, "writing is stable", written);

    std::size_t budget = 256;
    pointers(*read, *read, "", budget);

    {
        json::SecretWriter exact(written.size());
        feed(exact, *read);
        auto bytes = exact.finish();
        require(bytes && std::string(bytes->begin(), bytes->end()) == written,
                "the bounded writer writes what the writer writes", written);
    }
    if (!written.empty()) {
        json::SecretWriter small(written.size() - 1);
        feed(small, *read);
        auto bytes = small.finish();
        require(!bytes && bytes.error().kind == json::ErrorKind::BufferFull,
                "a document larger than the buffer is refused as such", written);
    }
    return 0;
}
