/*
 * Gives a parsed GraphQL document its storage and its lookups. The tree owns an arena whose first
 * block is sized from the source length, and DocumentBuilder copies text into that arena, so the
 * views it returns stay valid as long as the tree does. Lookups scan the definitions in order and
 * return pointers to them, not copies.
 */
#include "graphql/ast.hpp"

#include <algorithm>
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
// Most requests are a few kilobytes: one first block holds the whole tree of
// a document of up to about a kilobyte of source, and a small one takes
// little more than it needs.
constexpr std::size_t max_first_block = 16 * 1024;
constexpr std::size_t min_first_block = 1024;
constexpr std::size_t tree_bytes_per_source_byte = 16;
}  // namespace

// 100 source bytes ask for 1600; 10 bytes ask for 160 and are raised to 1024; 2000 bytes ask for
// 32000 and are cut to 16384.
Document::Document(std::size_t source_size)
    : tree_(std::make_shared<Tree>(std::clamp(source_size * tree_bytes_per_source_byte,
                                              min_first_block, max_first_block))) {}

const List<Definition>& Document::empty_definitions() {
    static const List<Definition> none;
    return none;
}

// Copies no nodes: both documents hold the same tree, which is freed with its last holder.
Document Document::share() const {
    Document other(nullptr);
    other.tree_ = tree_;
    return other;
}

std::vector<const OperationDefinition*> Document::operations() const {
    std::vector<const OperationDefinition*> out;
    for (const auto& d : definitions()) {
        if (const auto* op = std::get_if<OperationDefinition>(&d))
            out.push_back(op);
    }
    return out;
}

// The first definition wins when a name is repeated; null means no match.
const FragmentDefinition* Document::fragment(std::string_view name) const {
    for (const auto& d : definitions()) {
        if (const auto* f = std::get_if<FragmentDefinition>(&d); f && f->name == name)
            return f;
    }
    return nullptr;
}

std::string_view DocumentBuilder::keep(Document& document, std::string_view text) {
    if (text.empty())
        return {};
    auto* p = static_cast<char*>(document.tree_->arena.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
}

std::string_view DocumentBuilder::adopt_source(Document& document, std::string_view text) {
    document.tree_->source = keep(document, text);
    return document.tree_->source;
}

}  // namespace graphql::ast
