#pragma once

// What the validated parts share: the refusal of a check, the state an issue
// is set to, and the bounded-text rule the text parts are built on.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace source_exchange {

// Why a check refused its input; it carries no text: the hub words it.
enum class PartError : std::uint8_t {
    RepositoryName,
    RunId,
    CommitId,
    WorkflowId,
    BranchName,
    StatusContext,
    TargetAddress,
    Title,
    BodyText,
    StatusDescription,
    Label,  // a bad label or too many labels
    InputName,
    InputValue,
    Inputs,  // a repeated name or too many inputs
};

enum class IssueState : std::uint8_t { Open, Closed, ClosedCompleted, ClosedNotPlanned };

// Whether `text` has `least` to `most` characters (UTF-8 scalar values), none
// of them a control character; tab, line feed and carriage return pass when
// `line_breaks`. A text longer than four times `most` bytes is refused
// without counting, and so is one that is not UTF-8.
bool is_bounded(std::string_view text, std::size_t least, std::size_t most, bool line_breaks);

}  // namespace source_exchange
