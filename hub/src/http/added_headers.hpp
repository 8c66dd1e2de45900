#pragma once

// Headers that a GraphQL resolver adds to the HTTP answer carrying its
// request's response, such as the browser session cookie. The route puts one
// in the request's data and writes what it holds once execution has ended.
// Copies share one list; fields of one request run on one strand, so no lock.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hub::http {

class AddedHeaders {
  public:
    using List = std::vector<std::pair<std::string, std::string>>;

    void add(std::string name, std::string value) const {
        list_->emplace_back(std::move(name), std::move(value));
    }
    List take() const { return std::exchange(*list_, {}); }

  private:
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

}  // namespace hub::http
