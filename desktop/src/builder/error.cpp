// Codes and messages of the release builder's failures.

#include "builder/error.hpp"

#include <string>

namespace pelko_desktop::builder {
namespace {

// Turns each BuilderError into its fixed code and message by using the enum value as an index into
// one table, which code, message and to_json share.
struct Row {
    std::string_view code;
    std::string_view message;
};

// Rows stand in the order of the enumerators, since nothing else ties the two together: NotOnMain
// has the value 5 and so takes the sixth row, not-on-main. A case added to the enum needs its row
// at the same place here.
constexpr Row rows[] = {
    {"busy", "another build step is running"},
    {"commit", "the commit is not 40 lower-case hex digits"},
    {"version", "the version is not three numbers with dots between"},
    {"target", "the target is not one Pelko builds"},
    {"platform", "this computer cannot build that target"},
    {"not-on-main", "the commit is not on main of the Pelko repository"},
    {"dirty", "the working tree is not clean after the checkout"},
    {"tool-missing", "a tool the step needs is missing"},
    {"step-failed", "the step failed; its log says why"},
    {"cancelled", "the step was cancelled"},
    {"bundle", "the bundle is not where the build puts it"},
    {"caller", "only the main window may run build steps"},
    {"upload", "the file could not be uploaded"},
    {"failed", "the builder could not start the step"},
};

}  // namespace

std::string_view code(BuilderError e) {
    return rows[static_cast<int>(e)].code;
}

std::string_view message(BuilderError e) {
    return rows[static_cast<int>(e)].message;
}

json::Value to_json(BuilderError e) {
    json::Object o;
    o.insert("code", std::string(code(e)));
    o.insert("message", std::string(message(e)));
    return json::Value(std::move(o));
}

}  // namespace pelko_desktop::builder
