/*
 * Turns two closed sets into fixed words: a change's kind into its name, and a request method into
 * its HTTP verb.
 */
#include "source_exchange/change.hpp"

#include <array>

#include "source_exchange/change/rendered.hpp"

namespace source_exchange {

std::string_view Change::function() const {
    static constexpr std::array<std::string_view, 9> names{
        "create_issue",        "add_issue_comment",  "set_issue_open",
        "merge_pull_request",  "rerun_workflow_run", "rerun_failed_workflow_jobs",
        "cancel_workflow_run", "dispatch_workflow",  "set_commit_status"};
    // SetIssueOpen is the third alternative, so its index 2 gives "set_issue_open"; operator[]
    // does not check the index.
    return names[kind.index()];
}

namespace change {

std::string_view method_text(Method m) {
    switch (m) {
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Patch:
            return "PATCH";
    }
    return "POST";
}

}  // namespace change

}  // namespace source_exchange
