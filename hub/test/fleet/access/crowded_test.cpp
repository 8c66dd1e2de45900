#include "fleet/access/crowded.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hub::fleet::access::crowded {
namespace {

// A refusal for a full share names the kind whose share is full, in the
// answer's body as in a WebSocket's close; one for a credential that holds
// its own limit names the credential.
TEST(Crowded, TheRefusalNamesTheKindWhoseShareIsFull) {
    struct Case {
        http::Keeping kept;
        http::Share share;
        std::string text;
    };
    const Case cases[] = {
        {http::Keeping::Reserved, http::Share::ReadOnly,
         "Too many connections with read-only keys."},
        {http::Keeping::Reserved, http::Share::Agent, "Too many connections with agents' keys."},
        {http::Keeping::Reserved, http::Share::Builder,
         "Too many connections with build computers' tokens."},
        {http::Keeping::Crowded, http::Share::Agent, "Too many connections with this credential."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http::Credential credential;
        credential.limited = true;
        credential.share = c.share;
        const auto answer = crowded::answer(11, c.kept, credential);
        EXPECT_EQ(answer.result_int(), 503);
        EXPECT_EQ(answer.body().bytes(), c.text);
        EXPECT_FALSE(answer.keep_alive());
        if (c.kept == http::Keeping::Reserved) {
            EXPECT_EQ(reserved_text(c.share), c.text);
        }
    }
}

}  // namespace
}  // namespace hub::fleet::access::crowded
