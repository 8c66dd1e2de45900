// The notice's e-mail message as a mail client reads it: Python's own
// e-mail parser takes each built message apart, so the header order, the
// encoded words and the body's transfer encoding are judged by a reader
// that is not ours.

#include "fleet/notifications/dispatch/mail.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <string>

#include "scalars.hpp"

namespace hub::fleet::notifications::dispatch::mail {
namespace {

Instant at(std::string_view text) {
    return std::chrono::time_point_cast<std::chrono::microseconds>(*scalars::read_date_time(text));
}

// Listing the keys keeps header order and repeats, so an extra header shows up. Defects are summed
// over the message and its headers. Line length is measured between CRLF pairs, and those pairs
// are removed before looking for a lone LF.
constexpr const char* kReader = R"(
import email, email.policy, json, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
print(json.dumps({
    'keys': list(m.keys()),
    'from': str(m['From']),
    'from_name': m['From'].addresses[0].display_name,
    'to': [a.addr_spec for a in m['To'].addresses],
    'to_names': [a.display_name for a in m['To'].addresses],
    'subject': str(m['Subject']),
    'cte': m['Content-Transfer-Encoding'],
    'date': m['Date'].datetime.isoformat(),
    'body': m.get_content().replace('\r\n', '\n'),
    'defects': len(m.defects) + sum(len(h.defects) for h in m.values()),
    'ascii': all(b < 128 for b in raw),
    'longest': max(len(l) for l in raw.split(b'\r\n')),
    'bare_lf': b'\n' in raw.replace(b'\r\n', b''),
}))
)";

// What Python's e-mail parser makes of the message.
boost::json::object read_back(const Message& m) {
    // This has to be a writable array, because mkstemp replaces the X characters in place with the
    // name it chose.
    char path[] = "/tmp/pelko-mail-XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, m.data.data(), m.data.size()), static_cast<ssize_t>(m.data.size()));
    ::close(fd);
    ::setenv("PELKO_SCRIPT", kReader, 1);
    // Passing the script through the environment spares it shell quoting: the shell does not parse
    // the quotes and parentheses of an expanded variable again. The path becomes sys.argv[1].
    const std::string cmd = std::string("/usr/bin/python3 -c \"$PELKO_SCRIPT\" ") + path;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) {
            out.append(buf, n);
        }
        ::pclose(p);
    }
    ::unlink(path);
    boost::system::error_code ec;
    // If Python fails, its output is not valid JSON and the check below prints what arrived. The
    // caller then gets an empty object, on which at() throws and ends that test.
    auto v = boost::json::parse(out, ec);
    EXPECT_FALSE(ec) << out;
    return v.is_object() ? v.as_object() : boost::json::object{};
}

const Instant kWhen = at("2026-12-27T21:05:09Z");

TEST(Mail, HeadersInOrderAndNothingElse) {
    // The comma inside the quoted name must not split the second recipient in two. The envelope
    // lists take the bare addresses, while the To header keeps the display names.
    auto m =
        build("Pelko Hub <hub@example.com>", {"ops@example.com", "\"On, Call\" <oc@example.org>"},
              "nas: web is down", "web on nas was up and is now down.\n", kWhen);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender, "hub@example.com");
    EXPECT_EQ(m->recipients, (std::vector<std::string>{"ops@example.com", "oc@example.org"}));
    const auto r = read_back(*m);
    EXPECT_EQ(boost::json::serialize(r.at("keys")),
              R"(["From","Subject","Content-Type","To","Content-Transfer-Encoding","Date"])");
    EXPECT_EQ(r.at("from_name").as_string(), "Pelko Hub");
    EXPECT_EQ(boost::json::serialize(r.at("to")), R"(["ops@example.com","oc@example.org"])");
    EXPECT_EQ(boost::json::serialize(r.at("to_names")), R"(["","On, Call"])");
    EXPECT_EQ(r.at("subject").as_string(), "nas: web is down");
    EXPECT_EQ(r.at("cte").as_string(), "7bit");
    EXPECT_EQ(r.at("date").as_string(), "2026-12-27T21:05:09+00:00");
    EXPECT_EQ(r.at("body").as_string(), "web on nas was up and is now down.\n");
    EXPECT_EQ(r.at("defects").as_int64(), 0);
    // Python turns the date into a datetime, so the exact header text, with its weekday and
    // zero-padded time, is looked up in the raw data.
    EXPECT_NE(m->data.find("\r\nDate: Sun, 27 Dec 2026 21:05:09 +0000\r\n"), std::string::npos);
}

TEST(Mail, TextReadsBackUnchangedInEveryEncoding) {
    struct Case {
        std::string subject;
        std::string body;
        std::string name;
        const char* cte;
    };
    const std::string japanese =
        "\xE3\x83\x87\xE3\x82\xA3\xE3\x82\xB9\xE3\x82\xAF\xE3\x81\x8C\xE3\x81\x84"
        "\xE3\x81\xA3"
        "\xE3\x81\xB1\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99";
    std::string long_subject;
    for (int i = 0; i < 40; ++i) {
        // The literal is split because a hex escape takes in every hex digit that follows; joined
        // up, the "f" of "fung" would become part of the \xBC escape.
        long_subject +=
            "Pr\xC3\xBC"
            "fung ";
    }
    // Short ASCII lines go out as 7bit. The French body has 6 non-ASCII bytes out of 45 and gets
    // quoted-printable, while the fire body has 4 out of 9 and gets base64. The 1200-character
    // line is plain ASCII but too long to send as it is, so it needs quoted-printable as well. The
    // subject that looks like an encoded word has to be encoded itself, or a reader would decode
    // it.
    const Case cases[] = {
        {"plain", ".leading dot\n..two\n.\nend", "Hub", "7bit"},
        {"caf\xC3\xA9 down", "Le serveur caf\xC3\xA9 est arr\xC3\xAAt\xC3\xA9.\n\tindented  \nok",
         "Z\xC3\xBCrich Hub", "quoted-printable"},
        {japanese, japanese + "\n" + japanese + japanese + japanese, japanese, "base64"},
        {long_subject, std::string(1200, 'x') + "\n" + "a = b", "Hub", "quoted-printable"},
        {"=?utf-8?q?looks_encoded?=", "\xF0\x9F\x94\xA5 fire", "Hub", "base64"},
        {"", "", "", "7bit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subject);
        const std::string from =
            c.name.empty() ? "hub@example.com" : "\"" + c.name + "\" <hub@example.com>";
        auto m = build(from, {"ops@example.com"}, c.subject, c.body, kWhen);
        ASSERT_TRUE(m);
        const auto r = read_back(*m);
        EXPECT_EQ(r.at("subject").as_string(), c.subject);
        EXPECT_EQ(r.at("from_name").as_string(), c.name);
        // Every body ends with a line end.
        const std::string ended = c.body.empty() || c.body.back() == '\n' ? c.body : c.body + "\n";
        // An empty body stays empty. Leading dots come back single, so build leaves any dot
        // doubling for SMTP to a later step.
        EXPECT_EQ(r.at("body").as_string(), ended);
        EXPECT_EQ(r.at("cte").as_string(), c.cte);
        EXPECT_TRUE(r.at("ascii").as_bool());
        // Internet mail limits a line to 998 characters, not counting its CRLF.
        EXPECT_LE(r.at("longest").as_int64(), 998);
        EXPECT_FALSE(r.at("bare_lf").as_bool());
        EXPECT_EQ(r.at("defects").as_int64(), 0);
    }
}

TEST(Mail, ALineBreakInTheSubjectStartsNoHeader) {
    // Were the break copied into the header, Bcc and X would show up as keys of their own.
    auto m = build("hub@example.com", {"ops@example.com"}, "down\r\nBcc: spy@example.net\nX: y",
                   "b", kWhen);
    ASSERT_TRUE(m);
    const auto r = read_back(*m);
    EXPECT_EQ(boost::json::serialize(r.at("keys")),
              R"(["From","Subject","Content-Type","To","Content-Transfer-Encoding","Date"])");
    EXPECT_EQ(m->recipients, (std::vector<std::string>{"ops@example.com"}));
}

TEST(Mail, RefusesWhatIsNotAMailbox) {
    const Instant when = kWhen;
    EXPECT_FALSE(build("not an address", {"ops@example.com"}, "s", "b", when));
    // Each list entry has to hold exactly one mailbox, so an entry with two addresses fails the
    // build even though both are well formed.
    EXPECT_FALSE(
        build("hub@example.com", {"ops@example.com", "two@a.b, three@c.d"}, "s", "b", when));
    // One bad recipient refuses the whole message; it is not sent to the remaining ones.
    EXPECT_FALSE(build("hub@example.com", {"ops@example.com", "nobody"}, "s", "b", when));
    EXPECT_FALSE(build("hub@example.com", {}, "s", "b", when));
    // The same arguments with one good recipient succeed, which ties the refusals above to the
    // mailboxes.
    EXPECT_TRUE(build("hub@example.com", {"ops@example.com"}, "s", "b", when));
}

TEST(Mail, AsciiTellsWhatTheEnvelopeAndBodyNeed) {
    auto m = build("hub@example.com", {"j\xC3\xBCrgen@example.de"}, "s", "b", kWhen);
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_ascii(m->sender));
    EXPECT_FALSE(is_ascii(m->recipients[0]));
    // The non-ASCII address makes the data non-ASCII too, whereas the non-ASCII subject and body
    // of the second message are encoded down to ASCII.
    EXPECT_FALSE(is_ascii(m->data));
    auto plain = build("hub@example.com", {"ops@example.com"}, "caf\xC3\xA9", "caf\xC3\xA9", kWhen);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(is_ascii(plain->data));
}

}  // namespace
}  // namespace hub::fleet::notifications::dispatch::mail
