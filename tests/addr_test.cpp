/*
 * Checks the IPv6 and IPv4 text parsers against the C library. One table of accepted and refused
 * texts feeds three of the tests: a full comparison with inet_pton, a second comparison of the
 * classic IPv4 forms with inet_aton, and a run without output that must stay silent. Buffers are
 * filled with a marker byte before most parses, so that a write where none is due shows up. The
 * remaining tests cover null text and output buffers that are too small.
 */
#include "util/qxuf_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "log_capture.h"

namespace {

enum Family { V4, V6 };

struct AddrCase {
    Family family;
    std::string text;
    bool valid;
    // Standard text whose inet_pton bytes are the expected result; empty when
    // the text itself is standard (or the case is invalid).
    const char *same = "";
};

// Embedded NULs need explicit lengths.
std::string withNul(const char *a, const char *b) { return std::string(a) + '\0' + b; }

const AddrCase kCases[] = {
    // IPv6: the standard forms.
    {V6, "::", true},
    {V6, "::1", true},
    {V6, "fe80::1", true},
    {V6, "FE80::ABCD:ef01", true},
    {V6, "2001:db8:0:0:1:0:0:1", true},
    {V6, "1:2:3:4:5:6:7:8", true},
    {V6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {V6, "0000:0000:0000:0000:0000:0000:0000:0001", true},
    {V6, "1:2:3:4:5:6:7::", true},
    {V6, "::2:3:4:5:6:7:8", true},
    {V6, "1::8", true},
    {V6, "::ffff:10.1.2.3", true},
    {V6, "::1.2.3.4", true},
    {V6, "1:2:3:4:5:6:1.2.3.4", true},
    {V6, "1:2:3:4:5::1.2.3.4", true},
    // IPv6: the dotted tail takes the classic IPv4 forms.
    {V6, "::ffff:10.1", true, "::ffff:10.0.0.1"},
    {V6, "::ffff:010.0.0.1", true, "::ffff:8.0.0.1"},
    {V6, "::ffff:1.2.3", true, "::ffff:1.2.0.3"},
    {V6, "::1.65535", true, "::1.0.255.255"},
    {V6, "::1.00000000000000002", true, "::1.0.0.2"},  // tail of 19 characters
    // IPv6: refused.
    {V6, "", false},
    {V6, ":", false},
    {V6, ":::", false},
    {V6, ":1", false},
    {V6, "1:", false},
    {V6, "1::2:", false},
    {V6, "1:::2", false},
    {V6, "1::2::3", false},
    {V6, "::1::", false},
    {V6, "12345::", false},
    {V6, "00000::1", false},
    {V6, "1:2:3:4:5:6:7:8:9", false},
    {V6, "1:2:3:4:5:6:7", false},
    {V6, "1:2:3:4:5:6:7:8::", false},
    {V6, "::1:2:3:4:5:6:7:8", false},
    {V6, "1:2:3:4::5:6:7:8", false},
    {V6, "1.2.3.4", false},
    {V6, "1:2:3:4:5:6:7:1.2.3.4", false},
    {V6, "::1.2.3.4::", false},
    {V6, "::1.2.3.4:1", false},
    {V6, "::ffff:1.2.3.4.5", false},
    {V6, "::ffff:256.1.1.1", false},
    {V6, "::ffff:1.2.3.", false},
    {V6, "::ffff:.1.2.3", false},
    {V6, "::ffff:0x7f.1", false},
    {V6, "::ffff:1a.2.3.4", false},
    {V6, "::1.000000000000000002", false},  // tail of 20 characters
    {V6, "::g", false},
    {V6, "fe80::1%eth0", false},
    {V6, "[::1]", false},
    {V6, " ::1", false},
    {V6, "::1 ", false},
    {V6, "localhost", false},
    {V6, withNul("::1", ""), false},
    {V6, withNul("::", "1"), false},
    // IPv4: the classic forms.
    {V4, "1.2.3.4", true},
    {V4, "0.0.0.0", true},
    {V4, "255.255.255.255", true},
    {V4, "127.1", true, "127.0.0.1"},
    {V4, "10.1.2", true, "10.1.0.2"},
    {V4, "0x7f.1", true, "127.0.0.1"},
    {V4, "0X7F.0Xa.0xB.0x00c", true, "127.10.11.12"},
    {V4, "0377.0377.0377.0377", true, "255.255.255.255"},
    {V4, "01.02.03.04", true, "1.2.3.4"},
    {V4, "0xff.0xffffff", true, "255.255.255.255"},
    {V4, "1.16777215", true, "1.255.255.255"},
    {V4, "1.2.65535", true, "1.2.255.255"},
    {V4, "4294967294", true, "255.255.255.254"},
    {V4, "0", true, "0.0.0.0"},
    {V4, "0xfffffffe", true, "255.255.255.254"},
    {V4, "0000000000000000001", true, "0.0.0.1"},  // 19 characters
    {V4, "001.002.003.0000004", true, "1.2.3.4"},
    {V4, "0x0000000000000001", true, "0.0.0.1"},
    // IPv4: refused.
    {V4, "", false},
    {V4, "00000000000000000001", false},  // 20 characters
    {V4, "1.2.3.4.5", false},
    {V4, "1.2.3.256", false},
    {V4, "256.1", false},
    {V4, "1.16777216", false},
    {V4, "1.2.65536", false},
    {V4, "1.2.3.", false},
    {V4, ".1.2.3", false},
    {V4, "1..2", false},
    {V4, "4294967295", false},
    {V4, "0xffffffff", false},
    {V4, "037777777777", false},
    {V4, "4294967296", false},
    {V4, "0x100000000", false},
    {V4, "0x1ffffffffffffffff", false},  // beyond 64 bits
    {V4, "1844674407370955161", false},
    {V4, "08", false},
    {V4, "1.09", false},
    {V4, "0x", false},
    {V4, "0x.1", false},
    {V4, "1.0x", false},
    {V4, "0xg", false},
    {V4, "0b1", false},
    {V4, "1e3", false},
    {V4, "1.+2", false},
    {V4, "1.-2", false},
    {V4, "1. 2", false},
    {V4, " 1.2.3.4", false},
    {V4, "1.2.3.4 ", false},
    {V4, "+1", false},
    {V4, "a.b.c.d", false},
    {V4, "1:2", false},
    {V4, withNul("1.2.3.4", ""), false},
    {V4, withNul("1.2", "3.4"), false},
};

// Gives both parsers one signature, so that a table row can pick its parser by family. The result
// is 1 for a valid text and 0 otherwise.
int parse(Family f, const char *text, size_t len, uint8_t *out, uint32_t outSize) {
    return f == V6 ? qxuf_convertIPv6Addr(text, static_cast<uint32_t>(len), out, outSize)
                   : _convertIPv4AddrImpl(text, static_cast<uint32_t>(len), out, outSize);
}

uint32_t addrSize(Family f) { return f == V6 ? 16 : 4; }

// inet_pton's bytes for `text`, or false when it refuses it.
bool standardBytes(Family f, const std::string &text, uint8_t out[16]) {
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(f == V6 ? AF_INET6 : AF_INET, text.c_str(), out) == 1;
}

std::string caseName(const AddrCase &c) {
    std::string name = (c.family == V6 ? "IPv6 '" : "IPv4 '");
    // A NUL is spelled as a backslash and a zero, which keeps it visible in the trace of a failed
    // case.
    for (char ch : c.text) name += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return name + "'";
}

TEST(AddrParse, TableOfTexts) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(caseName(c));
        const uint32_t size = addrSize(c.family);

        // Null output with size 0 asks for validity alone and must give the same answer as the
        // conversion below.
        EXPECT_EQ(parse(c.family, c.text.data(), c.text.size(), nullptr, 0), c.valid ? 1 : 0);

        uint8_t out[16];
        // The marker shows where the parser wrote: an invalid text must leave all 16 bytes alone,
        // a valid IPv4 text the last 12.
        memset(out, 0xA5, sizeof out);
        ASSERT_EQ(parse(c.family, c.text.data(), c.text.size(), out, size), c.valid ? 1 : 0);

        uint8_t expected[16];
        bool standard = standardBytes(c.family, c.text, expected);
        if (!c.valid) {
            // The parser may accept more than inet_pton but not less, so a refused row that
            // inet_pton takes is an error in the table or the parser.
            EXPECT_FALSE(standard) << "inet_pton accepts what the parser refuses";
            for (uint8_t b : out) EXPECT_EQ(b, 0xA5) << "output written for an invalid text";
            continue;
        }
        // For a classic form the expected bytes come from its standard spelling: 127.1 is compared
        // with the bytes of 127.0.0.1.
        if (c.same[0] != '\0') {
            ASSERT_TRUE(standardBytes(c.family, c.same, expected));
        } else {
            ASSERT_TRUE(standard) << "case marked standard but inet_pton refuses it";
        }
        EXPECT_EQ(memcmp(out, expected, size), 0);
        for (uint32_t i = size; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xA5) << "written past the size";

        // Only `len` bytes count: what follows in memory is not read.
        std::string padded = c.text + "0:.9";
        uint8_t again[16];
        ASSERT_EQ(parse(c.family, padded.data(), c.text.size(), again, size), 1);
        EXPECT_EQ(memcmp(again, expected, size), 0);
    }
}

// A second opinion on the spellings written by hand in the table. Refused rows are skipped because
// inet_aton is more lenient: it takes 4294967295, for example. Its result is already in network
// order, so the bytes compare directly.
TEST(AddrParse, ClassicIPv4FormsAgreeWithInetAton) {
    for (const auto &c : kCases) {
        if (c.family != V4 || !c.valid) continue;
        SCOPED_TRACE(caseName(c));
        struct in_addr classic {};
        ASSERT_NE(inet_aton(c.text.c_str(), &classic), 0);
        uint8_t out[4];
        ASSERT_EQ(_convertIPv4AddrImpl(c.text.data(), static_cast<uint32_t>(c.text.size()), out, 4), 1);
        EXPECT_EQ(memcmp(out, &classic, 4), 0);
    }
}

TEST(AddrParse, NullTextIsInvalid) {
    uint8_t out[16];
    // The length is 3, not 0, so the refusal must come from the null pointer and not from an empty
    // text.
    EXPECT_EQ(qxuf_convertIPv6Addr(nullptr, 3, out, sizeof out), 0);
    EXPECT_EQ(_convertIPv4AddrImpl(nullptr, 3, out, sizeof out), 0);
}

struct SmallOutput {
    Family family;
    const char *text;
    uint32_t size;
    const char *message;  // expected text, or nullptr for none
    const char *function;
};

// The text is judged before the buffer size: 1::2::3 with 15 bytes fails without a message,
// whereas ::1 with the same 15 bytes logs that 16 are needed. Size 0 with a real buffer counts as
// too small; it is the null pointer that turns the call into a validity check.
TEST(AddrParse, OutputTooSmallIsLoggedForValidTextsOnly) {
    const SmallOutput cases[] = {
        {V6, "::1", 15, "Output buffer size too small: 15 < 16", "qxuf_convertIPv6Addr"},
        {V6, "::ffff:10.1.2.3", 4, "Output buffer size too small: 4 < 16", "qxuf_convertIPv6Addr"},
        {V6, "fe80::1", 0, "Output buffer size too small: 0 < 16", "qxuf_convertIPv6Addr"},
        {V4, "1.2.3.4", 3, "Output buffer size too small: 3 < 4", "_convertIPv4AddrImpl"},
        {V4, "127.1", 0, "Output buffer size too small: 0 < 4", "_convertIPv4AddrImpl"},
        {V6, "1::2::3", 15, nullptr, nullptr},
        {V4, "1.2.3.256", 3, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qxfbtest::LogCapture log;
        uint8_t out[16];
        memset(out, 0xA5, sizeof out);
        EXPECT_EQ(parse(c.family, c.text, strlen(c.text), out, c.size), 0);
        // There is no partial result: even with 15 of 16 bytes available the buffer stays as it
        // was.
        for (uint8_t b : out) EXPECT_EQ(b, 0xA5) << "nothing written";
        auto records = log.records();
        if (c.message == nullptr) {
            EXPECT_TRUE(records.empty()) << log.dump();
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << log.dump();
        EXPECT_EQ(records[0].text, c.message);
        EXPECT_EQ(records[0].level, QX_FB_LOG_ERROR);
        EXPECT_EQ(records[0].function, c.function);
        EXPECT_EQ(records[0].file, "qxfb_ctx.cpp");
    }
}

TEST(AddrParse, ValidityCheckWithoutOutputLogsNothing) {
    qxfbtest::LogCapture log;
    // Size 0 is passed here too, but with a null pointer, so not even the valid texts may log a
    // size error.
    for (const auto &c : kCases) {
        (void)parse(c.family, c.text.data(), c.text.size(), nullptr, 0);
    }
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

}  // namespace
