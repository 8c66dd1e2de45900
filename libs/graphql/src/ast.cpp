#include "graphql/ast.hpp"

#include <cstring>

namespace graphql::ast {

std::string_view to_string(OperationType type) {
    switch (type) {
        case OperationType::Query:
            return "query";
        case OperationType::Mutation:
            return "mutation";
        case OperationType::Subscription:
            return "subscription";
    }
    return "query";
}

namespace {
// Most requests are a few kilobytes; one first block holds the whole tree.
constexpr std::size_t initial_arena_bytes = 16 * 1024;
}  // namespace

Document::Document()
    : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(initial_arena_bytes)) {
    ::new (&definitions_) List<Definition>(arena_.get());
}

std::vector<const OperationDefinition*> Document::operations() const {
    std::vector<const OperationDefinition*> out;
    for (const auto& d : definitions_) {
        if (const auto* op = std::get_if<OperationDefinition>(&d))
            out.push_back(op);
    }
    return out;
}

const FragmentDefinition* Document::fragment(std::string_view name) const {
    for (const auto& d : definitions_) {
        if (const auto* f = std::get_if<FragmentDefinition>(&d); f && f->name == name)
            return f;
    }
    return nullptr;
}

std::string_view Document::keep(std::string_view text) {
    if (text.empty())
        return {};
    auto* p = static_cast<char*>(arena_->allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
}

std::string_view Document::adopt_source(std::string_view text) {
    source_ = keep(text);
    return source_;
}

}  // namespace graphql::ast
