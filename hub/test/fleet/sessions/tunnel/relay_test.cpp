// The tunnel's instruction filter on both sides: what the browser may send
// under the device's switches, the streams it opens and refuses, sign-in
// values only when asked and once, and what of the gateway's output the
// browser may see.

#include "fleet/sessions/tunnel/relay.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fleet/sessions/tunnel/decimal.hpp"

namespace hub::fleet::sessions::tunnel::relay {

// A verdict reads as its name in a test's report.
void PrintTo(ClientVerdict::Kind kind, std::ostream* os) {
    // Indexed by the enumerator's number, so the strings must stay in the order of
    // ClientVerdict::Kind, and a new kind needs its string here.
    static constexpr const char* names[] = {"Pass", "Reply", "Ignore", "Close", "Refuse"};
    *os << names[static_cast<std::size_t>(kind)];
}

void PrintTo(GatewayVerdict::Kind kind, std::ostream* os) {
    // The order differs from the browser's side: here index 1 is Ignore and index 2 is Reply, so
    // the two tables cannot be shared.
    static constexpr const char* names[] = {"Pass", "Ignore", "Reply", "Close"};
    *os << names[static_cast<std::size_t>(kind)];
}

namespace {

using CK = ClientVerdict::Kind;
using GK = GatewayVerdict::Kind;

// The starting point for most cases: a test copies it and turns off the one switch it is about.
Switches all_on(Protocol protocol = Protocol::Rdp) {
    return Switches{protocol, true, true, true, true, true, true};
}

// Labels a failed table row with the instruction itself, for example "size,800,600". An
// instruction with the empty opcode starts with a comma, as in ",ping,123".
std::string name(const Instruction& in) {
    std::string out = in.opcode;
    for (const auto& a : in.args) {
        out += "," + a;
    }
    return out;
}

TEST(TunnelDecimal, ReadsOnlyPlainDigits) {
    EXPECT_EQ(decimal("0"), 0u);
    // Leading zeros are accepted as long as the text has no more than five characters.
    EXPECT_EQ(decimal("00042"), 42u);
    EXPECT_EQ(decimal("99999"), 99999u);
    // "100000" is one character too long; the others show that a sign, a space or a letter on
    // either side spoils the whole text instead of being skipped. The empty text has no value
    // either, it is not zero.
    for (const char* bad : {"", "100000", "+1", "-1", " 1", "1a", "1 "}) {
        EXPECT_FALSE(decimal(bad).has_value()) << bad;
    }
}

// Each row gets its own Relay, so no stream opened or refused by one row can influence the next.
TEST(TunnelFilter, BrowserInstructionsByTable) {
    // `out` is filled in only where the relay rewrites the instruction; otherwise the row expects
    // `in` back unchanged.
    struct Case {
        Switches switches;
        Instruction in;
        CK kind;
        std::optional<Instruction> out;  // when it differs from `in`
    };
    Switches off{Protocol::Rdp, false, false, false, false, false, false};
    Switches upload_only = off;
    // Uploading is allowed here but the shared drive is off, and the rows below expect "get",
    // "put" and "file" to be refused all the same. Writing a file therefore needs both switches.
    upload_only.upload = true;
    // The shared drive on, uploads off: the drive's files can be read, not
    // written.
    Switches drive_only = off;
    drive_only.shared_drive = true;
    // Some rules are visible only by comparing rows. A size must lie within 1 to 8192 and a
    // density within 48 to 480; numbers are rewritten without leading zeros, so "0800" goes on as
    // "800", and a bad size is ignored instead of ending the session. A stream index is checked
    // before the switch: with paste off, "clipboard" on stream 2 is ignored but on stream -2 it is
    // refused. "000007" is refused for its six characters although its value is 7.
    const std::vector<Case> cases = {
        {all_on(), {"", {"ping", "123"}}, CK::Reply, std::nullopt},
        {all_on(), {"", {"other"}}, CK::Ignore, std::nullopt},
        {all_on(), {"", {}}, CK::Ignore, std::nullopt},
        {all_on(), {"ack", {"1", "OK", "0"}}, CK::Pass, std::nullopt},
        {all_on(), {"ack", {"1", "OK"}}, CK::Refuse, std::nullopt},
        {all_on(), {"ack", {"x", "OK", "0"}}, CK::Refuse, std::nullopt},
        {all_on(), {"key", {"65", "1"}}, CK::Pass, std::nullopt},
        {all_on(), {"key", {"65"}}, CK::Refuse, std::nullopt},
        {all_on(), {"mouse", {"1", "2", "0"}}, CK::Pass, std::nullopt},
        {all_on(), {"mouse", {"1", "2"}}, CK::Refuse, std::nullopt},
        {all_on(), {"touch", {"0", "1", "2", "3", "4", "5", "6"}}, CK::Pass, std::nullopt},
        {all_on(), {"touch", {"0", "1", "2", "3", "4", "5"}}, CK::Refuse, std::nullopt},
        {all_on(), {"sync", {"1"}}, CK::Pass, std::nullopt},
        {all_on(), {"sync", {}}, CK::Refuse, std::nullopt},
        {all_on(), {"nop", {}}, CK::Pass, std::nullopt},
        {all_on(), {"size", {"0800", "600"}}, CK::Pass, Instruction{"size", {"800", "600"}}},
        {all_on(), {"size", {"8192", "1", "480"}}, CK::Pass, std::nullopt},
        {all_on(),
         {"size", {"800", "600", "048"}},
         CK::Pass,
         Instruction{"size", {"800", "600", "48"}}},
        {all_on(), {"size", {"0", "600"}}, CK::Ignore, std::nullopt},
        {all_on(), {"size", {"8193", "600"}}, CK::Ignore, std::nullopt},
        {all_on(), {"size", {"800", "600", "47"}}, CK::Ignore, std::nullopt},
        {all_on(), {"size", {"800", "600", "481"}}, CK::Ignore, std::nullopt},
        {all_on(), {"size", {"800", "600", "96", "1"}}, CK::Ignore, std::nullopt},
        {all_on(), {"size", {"800"}}, CK::Ignore, std::nullopt},
        {all_on(), {"get", {"1", "/"}}, CK::Pass, std::nullopt},
        {upload_only, {"get", {"1", "/"}}, CK::Refuse, std::nullopt},
        {drive_only, {"get", {"1", "/"}}, CK::Pass, std::nullopt},
        {all_on(), {"get", {"x", "/"}}, CK::Refuse, std::nullopt},
        {all_on(), {"put", {"1", "7", "text/plain", "/a"}}, CK::Pass, std::nullopt},
        {upload_only, {"put", {"1", "7", "text/plain", "/a"}}, CK::Refuse, std::nullopt},
        {drive_only, {"put", {"1", "7", "text/plain", "/a"}}, CK::Refuse, std::nullopt},
        {all_on(), {"put", {"1", "512", "text/plain", "/a"}}, CK::Refuse, std::nullopt},
        {all_on(), {"file", {"7", "text/plain", "a.txt"}}, CK::Pass, std::nullopt},
        {upload_only, {"file", {"7", "text/plain", "a.txt"}}, CK::Refuse, std::nullopt},
        {drive_only, {"file", {"7", "text/plain", "a.txt"}}, CK::Refuse, std::nullopt},
        {all_on(), {"file", {"000007", "text/plain", "a.txt"}}, CK::Refuse, std::nullopt},
        {all_on(), {"file", {"+7", "text/plain", "a.txt"}}, CK::Refuse, std::nullopt},
        {all_on(), {"audio", {"3", "audio/L16"}}, CK::Pass, std::nullopt},
        {off, {"audio", {"3", "audio/L16"}}, CK::Refuse, std::nullopt},
        {all_on(), {"clipboard", {"2", "text/plain"}}, CK::Pass, std::nullopt},
        {off, {"clipboard", {"2", "text/plain"}}, CK::Ignore, std::nullopt},
        {off, {"clipboard", {"2"}}, CK::Refuse, std::nullopt},
        {off, {"clipboard", {"-2", "text/plain"}}, CK::Refuse, std::nullopt},
        {all_on(), {"argv", {"4", "text/plain", "color-scheme"}}, CK::Pass, std::nullopt},
        {all_on(), {"argv", {"4", "text/plain", "password"}}, CK::Refuse, std::nullopt},
        {all_on(), {"blob", {"9", "AAAA"}}, CK::Refuse, std::nullopt},
        {all_on(), {"end", {"9"}}, CK::Refuse, std::nullopt},
        {all_on(), {"disconnect", {}}, CK::Close, std::nullopt},
        {all_on(), {"select", {"vnc"}}, CK::Refuse, std::nullopt},
        {all_on(), {"connect", {"VERSION_1_5_0"}}, CK::Refuse, std::nullopt},
        {all_on(), {"required", {"password"}}, CK::Refuse, std::nullopt},
    };
    for (const auto& c : cases) {
        // A Relay remembers streams and requests between calls, so reusing one here would make the
        // rows depend on their order.
        Relay relay(c.switches);
        const ClientVerdict v = relay.on_client(c.in);
        EXPECT_EQ(v.kind, c.kind) << name(c.in);
        // Only these three kinds carry an instruction that is used further; for Ignore and Refuse
        // the field is not looked at.
        if (v.kind == CK::Pass || v.kind == CK::Reply || v.kind == CK::Close) {
            EXPECT_EQ(v.instruction, c.out.value_or(c.in)) << name(c.in);
        }
        if (v.kind == CK::Close) {
            // A browser's "disconnect" counts as the operator ending the session.
            EXPECT_EQ(v.reason, EndReason::Operator);
        }
    }
}

TEST(TunnelFilter, PasteOffDropsTheWholeClipboardStream) {
    Relay relay(Switches{Protocol::Vnc, true, true, true, false, false, false});
    // The opening is dropped without ending the session, and the relay remembers index 2 as
    // refused. That memory is what makes the following "blob" and "end" ignored as well, where an
    // unknown stream would be refused.
    EXPECT_EQ(relay.on_client({"clipboard", {"2", "text/plain"}}).kind, CK::Ignore);
    EXPECT_EQ(relay.on_client({"blob", {"2", "aGVsbG8="}}).kind, CK::Ignore);
    EXPECT_EQ(relay.on_client({"end", {"2"}}).kind, CK::Ignore);
    // The stream is gone from both sets now.
    EXPECT_EQ(relay.on_client({"blob", {"2", "aGVsbG8="}}).kind, CK::Refuse);
}

// The relay keeps one set of streams it lets through and one of streams it drops. If an index were
// in both, the fate of its blobs would depend on which set is asked first.
TEST(TunnelFilter, AStreamIndexIsNeverInBothBrowserSets) {
    Switches s = all_on(Protocol::Vnc);
    Relay relay(s);
    EXPECT_EQ(relay.on_client({"audio", {"5", "audio/L16"}}).kind, CK::Pass);
    EXPECT_TRUE(relay.client_streams().test(5));
    EXPECT_EQ(relay.on_client({"blob", {"5", "AAAA"}}).kind, CK::Pass);
    EXPECT_EQ(relay.on_client({"end", {"5"}}).kind, CK::Pass);
    // "end" takes the index out of the open set once it has passed.
    EXPECT_FALSE(relay.client_streams().test(5));

    Switches no_paste = s;
    no_paste.paste = false;
    Relay other(no_paste);
    EXPECT_EQ(other.on_client({"clipboard", {"6", "text/plain"}}).kind, CK::Ignore);
    EXPECT_TRUE(other.refused_client_streams().test(6));
    // Stream 6 was refused for the clipboard and is now opened for audio without an "end" in
    // between. The new opening wins and moves the index from the refused set to the open one.
    EXPECT_EQ(other.on_client({"audio", {"6", "audio/L16"}}).kind, CK::Pass);
    EXPECT_TRUE(other.client_streams().test(6));
    EXPECT_FALSE(other.refused_client_streams().test(6));
    // The same move in the other direction: a refused opening takes the index out of the open set,
    // so later blobs on 6 are not passed as sound.
    EXPECT_EQ(other.on_client({"clipboard", {"6", "text/plain"}}).kind, CK::Ignore);
    EXPECT_FALSE(other.client_streams().test(6));
    EXPECT_TRUE(other.refused_client_streams().test(6));
}

TEST(TunnelFilter, SignInValuesPassOnlyWhenAskedAndOnce) {
    Relay vnc(all_on(Protocol::Vnc));
    // Nothing was asked for yet, so a password is refused even with every switch on.
    EXPECT_EQ(vnc.on_client({"argv", {"1", "text/plain", "password"}}).kind, CK::Refuse);
    // The request passes to the browser unchanged, although it also lists names the relay will not
    // accept an answer for.
    EXPECT_EQ(vnc.on_gateway({"required", {"password", "domain", "hostname"}}).kind, GK::Pass);
    EXPECT_EQ(vnc.on_client({"argv", {"1", "text/plain", "password"}}).kind, CK::Pass);
    EXPECT_EQ(vnc.on_client({"blob", {"1", "c2VjcmV0"}}).kind, CK::Pass);
    EXPECT_EQ(vnc.on_client({"end", {"1"}}).kind, CK::Pass);
    // The first "argv" used up the request. A second password needs a new "required" from the
    // gateway, even on another stream.
    EXPECT_EQ(vnc.on_client({"argv", {"2", "text/plain", "password"}}).kind, CK::Refuse);
    // Never for VNC, asked or not; nor a name outside the table.
    EXPECT_EQ(vnc.on_client({"argv", {"3", "text/plain", "domain"}}).kind, CK::Refuse);
    EXPECT_EQ(vnc.on_client({"argv", {"3", "text/plain", "hostname"}}).kind, CK::Refuse);

    Relay rdp(all_on(Protocol::Rdp));
    // One "required" may ask for several values. Each is then tracked by itself and may be
    // answered in any order.
    EXPECT_EQ(rdp.on_gateway({"required", {"domain", "username"}}).kind, GK::Pass);
    EXPECT_EQ(rdp.on_client({"argv", {"3", "text/plain", "domain"}}).kind, CK::Pass);
    EXPECT_EQ(rdp.on_client({"argv", {"4", "text/plain", "username"}}).kind, CK::Pass);
    // "username" was answered on stream 4; the earlier answer for "domain" has no bearing on it.
    EXPECT_EQ(rdp.on_client({"argv", {"5", "text/plain", "username"}}).kind, CK::Refuse);
    // A bad stream index does not use up the request.
    EXPECT_EQ(rdp.on_gateway({"required", {"password"}}).kind, GK::Pass);
    EXPECT_EQ(rdp.on_client({"argv", {"512", "text/plain", "password"}}).kind, CK::Refuse);
    // Still accepted, because the refused attempt on stream 512 left the request standing.
    EXPECT_EQ(rdp.on_client({"argv", {"6", "text/plain", "password"}}).kind, CK::Pass);
}

TEST(TunnelFilter, GatewayInstructionsByTable) {
    struct Case {
        Switches switches;
        Instruction in;
        GK kind;
        std::optional<Instruction> out;
        // Compared only for rows that expect Close; elsewhere the default has no meaning.
        EndReason reason = EndReason::RemoteClosed;
    };
    Switches off{Protocol::Rdp, false, false, false, false, false, false};
    // Downloads off with the drive still on. Folder listings can then pass while file contents are
    // refused, which `off` cannot show because its drive is off too.
    Switches drive_no_download = all_on();
    drive_no_download.download = false;
    const std::string listing = "application/vnd.glyptodon.guacamole.stream-index+json";
    // The gateway is told of a refused download by an "ack" with status 771 on the same stream.
    // The index is written afresh from its number, so "0007" in the table is also answered with
    // "7".
    const Instruction refused_7{"ack", {"7", "Download is turned off for this device.", "771"}};
    // A refusal can be answered only if the stream index is readable, so "file" on "x" is ignored
    // instead of replied to. The text of an "error" is replaced while its status is kept in plain
    // form: "0771" becomes "771", and a missing status or "+769" becomes "512". The reason follows
    // from the status: 769 and 771 count as a failed sign-in, 519 and 512 as a gateway error.
    const std::vector<Case> cases = {
        {all_on(), {"", {"ping", "1"}}, GK::Ignore, std::nullopt},
        {all_on(), {"clipboard", {"1", "text/plain"}}, GK::Pass, std::nullopt},
        {off, {"clipboard", {"1", "text/plain"}}, GK::Ignore, std::nullopt},
        {all_on(), {"file", {"7", "text/plain", "a.txt"}}, GK::Pass, std::nullopt},
        {drive_no_download, {"file", {"7", "text/plain", "a.txt"}}, GK::Reply, refused_7},
        {off, {"file", {"0007", "text/plain", "a.txt"}}, GK::Reply, refused_7},
        {off, {"file", {"x", "text/plain", "a.txt"}}, GK::Ignore, std::nullopt},
        {drive_no_download, {"body", {"1", "7", listing, "/"}}, GK::Pass, std::nullopt},
        {drive_no_download, {"body", {"1", "7", "text/plain", "/a"}}, GK::Reply, refused_7},
        {off, {"body", {"1", "7", listing, "/"}}, GK::Reply, refused_7},
        {off, {"body", {"1", "x", "text/plain", "/a"}}, GK::Ignore, std::nullopt},
        {all_on(), {"blob", {"x", "AAAA"}}, GK::Pass, std::nullopt},
        {all_on(), {"end", {}}, GK::Pass, std::nullopt},
        {all_on(), {"img", {"1", "14", "0", "image/png", "0", "0"}}, GK::Pass, std::nullopt},
        {all_on(),
         {"error", {"secret detail", "769"}},
         GK::Close,
         Instruction{"error", {"Aborted. See logs.", "769"}},
         EndReason::AuthFailed},
        {all_on(),
         {"error", {"x", "0771"}},
         GK::Close,
         Instruction{"error", {"Aborted. See logs.", "771"}},
         EndReason::AuthFailed},
        {all_on(),
         {"error", {"x", "519"}},
         GK::Close,
         Instruction{"error", {"Aborted. See logs.", "519"}},
         EndReason::GatewayError},
        {all_on(),
         {"error", {"x"}},
         GK::Close,
         Instruction{"error", {"Aborted. See logs.", "512"}},
         EndReason::GatewayError},
        {all_on(),
         {"error", {"x", "+769"}},
         GK::Close,
         Instruction{"error", {"Aborted. See logs.", "512"}},
         EndReason::GatewayError},
        {all_on(), {"disconnect", {}}, GK::Close, std::nullopt, EndReason::RemoteClosed},
    };
    for (const auto& c : cases) {
        Relay relay(c.switches);
        const GatewayVerdict v = relay.on_gateway(c.in);
        EXPECT_EQ(v.kind, c.kind) << name(c.in);
        // Pass, Reply and Close all carry an instruction to compare: the original, the answer for
        // the gateway or the rewritten error.
        if (v.kind != GK::Ignore) {
            EXPECT_EQ(v.instruction, c.out.value_or(c.in)) << name(c.in);
        }
        if (v.kind == GK::Close) {
            EXPECT_EQ(v.reason, c.reason) << name(c.in);
        }
    }
}

TEST(TunnelFilter, ARefusedDownloadStaysRefusedUntilTheIndexIsReused) {
    Switches s = all_on();
    s.download = false;
    Relay relay(s);
    EXPECT_EQ(relay.on_gateway({"file", {"7", "text/plain", "a.txt"}}).kind, GK::Reply);
    // The relay has already answered the "file" with its refusal, so what the gateway still sends
    // on stream 7 is swallowed without a second reply.
    EXPECT_EQ(relay.on_gateway({"blob", {"7", "AAAA"}}).kind, GK::Ignore);
    // An unreadable stream argument is dropped while a refusal stands.
    EXPECT_EQ(relay.on_gateway({"blob", {"x", "AAAA"}}).kind, GK::Ignore);
    EXPECT_EQ(relay.on_gateway({"end", {}}).kind, GK::Ignore);
    // The refusal holds for index 7 alone; data on another stream goes on.
    EXPECT_EQ(relay.on_gateway({"blob", {"8", "AAAA"}}).kind, GK::Pass);
    // "img" opens a new stream on index 7. This lifts the old refusal, since otherwise the
    // picture's own blobs would be lost.
    EXPECT_EQ(relay.on_gateway({"img", {"7", "14", "0", "image/png", "0", "0"}}).kind, GK::Pass);
    EXPECT_FALSE(relay.refused_gateway_streams().test(7));
    EXPECT_EQ(relay.on_gateway({"blob", {"7", "AAAA"}}).kind, GK::Pass);
    // The same unreadable index was dropped above while 7 was refused. With no refusal left there
    // is nothing it could belong to, and it passes.
    EXPECT_EQ(relay.on_gateway({"blob", {"x", "AAAA"}}).kind, GK::Pass);

    Relay ended(s);
    EXPECT_EQ(ended.on_gateway({"file", {"9", "text/plain", "a.txt"}}).kind, GK::Reply);
    // The closing "end" is itself dropped and then clears the entry, so the second "end" on 9 is
    // an ordinary one and passes.
    EXPECT_EQ(ended.on_gateway({"end", {"9"}}).kind, GK::Ignore);
    EXPECT_FALSE(ended.refused_gateway_streams().any());
    EXPECT_EQ(ended.on_gateway({"end", {"9"}}).kind, GK::Pass);

    Switches no_copy = all_on();
    no_copy.copy = false;
    Relay clip(no_copy);
    // A refused clipboard is dropped silently, unlike a refused download, which gets an "ack". Its
    // blob and end follow the opening.
    EXPECT_EQ(clip.on_gateway({"clipboard", {"3", "text/plain"}}).kind, GK::Ignore);
    EXPECT_EQ(clip.on_gateway({"blob", {"3", "aGk="}}).kind, GK::Ignore);
    EXPECT_EQ(clip.on_gateway({"end", {"3"}}).kind, GK::Ignore);
}

}  // namespace
}  // namespace hub::fleet::sessions::tunnel::relay
