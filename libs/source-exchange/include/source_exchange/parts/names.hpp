#pragma once

// Names that go into the paths and bodies of GitHub requests: repositories,
// workflows, branches, the hub's own commit status contexts and target
// addresses below the hub's origin. Each is made only by its check.

#include <expected>
#include <string>
#include <string_view>

#include "source_exchange/parts.hpp"

namespace source_exchange::parts {

class RepositoryName {
  public:
    static std::expected<RepositoryName, PartError> parse(std::string_view text);
    const std::string& owner() const { return owner_; }
    const std::string& name() const { return name_; }
    // "owner/name"
    std::string text() const { return owner_ + "/" + name_; }
    friend bool operator==(const RepositoryName&, const RepositoryName&) = default;

  private:
    RepositoryName(std::string owner, std::string name)
        : owner_(std::move(owner)), name_(std::move(name)) {}
    std::string owner_;
    std::string name_;
};

#define SOURCE_EXCHANGE_TEXT_PART(Name, ...)                        \
    class Name {                                                    \
      public:                                                       \
        static std::expected<Name, PartError> parse(__VA_ARGS__);   \
        const std::string& text() const { return text_; }           \
        friend bool operator==(const Name&, const Name&) = default; \
                                                                    \
      private:                                                      \
        explicit Name(std::string text) : text_(std::move(text)) {} \
        std::string text_;                                          \
    }

// A workflow's number or its bare file name (".yml" or ".yaml").
SOURCE_EXCHANGE_TEXT_PART(WorkflowId, std::string_view text);
SOURCE_EXCHANGE_TEXT_PART(BranchName, std::string_view text);
// "pelko/" and 1 to 40 of a-z, 0-9 and "-".
SOURCE_EXCHANGE_TEXT_PART(StatusContext, std::string_view text);
// An address below the hub's own origin ("https://host:port").
SOURCE_EXCHANGE_TEXT_PART(TargetUrl, std::string_view text, std::string_view origin);

}  // namespace source_exchange::parts
