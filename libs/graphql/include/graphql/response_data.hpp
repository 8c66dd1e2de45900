#pragma once

// The data of a response, read as a JSON value. The engine writes it in a
// compact form of its own (one arena, the keys of a selection shared by all
// its objects, nothing to release one by one); the JSON value is made from
// that the first time it is read, and the response's text is written from
// the compact form directly.

#include <boost/json/value.hpp>
#include <memory>
#include <optional>

namespace graphql {

namespace detail {
struct ResultTree;
}

// Absent, or a JSON value; like `std::optional<boost::json::value>`. Copies
// share the engine's form, which nothing changes; a copy of the JSON value,
// or of any part of it, owns what it holds or shares it, so it stays good
// after the response is gone.
class ResponseData {
  public:
    ResponseData() = default;
    ResponseData(std::nullopt_t) {}
    ResponseData(boost::json::value v) : json_(std::move(v)) {}
    ResponseData& operator=(boost::json::value v) {
        tree_.reset();
        json_ = std::move(v);
        return *this;
    }
    ResponseData& operator=(std::nullopt_t) {
        reset();
        return *this;
    }

    bool has_value() const { return tree_ || json_; }
    explicit operator bool() const { return has_value(); }
    void reset() {
        tree_.reset();
        json_.reset();
    }

    // The value (null when absent). Safe to read from several threads.
    const boost::json::value& operator*() const;
    const boost::json::value* operator->() const { return &**this; }
    // The value to change: from then on the data is this JSON value alone
    // (an absent one becomes null).
    boost::json::value& operator*();
    boost::json::value* operator->() { return &**this; }

    // The engine's form, while the data is still held in it.
    const detail::ResultTree* tree() const { return tree_.get(); }
    static ResponseData of(std::shared_ptr<const detail::ResultTree> tree) {
        ResponseData d;
        d.tree_ = std::move(tree);
        return d;
    }

  private:
    std::shared_ptr<const detail::ResultTree> tree_;
    std::optional<boost::json::value> json_;
};

}  // namespace graphql
