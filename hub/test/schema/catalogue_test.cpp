// The front end's operation catalogue (web/src/lib/operations) against the
// hub's schema: every document as the browser sends it, judged by graphql-js
// and by the hub's own validator. Documents of areas the hub does not serve
// yet are listed in pending.json; they may fail only for want of fields,
// types or arguments, and one that passes must leave the list.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graphql/parser.hpp"
#include "graphql/sdl.hpp"
#include "graphql/validation.hpp"
#include "schema/schema.hpp"
#include "testing/node.hpp"

namespace hub::schema {
namespace {

namespace json = boost::json;

// One catalogue entry with the verdicts of both validators. An empty error list means that
// validator found nothing wrong, or, for a fragment's hub_errors, that the hub was not asked.
struct Document {
    std::string name;
    std::string kind;
    std::string text;
    std::vector<std::string> reference_errors;  // graphql-js
    std::vector<std::string> hub_errors;
};

struct Catalogue {
    std::vector<Document> documents;
    // Names of operations that are expected to fail; the tests match them against Document::name.
    std::set<std::string> pending;
};

// Copies a JSON array of strings in order. An element of another kind makes as_string throw.
std::vector<std::string> texts(const json::array& list) {
    std::vector<std::string> out;
    for (const auto& item : list) {
        out.emplace_back(item.as_string());
    }
    return out;
}

class CatalogueTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, since building the schema and starting node for
    // each test would be slow. The hub's schema is printed as SDL and piped to the script, which
    // answers with the pending names and each document with its graphql-js errors. The hub's own
    // verdicts are then added here, and the tests only read the result.
    static void SetUpTestSuite() {
        Dependencies deps;
        deps.config = std::make_shared<config::Config>();
        schema_ = std::make_unique<graphql::Schema>(build_schema(std::move(deps)));
        const auto script =
            std::filesystem::path(PELKO_SOURCE_DIR) / "web" / "tools" / "catalogue-check.js";
        auto output = pelko::testing::run_node_file(script, graphql::print_schema(*schema_));
        // Must come before the output is dereferenced; a failed assertion returns from this
        // function.
        ASSERT_TRUE(output)
            << "node could not judge the catalogue (has scripts/setup run npm ci in web/?)";
        const auto root = json::parse(*output).as_object();
        catalogue_ = std::make_unique<Catalogue>();
        for (const auto& name : root.at("pending").as_array()) {
            catalogue_->pending.emplace(name.as_string());
        }
        const auto options = graphql::validation_options(*schema_);
        for (const auto& item : root.at("documents").as_array()) {
            const auto& o = item.as_object();
            Document d{std::string(o.at("name").as_string()),
                       std::string(o.at("kind").as_string()),
                       std::string(o.at("text").as_string()),
                       texts(o.at("errors").as_array()),
                       {}};
            // A fragment is not validated alone: it reaches the hub's validator inside the
            // operations that send it, which another test makes sure of.
            if (d.kind != "fragment") {
                auto parsed = graphql::parse(d.text);
                if (!parsed) {
                    // A syntax error is kept as a hub error, so it is reported under the
                    // document's name and the remaining documents are still judged.
                    d.hub_errors.push_back(parsed.error().message);
                } else {
                    for (const auto& error : graphql::validate(*schema_, *parsed, options)) {
                        d.hub_errors.push_back(error.message);
                    }
                }
            }
            catalogue_->documents.push_back(std::move(d));
        }
    }

    static void TearDownTestSuite() {
        catalogue_.reset();
        schema_.reset();
    }

    // Static because gtest makes a new fixture object for each test, while these two must outlast
    // them all.
    static std::unique_ptr<graphql::Schema> schema_;
    static std::unique_ptr<Catalogue> catalogue_;
};

std::unique_ptr<graphql::Schema> CatalogueTest::schema_;
std::unique_ptr<Catalogue> CatalogueTest::catalogue_;

// Puts each message on its own indented line for a failure report; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += "\n    " + line;
    }
    return out;
}

// The errors of a document that the hub lacks something it names, as both
// validators word them; anything else is a fault of the document or the hub.
bool only_missing(const std::vector<std::string>& errors) {
    // The whole message must match, and the closing .* lets a hint follow the full stop, such as a
    // "Did you mean" suggestion. An empty list passes, so a document that fails in one validator
    // alone can still count as merely missing something.
    static const std::regex missing(
        R"(^(Cannot query field "[^"]+" on type "[^"]+"\.|Unknown type "[^"]+"\.|Unknown argument "[^"]+" on field "[^"]+"\.).*)");
    for (const auto& error : errors) {
        if (!std::regex_match(error, missing)) {
            return false;
        }
    }
    return true;
}

// The totals are exact, 134 operations and 24 fragments, so adding or removing a document means
// changing the number here. They also catch a script that silently skips some files.
TEST_F(CatalogueTest, HoldsEveryOperationAndFragment) {
    std::map<std::string, int> kinds;
    for (const auto& d : catalogue_->documents) {
        ++kinds[d.kind];
    }
    EXPECT_EQ(kinds["query"], 45);
    EXPECT_EQ(kinds["mutation"], 79);
    EXPECT_EQ(kinds["subscription"], 10);
    EXPECT_EQ(kinds["fragment"], 24);
}

TEST_F(CatalogueTest, SendsEveryFragmentInSomeOperation) {
    for (const auto& fragment : catalogue_->documents) {
        if (fragment.kind != "fragment") {
            continue;
        }
        // The trailing " on " ends the name, so a fragment called User is not taken as sent
        // because some text defines UserCard.
        const std::string definition = "fragment " + fragment.name + " on ";
        bool sent = false;
        for (const auto& d : catalogue_->documents) {
            sent = sent || (d.kind != "fragment" && d.text.find(definition) != std::string::npos);
        }
        EXPECT_TRUE(sent) << fragment.name << " is sent by no operation, so nothing judges it";
    }
}

// The other tests look up pending names while walking the documents, so a misspelt or outdated
// entry would otherwise go unnoticed.
TEST_F(CatalogueTest, PendingListNamesOnlyOperations) {
    std::set<std::string> operations;
    for (const auto& d : catalogue_->documents) {
        if (d.kind != "fragment") {
            operations.insert(d.name);
        }
    }
    for (const auto& name : catalogue_->pending) {
        EXPECT_TRUE(operations.contains(name))
            << name << " is in pending.json but not an operation";
    }
}

TEST_F(CatalogueTest, DocumentsOfServedAreasAreValidInBoth) {
    for (const auto& d : catalogue_->documents) {
        if (d.kind == "fragment" || catalogue_->pending.contains(d.name)) {
            continue;
        }
        EXPECT_TRUE(d.reference_errors.empty())
            << d.name << " fails graphql-js:" << joined(d.reference_errors) << "\n"
            << d.text;
        EXPECT_TRUE(d.hub_errors.empty())
            << d.name << " fails the hub:" << joined(d.hub_errors) << "\n"
            << d.text;
    }
}

TEST_F(CatalogueTest, PendingDocumentsFailOnlyForWantOfWhatTheHubDoesNotServeYet) {
    for (const auto& d : catalogue_->documents) {
        if (!catalogue_->pending.contains(d.name)) {
            continue;
        }
        // Fails only when both lists are empty; an error from either validator is enough to keep
        // the document pending.
        EXPECT_FALSE(d.reference_errors.empty() && d.hub_errors.empty())
            << d.name << " is valid now: take it off pending.json";
        EXPECT_TRUE(only_missing(d.reference_errors))
            << d.name
            << " fails graphql-js for more than a missing part:" << joined(d.reference_errors);
        EXPECT_TRUE(only_missing(d.hub_errors))
            << d.name << " fails the hub for more than a missing part:" << joined(d.hub_errors);
    }
}

// The command line's tool runner sends the documents of cli/operations, whose
// operations stand alone; graphql-js judges each file whole.
constexpr const char* kJudgeFiles = R"(
const { buildSchema, parse, validate } = require('graphql');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const { sdl, files } = JSON.parse(input);
  const schema = buildSchema(sdl);
  const out = {};
  for (const [name, text] of Object.entries(files)) {
    out[name] = validate(schema, parse(text)).map((e) => e.message);
  }
  process.stdout.write(JSON.stringify(out));
});
)";

TEST_F(CatalogueTest, CommandLineOperationsAreValidInBoth) {
    const auto folder = std::filesystem::path(PELKO_SOURCE_DIR) / "cli" / "operations";
    json::object files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // Other file types are skipped, and the iterator does not enter subfolders.
        if (entry.path().extension() != ".graphql") {
            continue;
        }
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        files[entry.path().filename().string()] = text.str();
    }
    // With no files the loops below would have nothing to check and the test would pass.
    ASSERT_FALSE(files.empty()) << "no documents in " << folder;
    const auto options = graphql::validation_options(*schema_);
    for (const auto& [name, text] : files) {
        auto parsed = graphql::parse(std::string(text.as_string()));
        // Stops at the first syntax error, before node is started: the script's parse would throw
        // on such a file and give no verdict for any of them.
        ASSERT_TRUE(parsed) << name << ": " << parsed.error().message;
        std::vector<std::string> errors;
        for (const auto& error : graphql::validate(*schema_, *parsed, options)) {
            errors.push_back(error.message);
        }
        EXPECT_TRUE(errors.empty()) << name << " fails the hub:" << joined(errors);
    }
    json::object input;
    // The keys sdl and files are the ones the script destructures from its input.
    input["sdl"] = graphql::print_schema(*schema_);
    input["files"] = files;
    auto output = pelko::testing::run_node(kJudgeFiles, json::serialize(input));
    ASSERT_TRUE(output) << "node could not judge the command line's documents";
    const json::value verdicts = json::parse(*output);
    // The answer maps each file name to its list of messages, and an empty list means the file is
    // valid.
    for (const auto& [name, errors] : verdicts.as_object()) {
        EXPECT_TRUE(errors.as_array().empty())
            << name << " fails graphql-js:" << joined(texts(errors.as_array()));
    }
}

}  // namespace
}  // namespace hub::schema
