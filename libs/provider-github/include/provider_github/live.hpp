#pragma once

// The frame every live read of a repository goes through: the GET under
// "/repos/" and a full name, and the reading of GitHub's reply into the
// record its reader asks for, or into a coded problem.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "source_exchange/exchange.hpp"

namespace provider_github::live {

using source_exchange::Problem;
using source_exchange::QueryPair;
using source_exchange::Request;
using source_exchange::SourceReply;
using Instant = std::chrono::system_clock::time_point;

// Items asked for on each page of a paged read; pages begin at 1.
inline constexpr std::uint32_t page_size = 100;

// The GET of "/repos/", the full name and `tail` (empty or beginning with
// "/"), with `query` and, when a page is given, `per_page` and `page` (0 is
// sent as 1) after it.
std::expected<Request, Problem> get(std::string_view repository, std::string_view tail,
                                    std::vector<QueryPair> query,
                                    std::optional<std::uint32_t> page);

// A GitHub account as replies name it.
struct User {
    std::string login;
    friend bool operator==(const User&, const User&) = default;
};

// A label as replies give it: a bare name, or an object whose name may be
// missing.
struct Label {
    std::optional<std::string> name;
    friend bool operator==(const Label&, const Label&) = default;
};

// The names of the labels, in order; a label without a name gives none.
std::vector<std::string> label_names(const std::vector<Label>& labels);

// How a reply record is read from one JSON value; nothing when the value is
// not such a record. Each record type of a reader specialises it.
template <class T>
struct Reads;

template <class T>
struct Reads<std::vector<T>> {
    static std::optional<std::vector<T>> from(const json::Value& value) {
        const auto* items = value.if_array();
        if (items == nullptr) {
            return std::nullopt;
        }
        std::vector<T> out;
        out.reserve(items->size());
        for (const auto& item : *items) {
            auto read = Reads<T>::from(item);
            if (!read) {
                return std::nullopt;
            }
            out.push_back(std::move(*read));
        }
        return out;
    }
    // Each element handed over to its reader, which may take its strings.
    static std::optional<std::vector<T>> from(json::Value&& value) {
        auto* items = value.if_array();
        if (items == nullptr) {
            return std::nullopt;
        }
        std::vector<T> out;
        out.reserve(items->size());
        for (auto& item : *items) {
            auto read = Reads<T>::from(std::move(item));
            if (!read) {
                return std::nullopt;
            }
            out.push_back(std::move(*read));
        }
        return out;
    }
};

template <>
struct Reads<json::Value> {
    static std::optional<json::Value> from(const json::Value& value) { return value; }
};

template <>
struct Reads<User> {
    static std::optional<User> from(const json::Value& value);
};

template <>
struct Reads<Label> {
    static std::optional<Label> from(const json::Value& value);
};

// The reply's body as one strict JSON value: "unexpected_status" for any
// status but 200, "reply_too_large" without a body, "reply_unreadable" for
// anything that is not one JSON value.
std::expected<json::Value, Problem> body(const SourceReply& reply, std::string_view subject);

// The "reply_unreadable" problem of a reader.
Problem unreadable(std::string_view subject);

// The reply read as a `T`, or the problem of `body`, or "reply_unreadable"
// when the value is not such a record. The parsed value is handed to the
// record's reader, which may take strings out of it.
template <class T>
std::expected<T, Problem> read(const SourceReply& reply, std::string_view subject) {
    auto value = body(reply, subject);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto record = Reads<T>::from(std::move(*value));
    if (!record) {
        return std::unexpected(unreadable(subject));
    }
    return std::move(*record);
}

}  // namespace provider_github::live
