// The agent's flag parser: the forms a flag may take, where parsing stops and
// what it refuses.

#include "flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace program = pelko::link::program;

namespace {

// Declares a set with the kinds of flag the tests need: texts without a default, one text with a
// default, and a boolean. No relay flag is declared, which a refusal below relies on.
program::FlagSet hub_like() {
    program::FlagSet flags = program::state_flags("hub");
    flags.text("target");
    flags.text("listen", "127.0.0.1:0");
    flags.boolean("stop-with-stdin");
    return flags;
}

TEST(LinkFlags, ReadsEachFormOfAFlag) {
    struct Case {
        std::vector<std::string> args;
        std::string state, target, listen;
        bool stop;
        std::vector<std::string> rest;
    };
    // A text flag takes the next word whatever it looks like, so --target -x gives -x. A boolean
    // takes a value only after an equals sign: the word after -stop-with-stdin is read as the next
    // flag. Parsing stops at the first word that is no flag and leaves the rest untouched; a lone
    // dash is such a word and stays in the rest, while -- ends the flags and is dropped.
    const Case cases[] = {
        {{}, "", "", "127.0.0.1:0", false, {}},
        {{"-state", "s", "-target=t"}, "s", "t", "127.0.0.1:0", false, {}},
        {{"--state=s", "--target", "-x"}, "s", "-x", "127.0.0.1:0", false, {}},
        {{"-state="}, "", "", "127.0.0.1:0", false, {}},
        {{"-stop-with-stdin", "-state", "s"}, "s", "", "127.0.0.1:0", true, {}},
        {{"-stop-with-stdin=false"}, "", "", "127.0.0.1:0", false, {}},
        {{"--stop-with-stdin=1", "status", "-state", "x"},
         "",
         "",
         "127.0.0.1:0",
         true,
         {"status", "-state", "x"}},
        {{"-state", "s", "--", "-target"}, "s", "", "127.0.0.1:0", false, {"-target"}},
        {{"-", "-state", "s"}, "", "", "127.0.0.1:0", false, {"-", "-state", "s"}},
        {{"-listen", "127.0.0.1:5000", "{}"}, "", "", "127.0.0.1:5000", false, {"{}"}},
    };
    for (const auto& c : cases) {
        // parse stores the values in the set itself, so each case needs a fresh one.
        auto flags = hub_like();
        auto rest = flags.parse(c.args);
        ASSERT_TRUE(rest) << testing::PrintToString(c.args);
        EXPECT_EQ(flags.text_of("state"), c.state) << testing::PrintToString(c.args);
        EXPECT_EQ(flags.text_of("target"), c.target);
        EXPECT_EQ(flags.text_of("listen"), c.listen);
        EXPECT_EQ(flags.boolean_of("stop-with-stdin"), c.stop);
        EXPECT_EQ(*rest, c.rest);
    }
}

TEST(LinkFlags, RefusesWhatItCannotRead) {
    struct Case {
        std::vector<std::string> args;
        program::FlagFailure failure;
    };
    // Refused are an undeclared name, a text flag with no word after it, three dashes, an empty
    // name and a boolean that is neither true nor false. One bad flag fails the whole line, even
    // after a good one. Help is told apart so that the caller can treat it differently.
    const Case cases[] = {
        {{"-nope"}, program::FlagFailure::WrongUse},
        {{"-state"}, program::FlagFailure::WrongUse},
        {{"---state", "s"}, program::FlagFailure::WrongUse},
        {{"-=s"}, program::FlagFailure::WrongUse},
        {{"-stop-with-stdin=maybe"}, program::FlagFailure::WrongUse},
        {{"-state", "s", "-relay", "r"}, program::FlagFailure::WrongUse},
        {{"-h"}, program::FlagFailure::Help},
        {{"--help"}, program::FlagFailure::Help},
    };
    for (const auto& c : cases) {
        auto flags = hub_like();
        auto rest = flags.parse(c.args);
        ASSERT_FALSE(rest) << testing::PrintToString(c.args);
        EXPECT_EQ(rest.error(), c.failure) << testing::PrintToString(c.args);
    }
}

}  // namespace
