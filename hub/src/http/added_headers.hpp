#pragma once

// Headers that a GraphQL resolver adds to the HTTP answer carrying its
// request's response, such as the browser session cookie, and a status other
// than 200 when a resolver refuses for the hub's own state (a sign-in past
// the bound on those at once: 503). The route puts one in the request's data
// and writes what it holds once execution has ended. Copies share one list;
// fields of one request run on one strand, so no lock.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hub::http {

class AddedHeaders {
  public:
    using List = std::vector<std::pair<std::string, std::string>>;

    void add(std::string name, std::string value) const {
        added_->list.emplace_back(std::move(name), std::move(value));
    }
    List take() const { return std::exchange(added_->list, {}); }

    // The answer's status; 0 leaves it 200.
    void set_status(unsigned status) const { added_->status = status; }
    unsigned status() const { return added_->status; }

  private:
    struct Added {
        List list;
        unsigned status = 0;
    };
    std::shared_ptr<Added> added_ = std::make_shared<Added>();
};

}  // namespace hub::http
