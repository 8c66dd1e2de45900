#pragma once

// A hub's address as the command line accepts it: https with any host, or
// http on loopback, with no user, query, fragment or path; one written
// without a scheme is taken as https. A host name is of
// letters, digits, '-', '_' and '.' alone, so that the address can be written
// back on a command line as it is. Its text keys the hub's saved tool levels.

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace cli::hub {

enum class OriginRefusal { not_url, scheme_not_allowed, wrong_shape, host_not_a_name };

std::string_view display(OriginRefusal refusal);

class Origin {
  public:
    static std::expected<Origin, OriginRefusal> parse(std::string_view text);
    // "https://hub.example.lan", with ":port" only where it is not the default.
    std::string as_text() const;
    const url::Url& url() const { return url_; }

  private:
    explicit Origin(url::Url u) : url_(std::move(u)) {}
    url::Url url_;
};

}  // namespace cli::hub
