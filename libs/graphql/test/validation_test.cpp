#include "graphql/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "graphql/parser.hpp"
#include "graphql/sdl.hpp"
#include "peer.hpp"
#include "validation_schema.hpp"

namespace graphql {
namespace {

Schema test_schema() {
    auto built = build(test::validation_schema_builder());
    EXPECT_TRUE(built) << (built ? "" : to_string(built.error()));
    return std::move(*built);
}

std::vector<std::string> corpus_documents() {
    std::ifstream in(std::string(PELKO_SOURCE_DIR) +
                     "/libs/graphql/test/corpus/validation.graphql");
    std::vector<std::string> docs;
    std::string line;
    std::string current;
    bool header = true;
    while (std::getline(in, line)) {
        if (line == "---") {
            if (!header)
                docs.push_back(current);
            header = false;
            current.clear();
            continue;
        }
        current += line + "\n";
    }
    if (!current.empty())
        docs.push_back(current);
    return docs;
}

std::string with_locations(std::string message,
                           const std::vector<std::pair<unsigned, unsigned>>& locations) {
    for (const auto& [line, column] : locations)
        message += " " + std::to_string(line) + ":" + std::to_string(column);
    return message;
}

std::vector<std::string> messages(const Errors& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) {
        std::vector<std::pair<unsigned, unsigned>> locations;
        for (const auto& l : e.locations)
            locations.emplace_back(l.line, l.column);
        out.push_back(with_locations(e.message, locations));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v)
        out += "\n    " + s;
    return out;
}

// The corpus: each document gets the same verdict from us as from
// graphql-js, and the same messages at the same locations.
TEST(Validation, AgreesWithReferenceOnCorpus) {
    const Schema schema = test_schema();
    auto docs = corpus_documents();
    ASSERT_GE(docs.size(), 200u);
    // The first corpus entry is the comment header; keep its document too.
    const auto peer = test::run_peer(print_schema(schema), docs);
    ASSERT_TRUE(peer) << "graphql-js peer did not run";
    ASSERT_EQ(peer->size(), docs.size());
    ValidationOptions options;
    std::size_t rejected = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& expected = (*peer)[i].as_object();
        SCOPED_TRACE("document " + std::to_string(i) + ":\n" + docs[i]);
        auto doc = parse(docs[i]);
        if (!expected.at("syntax").is_null()) {
            EXPECT_FALSE(doc) << "graphql-js refused its syntax";
            continue;
        }
        ASSERT_TRUE(doc) << doc.error().message;
        const auto ours = messages(validate(schema, *doc, options));
        std::vector<std::string> theirs;
        for (const auto& e : expected.at("errors").as_array()) {
            std::vector<std::pair<unsigned, unsigned>> locations;
            for (const auto& l : e.at("locations").as_array()) {
                locations.emplace_back(l.at("line").to_number<unsigned>(),
                                       l.at("column").to_number<unsigned>());
            }
            theirs.push_back(with_locations(std::string(e.at("message").as_string()), locations));
        }
        std::sort(theirs.begin(), theirs.end());
        rejected += !theirs.empty();
        EXPECT_EQ(ours.empty(), theirs.empty())
            << "ours:" << joined(ours) << "\ntheirs:" << joined(theirs);
        EXPECT_EQ(ours, theirs) << "ours:" << joined(ours) << "\ntheirs:" << joined(theirs);
    }
    // Both kinds of verdict are well represented.
    EXPECT_GT(rejected, docs.size() / 3);
    EXPECT_LT(rejected, docs.size() * 3 / 4);
}

}  // namespace
}  // namespace graphql
