// The operator prompt: which values it asks for, streams accepted and
// refused, the 4096-byte limit and strict base64.

#include "handshake/prompt.hpp"

#include <gtest/gtest.h>

#include "base64.hpp"

namespace {

using gateway::handshake::Credential;
using gateway::handshake::NoStep;
using gateway::handshake::Prompt;
using gateway::handshake::Received;
using guac_protocol::Instruction;

// Flattens a step into one string so that the tables below can compare it with ==. An Instruction
// gives opcode, stream and status, as in "ack:1:768"; a finished value gives "value:", its stream
// and its text; anything else gives "none". The message in args[1] is left out, and at() throws if
// an ack is too short.
std::string ack_of(const gateway::handshake::PromptStep& step) {
    if (const auto* i = std::get_if<Instruction>(&step)) {
        return i->opcode + ":" + i->args.at(0) + ":" + i->args.at(2);
    }
    if (const auto* r = std::get_if<Received>(&step)) {
        // The status inside this ack isn't part of the string, so a row expecting "value:" checks
        // just the stream and the text.
        return "value:" + r->ack.args.at(0) + ":" + std::string(r->value.view());
    }
    return "none";
}

TEST(OperatorPrompt, AsksForEachKindOnce) {
    // Username is passed twice, yet the expected instruction names it once, in the order of first
    // mention.
    auto [p, required] =
        Prompt::ask({Credential::Username, Credential::Password, Credential::Username});
    EXPECT_EQ(required, (Instruction{"required", {"username", "password"}}));
    EXPECT_FALSE(p.complete());
}

TEST(OperatorPrompt, TakesStreamsOneAtATime) {
    auto [p, required] = Prompt::ask({Credential::Username, Credential::Password});
    struct Step {
        Instruction in;
        std::string answer;
    };
    // The rows share one Prompt and run in order, so each depends on the state left by those
    // above. The refused argv on stream 2 leaves stream 1 open, which is why "ad" and "min" still
    // join into "admin". Stream 4 ends empty, so the password stays missing and stream 5 may offer
    // it again.
    const std::vector<Step> steps = {
        {Instruction{"argv", {"1", "text/plain"}}, "none"},  // two arguments: no answer
        {Instruction{"argv", {"1", "text/plain", "username"}}, "ack:1:0"},
        {Instruction{"argv", {"2", "text/plain", "password"}}, "ack:2:768"},  // another is open
        {Instruction{"blob", {"1", gateway::base64::encode("ad")}}, "ack:1:0"},
        {Instruction{"blob", {"1", gateway::base64::encode("min")}}, "ack:1:0"},
        {Instruction{"end", {"1"}}, "value:1:admin"},
        {Instruction{"argv", {"3", "text/plain", "username"}}, "ack:3:768"},  // not missing
        {Instruction{"blob", {"3", "eA=="}}, "none"},  // a refused argv records nothing
        {Instruction{"end", {"3"}}, "none"},
        {Instruction{"blob", {"9", "eA=="}}, "none"},  // no such stream
        {Instruction{"argv", {"4", "text/plain", "password"}}, "ack:4:0"},
        {Instruction{"end", {"4"}}, "ack:4:768"},           // empty value
        {Instruction{"blob", {"4", "eA=="}}, "ack:4:768"},  // refused again, each time
        {Instruction{"end", {"4"}}, "ack:4:768"},
        {Instruction{"argv", {"5", "text/plain", "password"}}, "ack:5:0"},
        {Instruction{"blob", {"5", gateway::base64::encode("s3cret")}}, "ack:5:0"},
        {Instruction{"end", {"5"}}, "value:5:s3cret"},
    };
    for (const auto& s : steps) {
        // Rows have no name, so a failure prints the encoded instruction instead.
        EXPECT_EQ(ack_of(p.on_instruction(s.in)), s.answer) << guac_protocol::encode(s.in);
    }
    EXPECT_TRUE(p.complete());
}

TEST(OperatorPrompt, RefusesBadBlobsAndAsksAgain) {
    struct Case {
        std::string name;
        std::vector<std::string> blobs;  // base64 texts, the last one refused
    };
    // Two halves make exactly 4096 bytes, and the single "y" after them makes 4097.
    const std::string half(2048, 'x');
    // In "eB==" the B stands for 000001, whose last four bits belong to no byte and must be zero
    // under strict decoding.
    const std::vector<Case> cases = {
        {"no padding", {"eA"}},
        {"trailing bits", {"eB=="}},
        {"not base64", {"e*=="}},
        {"over 4096 bytes",
         {gateway::base64::encode(half), gateway::base64::encode(half),
          gateway::base64::encode("y")}},
        {"not UTF-8 at the end", {gateway::base64::encode("\xff")}},
    };
    for (const auto& c : cases) {
        auto [p, required] = Prompt::ask({Credential::Password});
        // A failed ASSERT leaves the whole test, so later cases don't run either.
        ASSERT_EQ(ack_of(p.on_instruction(Instruction{"argv", {"s", "text/plain", "password"}})),
                  "ack:s:0");
        std::string last;
        for (const auto& b : c.blobs) {
            // Each reply overwrites the one before, so acks of earlier blobs go unchecked.
            last = ack_of(p.on_instruction(Instruction{"blob", {"s", b}}));
        }
        // A character may be split between blobs, so UTF-8 can be judged only on the whole value:
        // the blob is acked and the end refused.
        if (c.name == "not UTF-8 at the end") {
            EXPECT_EQ(last, "ack:s:0");
            last = ack_of(p.on_instruction(Instruction{"end", {"s"}}));
        }
        EXPECT_EQ(last, "ack:s:768") << c.name;
        EXPECT_EQ(p.required(), (Instruction{"required", {"password"}})) << c.name;
        EXPECT_FALSE(p.complete());
    }
}

}  // namespace
