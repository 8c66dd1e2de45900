// The tool list an assistant reads, against the reviewed golden file and
// JSON Schema draft 2020-12 as ajv reads it; and the argument check, which
// must agree with ajv.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "json/json.hpp"
#include "mcp/arguments.hpp"
#include "testing/node.hpp"

namespace cli::mcp {
namespace {

// Turns catalogue() into the JSON tool list and holds it to three standards: the stored text byte
// for byte, ajv compiling each input and output schema, and one table of sample arguments judged
// by both ajv and misfit(). The golden file and ajv see what listed() makes of an entry, while
// misfit() reads the inputSchema held in the entry's definition, so the table also ties those two
// forms together. Verdicts come back from Node as bare lines in table order, and position is all
// that links a line to its case.
const std::filesystem::path golden =
    std::filesystem::path(PELKO_SOURCE_DIR) / "cli/test/golden/tools.json";

// The tools stand in the order catalogue() gives them, so moving an entry changes this text and
// the golden comparison, even when no schema changed.
std::string all_tools() {
    json::Array tools;
    for (const Entry& e : catalogue()) {
        tools.push_back(listed(e));
    }
    json::Object o;
    o.insert("tools", std::move(tools));
    return json::write_indented(o);
}

TEST(ToolList, MatchesTheGoldenFile) {
    const std::string now = all_tools();
    // Only the presence of the variable counts: PELKO_UPDATE_GOLDEN=0 rewrites the file too.
    if (std::getenv("PELKO_UPDATE_GOLDEN")) {
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file before it is opened again for reading below. A named stream would still
        // hold buffered text at that point.
        std::ofstream(golden, std::ios::binary) << now;
    }
    // Binary on both the write and the read keeps line ends untranslated, so the comparison is of
    // exact bytes. If the file cannot be opened, the text stays empty and the test fails with the
    // whole list as the difference.
    std::ifstream in(golden, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), now) << "rerun with PELKO_UPDATE_GOLDEN=1 and review the difference";
}

// Each case: a tool, its arguments, whether they fit.
struct Case {
    std::string_view tool;
    // Must be well-formed JSON, because the parse result is dereferenced without a check wherever
    // it is used.
    std::string_view arguments;
    // The verdict expected of ajv and of misfit() alike; each is compared with it separately, so a
    // failure tells which of them departs.
    bool fits;
};

// The cases pin down shape, not meaning: a "since" of "yesterday", -3 days and an empty "confirm"
// all fit. Whether null fits depends on the argument: "name" takes it, "status" and "range" do
// not. Number cases sit at or past the limits: 255 runs fit and 256 do not, a limit of 4294967296
// is one above the largest uint32, and 3000000000 is above the int32 maximum of 2147483647. A new
// row must name a tool in the catalogue, or the script has no validator to call for it.
constexpr Case cases[] = {
    {"pelko_fleet_overview", R"({})", true},
    {"pelko_fleet_overview", R"({"x":1})", false},
    {"pelko_devices_search", R"({})", true},
    {"pelko_devices_search", R"({"status":["UP","DOWN"],"name":null,"site":null,"limit":101})",
     true},
    {"pelko_devices_search", R"({"status":"UP"})", false},
    {"pelko_devices_search", R"({"status":["up"]})", false},
    {"pelko_devices_search", R"({"status":null})", false},
    {"pelko_devices_search", R"({"tags":null})", false},
    {"pelko_devices_search", R"({"detail":null})", false},
    {"pelko_devices_search", R"({"limit":-1})", false},
    {"pelko_devices_search", R"({"limit":1.5})", false},
    {"pelko_device_get", R"({"detail":true})", false},
    {"pelko_device_get", R"({"device":"a","deviceId":"b"})", false},
    {"pelko_device_metrics", R"({"device":"a","range":"DAY"})", true},
    {"pelko_device_metrics", R"({"device":"a","range":"MONTH"})", false},
    {"pelko_device_metrics", R"({"device":"a","range":null})", false},
    {"pelko_device_metrics", R"({"device":"a","limit":5})", false},
    {"pelko_device_create", R"({"site":"s","name":"n","host":"h"})", true},
    {"pelko_device_create",
     R"({"site":"s","name":"n","host":"h","os":null,"kind":"nas","addDefaultCheck":null})", true},
    {"pelko_device_create", R"({"site":"s","name":"n","host":"h","os":"linux"})", false},
    {"pelko_device_create", R"({"site":"s","name":"n","host":"h","os":"WINDOWS"})", false},
    {"pelko_device_create", R"({"site":"s","name":"n","host":"h","addDefaultCheck":"false"})",
     false},
    {"pelko_device_create", R"({"site":"s","name":"n"})", false},
    {"pelko_device_update", R"({"device":"d","tags":[],"macAddress":""})", true},
    {"pelko_device_update", R"({"device":"d","id":"x"})", false},
    {"pelko_device_delete", R"({"device":"d","confirm":""})", true},
    {"pelko_device_delete", R"({"device":"d"})", false},
    {"pelko_check_create", R"({"device":"d","name":"n","config":"ping"})", false},
    {"pelko_check_create", R"({"device":"d","name":"n","config":{"push":true}})", true},
    {"pelko_check_create", R"({"device":"d","name":"n","config":{"push":{}}})", false},
    {"pelko_check_create", R"({"device":"d","name":"n","config":{"tcp":22}})", false},
    {"pelko_check_update", R"({"check":"c","config":{"icmp":null}})", false},
    {"pelko_check_create", R"({"device":"d","name":"n","config":{"tcp":{"port":22}},"retries":-4})",
     true},
    {"pelko_check_update", R"({"check":"c","config":null,"device":null})", true},
    {"pelko_check_update", R"({"check":"c","parent":"p"})", false},
    {"pelko_check_set_paused", R"({"check":"c"})", false},
    {"pelko_maintenance_create", R"({})", true},
    {"pelko_maintenance_create", R"({"kind":"WHENEVER","weekdays":["mon"],"targets":[1,"x"]})",
     true},
    {"pelko_maintenance_update", R"({"window":"w","detail":true})", false},
    {"pelko_maintenance_set_active", R"({"window":"w"})", false},
    {"pelko_events_search", R"({"severity":["INFO"],"device":null,"since":"yesterday"})", true},
    {"pelko_events_search", R"({"severity":["info"]})", false},
    {"pelko_audit_list", R"({"actor":null})", true},
    {"pelko_audit_list", R"({"actor":"ROBOT"})", false},
    {"pelko_sessions_list", R"({"device":null,"after":null})", true},
    {"pelko_sessions_list", R"({"live":null})", false},
    {"pelko_session_end", R"({})", false},
    {"pelko_check_set_notifications", R"({"check":"c","channels":[],"resendEveryBeats":5000})",
     true},
    {"pelko_check_set_notifications", R"({"check":"c"})", false},
    {"pelko_retention_list", R"({"limit":1})", false},
    {"pelko_retention_set", R"({"subject":"HEARTBEATS","days":-3})", true},
    {"pelko_retention_set", R"({"subject":"heartbeats","days":3})", false},
    {"pelko_retention_set", R"({"subject":"EVENTS","days":"3"})", false},
    {"pelko_web_interface_update", R"({"device":"d","interface":"i","label":"x"})", false},
    {"pelko_web_interface_create",
     R"({"device":"d","url":"https://u:p@x","openIn":"SYSTEM_BROWSER"})", true},
    {"pelko_web_interface_create", R"({"device":"d","url":"u","openIn":"TAB"})", false},
    {"pelko_release_create", R"({"version":"1","commit":"c","targets":[]})", true},
    {"pelko_release_create", R"({"version":"1","commit":"c","targets":["linux-x86_64"]})", false},
    {"pelko_build_log", R"({"job":"j","limit":0,"after":-5})", true},
    {"pelko_build_log", R"({"job":"j","limit":4294967296})", false},
    {"pelko_extension_set", R"({"extension":"e","on":null})", false},
    {"pelko_sources_overview", R"({"runs":255,"source":null})", true},
    {"pelko_sources_overview", R"({"runs":256})", false},
    {"pelko_sources_overview", R"({"runs":-1})", false},
    {"pelko_source_account_remove", R"({"account":"a","confirm":"a"})", false},
    {"pelko_source_account_remove", R"({"account":"a","confirm":"a","records":"keep"})", false},
    {"pelko_github_connect_start", R"({"label":"x"})", false},
    {"pelko_projects_search", R"({"order":"last_commit","leftOut":null,"minSizeKib":-5})", true},
    {"pelko_projects_search", R"({"order":"LAST_COMMIT"})", false},
    {"pelko_projects_search", R"({"maxSizeKib":3000000000})", false},
    {"pelko_project_resource_confirm", R"({"slug":"s","kind":"server"})", false},
    {"pelko_pull_request_get", R"({"repository":"o/r","number":"12"})", false},
    {"pelko_pull_request_get", R"({"repository":"o/r","number":-1,"comments":null})", true},
    {"pelko_workflow_run_get", R"({"repository":"o/r","runId":5})", false},
    {"pelko_workflow_runs_list", R"({"repository":"o/r","status":"IN_PROGRESS"})", true},
    {"pelko_workflow_runs_list", R"({"repository":"o/r","status":"in_progress"})", false},
    {"pelko_code_directory_list", R"({"repository":"o/r","limit":5})", false},
    {"pelko_issue_set_open",
     R"({"repository":"o/r","number":1,"open":true,"reason":"NOT_PLANNED"})", true},
    {"pelko_issue_set_open", R"({"repository":"o/r","number":1})", false},
    {"pelko_issue_create", R"({"repository":"o/r","title":"t","labels":null})", true},
    {"pelko_issue_comment_add", R"({"repository":"o/r","number":1})", false},
};

// Compiles every schema with ajv (draft 2020-12, strict) and checks each
// case; prints one line per case: 1 when it fits.
constexpr std::string_view ajv_script = R"(
const Ajv2020 = require("ajv/dist/2020").default;
const ajv = new Ajv2020({ strict: true, allErrors: false });
const int = (lo, hi) => ({ type: "number", validate: (x) => Number.isInteger(x) && x >= lo && x <= hi });
ajv.addFormat("uint8", int(0, 255));
ajv.addFormat("uint32", int(0, 4294967295));
ajv.addFormat("int32", int(-2147483648, 2147483647));
ajv.addFormat("int64", int(-Number.MAX_VALUE, Number.MAX_VALUE));
let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
  const { tools, cases } = JSON.parse(input);
  const validators = {};
  for (const t of tools) {
    validators[t.name] = ajv.compile(t.inputSchema);
    ajv.compile(t.outputSchema);
  }
  for (const c of cases) console.log(validators[c.tool](c.arguments) ? 1 : 0);
});
)";

TEST(ToolList, AjvCompilesEverySchemaAndAgreesWithOurCheck) {
    // Kept for the whole test, since the lookup below yields iterators into this container and
    // compares them with its end.
    const auto entries = catalogue();
    json::Array tools;
    for (const Entry& e : entries) {
        tools.push_back(listed(e));
    }
    json::Array list;
    for (const Case& c : cases) {
        json::Object o;
        o.insert("tool", c.tool);
        // Inserted as a parsed value, not as text; otherwise ajv would be judging a string against
        // a schema for an object.
        o.insert("arguments", *json::parse(c.arguments));
        list.emplace_back(std::move(o));
    }
    json::Object input;
    input.insert("tools", std::move(tools));
    input.insert("cases", std::move(list));
    // One Node process serves all cases. Strict ajv throws on a format it does not know, which is
    // why the script registers the integer formats before compiling; a schema that uses a new
    // format needs it added there too.
    auto out = pelko::testing::run_node(std::string(ajv_script), json::write(input));
    ASSERT_TRUE(out) << "ajv refused a schema";
    std::istringstream lines(*out);
    for (const Case& c : cases) {
        std::string line;
        // Stops the test when the output runs short, as the remaining cases would have no verdict
        // to compare.
        ASSERT_TRUE(std::getline(lines, line));
        auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.name == c.tool; });
        ASSERT_NE(entry, entries.end()) << c.tool;
        // Empty when the arguments fit, otherwise the reason they do not. For {"runs":256} the
        // script prints 0 and this holds a text, so both agree with a fits of false.
        const auto ours = misfit(*entry->definition.inputSchema, *json::parse(c.arguments));
        EXPECT_EQ(line == "1", c.fits) << "ajv: " << c.tool << " " << c.arguments;
        // The reason is added to the message only when there is one, which is when misfit()
        // refused arguments that should fit.
        EXPECT_EQ(!ours.has_value(), c.fits)
            << "ours: " << c.tool << " " << c.arguments << " " << ours.value_or("");
    }
}

TEST(ToolList, MisfitNamesTheArgument) {
    const auto entries = catalogue();
    // Chosen by position, so a tool inserted earlier in the catalogue shifts this to another
    // schema. The reference points into entries, which must outlive it.
    const json::Value& schema = *entries[2].definition.inputSchema;  // pelko_device_get
    // Each text as a string, so that a failure shows both.
    using Text = std::optional<std::string>;
    // The unknown name is what gets reported, whatever the type of its value.
    EXPECT_EQ(misfit(schema, *json::parse(R"({"device":"a","deviceId":1})")),
              Text("/deviceId is not an argument of this tool"));
    // In a raw string the escape reaches the JSON parser intact, which makes the key "device" plus
    // a zero-width space. Printed plainly it would look like the real argument, so the message has
    // to spell the character out.
    EXPECT_EQ(misfit(schema, *json::parse(R"({"device":"a","device\u200b":1})")),
              Text("/device<U+200B> is not an argument of this tool"));
    EXPECT_EQ(misfit(schema, *json::parse(R"({})")), Text("/device is required"));
    // The message names both the type the schema asks for and the type that was given.
    EXPECT_EQ(misfit(schema, *json::parse(R"({"device":3})")),
              Text(R"(/device must be "string", not a number)"));
}

}  // namespace
}  // namespace cli::mcp
