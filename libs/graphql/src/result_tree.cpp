#include "detail/result_tree.hpp"

#include <boost/json/serializer.hpp>
#include <charconv>

#include "graphql/response_data.hpp"

namespace graphql {

namespace json = boost::json;

namespace detail {

namespace {

void put_object(Node& slot, ResultArena& arena, const json::object& o) {
    auto* keys = static_cast<std::string_view*>(
        arena.take(o.size() * sizeof(std::string_view), alignof(std::string_view)));
    std::size_t i = 0;
    for (const auto& member : o) {
        const std::string_view key = member.key();
        char* at = nullptr;
        if (!key.empty()) {
            at = static_cast<char*>(arena.take(key.size(), 1));
            std::memcpy(at, key.data(), key.size());
        }
        ::new (&keys[i++]) std::string_view(at, key.size());
    }
    Node* values = slot.set_object(arena, keys, o.size());
    i = 0;
    for (const auto& member : o)
        put_json(values[i++], arena, member.value());
}

// The text of a string as boost::json writes it: quotes, backslashes and
// control characters escaped, every other byte as it is.
void write_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"':
            case '\\':
                out.push_back(static_cast<char>(c));
                break;
            case '\b':
                out.push_back('b');
                break;
            case '\t':
                out.push_back('t');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\r':
                out.push_back('r');
                break;
            default: {
                const char code[] = {'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
                out.append(code, sizeof code);
                break;
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

template <class Number>
void write_number(std::string& out, Number n) {
    char text[24];
    auto [end, ec] = std::to_chars(text, text + sizeof text, n);
    out.append(text, end);
}

}  // namespace

void put_json(Node& slot, ResultArena& arena, const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            slot.set_null();
            break;
        case json::kind::bool_:
            slot.set_bool(v.get_bool());
            break;
        case json::kind::int64:
            slot.set_int(v.get_int64());
            break;
        case json::kind::uint64:
            slot.set_uint(v.get_uint64());
            break;
        case json::kind::double_:
            slot.set_double(v.get_double());
            break;
        case json::kind::string:
            slot.set_string(arena, v.get_string());
            break;
        case json::kind::array: {
            const auto& a = v.get_array();
            Node* items = slot.set_array(arena, a.size());
            for (std::size_t i = 0; i < a.size(); ++i)
                put_json(items[i], arena, a[i]);
            break;
        }
        case json::kind::object:
            put_object(slot, arena, v.get_object());
            break;
    }
}

const std::string_view* put_keys(ResultArena& arena, const std::string_view* keys, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < n; ++i)
        chars += keys[i].size();
    auto* out = static_cast<std::string_view*>(
        arena.take(n * sizeof(std::string_view), alignof(std::string_view)));
    char* at = static_cast<char*>(arena.take(chars, 1));
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(at, keys[i].data(), keys[i].size());
        ::new (&out[i]) std::string_view(at, keys[i].size());
        at += keys[i].size();
    }
    return out;
}

void write_json(std::string& out, const Node& node) {
    switch (node.kind()) {
        case Node::Kind::Null:
            out.append("null");
            break;
        case Node::Kind::Bool:
            out.append(node.boolean() ? "true" : "false");
            break;
        case Node::Kind::Int:
            write_number(out, node.integer());
            break;
        case Node::Kind::Uint:
            write_number(out, node.unsigned_integer());
            break;
        case Node::Kind::Double: {
            // The library's own form of a double, digit for digit.
            const json::value number(node.number());
            json::serializer writer;
            writer.reset(&number);
            char text[64];
            out.append(writer.read(text));
            break;
        }
        case Node::Kind::String:
            write_string(out, node.string());
            break;
        case Node::Kind::Array: {
            out.push_back('[');
            for (std::size_t i = 0; i < node.size(); ++i) {
                if (i)
                    out.push_back(',');
                write_json(out, node.items()[i]);
            }
            out.push_back(']');
            break;
        }
        case Node::Kind::Object: {
            out.push_back('{');
            for (std::size_t i = 0; i < node.size(); ++i) {
                if (i)
                    out.push_back(',');
                write_string(out, node.keys()[i]);
                out.push_back(':');
                write_json(out, node.values()[i]);
            }
            out.push_back('}');
            break;
        }
    }
}

json::value to_json(const Node& node, const json::storage_ptr& storage) {
    switch (node.kind()) {
        case Node::Kind::Null:
            return json::value(storage);
        case Node::Kind::Bool:
            return json::value(node.boolean(), storage);
        case Node::Kind::Int:
            return json::value(node.integer(), storage);
        case Node::Kind::Uint:
            return json::value(node.unsigned_integer(), storage);
        case Node::Kind::Double:
            return json::value(node.number(), storage);
        case Node::Kind::String:
            return json::value(json::string(node.string(), storage));
        case Node::Kind::Array: {
            json::array out(storage);
            out.reserve(node.size());
            for (std::size_t i = 0; i < node.size(); ++i)
                out.push_back(to_json(node.items()[i], storage));
            return out;
        }
        case Node::Kind::Object: {
            json::object out(node.size(), storage);
            // The keys of one object are distinct: those of a selection are
            // its response keys, those of a JSON value came from an object.
            for (std::size_t i = 0; i < node.size(); ++i)
                out.emplace(node.keys()[i], to_json(node.values()[i], storage));
            return out;
        }
    }
    return json::value(storage);
}

const json::value& ResultTree::json() const {
    // Made in place: assigning would copy it onto the default resource.
    std::call_once(
        made_, [this] { json_.emplace(to_json(root, json::make_shared_resource<ResultArena>())); });
    return *json_;
}

}  // namespace detail

const json::value& ResponseData::operator*() const {
    if (json_)
        return *json_;
    if (tree_)
        return tree_->json();
    static const json::value none;
    return none;
}

json::value& ResponseData::operator*() {
    if (tree_) {
        json_.emplace(
            detail::to_json(tree_->root, json::make_shared_resource<detail::ResultArena>()));
        tree_.reset();
    }
    if (!json_)
        json_.emplace();
    return *json_;
}

}  // namespace graphql
