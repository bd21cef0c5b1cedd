// Header block of feedback handles: growth of the buffer, escaping, insert
// and purge with the required-property bits, the encrypted block form of a
// BLOB package and the header backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qxfb_crypt.h"
#include "qxfb_handle.h"

namespace {

// Eight bytes, seven spaces and a line feed, that each fresh header buffer starts with. The
// expected offsets below count them, so a first line of N bytes ends at 8 + N.
const std::string kPadding = "       \n";

// A handle record built by hand: the header operations never touch the
// context, so `ctx` stays null.
class HeaderTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test runs on a handle whose
    // buffer was not set up.
    void SetUp() override { ASSERT_EQ(qx_fb_initHeader(&h_), QX_FB_OK); }
    void TearDown() override { qx_fb_freeHeader(&h_); }

    // Inserts `value` with its NUL as the size's last byte.
    int32_t insert(const char *key, const std::string &value) {
        // The size passed counts the NUL, so "abc" goes in with size 4. Tests of badly ended
        // values bypass this helper and call qx_fb_insertHeader themselves.
        return qx_fb_insertHeader(&h_, key, value.c_str(), static_cast<uint32_t>(value.size() + 1));
    }
    // hdrEnd points one past the last used byte. The result is a copy, so it can still be compared
    // after a later insert has moved or changed the buffer.
    std::string used() const {
        return std::string(reinterpret_cast<const char *>(h_.hdrBuf),
                           static_cast<size_t>(h_.hdrEnd - h_.hdrBuf));
    }
    // Everything from hdrEnd to the end of the buffer must be 0.
    bool tailIsZero() const {
        for (const uint8_t *p = h_.hdrEnd; p < h_.hdrBuf + h_.hdrCap; ++p) {
            if (*p != 0) return false;
        }
        return true;
    }
    // Decoded value of the first line of `key`, or "<absent>".
    std::string valueOf(const char *key) const {
        // The find call yields the stored, still escaped bytes without their line feed; decoding
        // goes to a separate buffer and leaves the header as it is. Any error of the find call
        // reads as "<absent>", not just a missing key.
        const uint8_t *v = nullptr;
        uint32_t len = 0;
        if (qx_fb_findHeaderValue(&h_, key, &v, &len) != QX_FB_OK) return "<absent>";
        // Decoding turns three bytes into one and lengthens nothing, so the stored length plus one
        // byte for the NUL is enough.
        std::vector<uint8_t> out(len + 1);
        const uint32_t n = qx_fb_decodeHeaderValue(v, len, out.data());
        EXPECT_EQ(out[n], 0);
        return std::string(reinterpret_cast<const char *>(out.data()), n);
    }
    // The block as written into a package, decrypted again.
    std::string block(const uint8_t *tail, uint32_t tailLen) const {
        // The build call allocates the block and the caller frees it. Its length must agree with
        // qx_fb_headerBlockLen, which package code can use to reserve space before building.
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(qx_fb_buildHeaderBlock(&h_, tail, tailLen, &buf, &len), QX_FB_OK);
        EXPECT_EQ(len, qx_fb_headerBlockLen(&h_, tailLen));
        // A copy of the bytes as built, still encrypted. Decryption works in place, so without
        // this copy there would be nothing left to compare with the decrypted text.
        std::string plain(reinterpret_cast<const char *>(buf), len);
        qx_fb_decryptInfo(buf, len);
        std::string out(reinterpret_cast<const char *>(buf), len);
        // Blocks under 8 bytes are left out of the comparison; the padding line alone already
        // gives 8, so each block built in these tests is compared.
        if (len >= 8) {
            EXPECT_NE(plain, out) << "block was not encrypted";
        }
        std::free(buf);
        return out;
    }
    // The plain form for a handle without imported data: the tail is a single byte, which the
    // expected blocks below show as the closing line feed.
    std::string block() const { return block(QX_FB_HEADER_BLOCK_END, 1); }

    // As a member it is constructed before SetUp runs, so it also records the message logged when
    // the buffer is first made.
    qxfbtest::LogCapture log_;
    // Value-initialised, so pointers are null, and capacity and flags are 0, before
    // qx_fb_initHeader sees the record.
    FbHandle h_{};
};

// Checks the state SetUp leaves behind, without any insert: one growth from 0 to 128, the padding
// line, a zero tail and no required-property bit.
TEST_F(HeaderTest, NewBufferHoldsOnlyThePaddingLine) {
    EXPECT_EQ(h_.hdrCap, 128u);
    EXPECT_EQ(used(), kPadding);
    EXPECT_TRUE(tailIsZero());
    EXPECT_EQ(h_.flags, 0u);
    EXPECT_EQ(valueOf("SID"), "<absent>");
    EXPECT_TRUE(log_.has(
        "[DEBUG] Memory for header buffer has been successfully extended from (0) to (128)!",
        QX_FB_LOG_DEBUG));
}

struct GrowthCase {
    const char *name;
    uint32_t lineLen;  // N: key, '=', escaped value, line feed
    // Expected capacity after the insert. The used bytes must stay below the capacity: N = 119
    // gives 127 and fits in 128, while N = 120 gives exactly 128 and makes the buffer grow.
    uint32_t capAfter;
};
// gtest finds this by name lookup and prints the case name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }

class HeaderGrowth : public HeaderTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(HeaderGrowth, FirstInsertGrowsInStepsOf128) {
    const GrowthCase &c = GetParam();
    // For N = 119 this makes 116 letters, which with "K", '=' and the line feed come to 119 bytes
    // again. The letter needs no escape, so the stored length equals the value length.
    const std::string value(c.lineLen - 3, 'v');  // key "K", '=', line feed
    // Drops the "from (0) to (128)" message of SetUp; otherwise the prefix search further down
    // would find it in the case that must not grow.
    log_.clear();
    ASSERT_EQ(insert("K", value), QX_FB_OK);
    EXPECT_EQ(h_.hdrCap, c.capAfter);
    EXPECT_EQ(used(), kPadding + "K=" + value + "\n");
    EXPECT_EQ(static_cast<uint32_t>(h_.hdrEnd - h_.hdrBuf), 8 + c.lineLen);
    EXPECT_TRUE(tailIsZero());
    const std::string grown = "[DEBUG] Memory for header buffer has been successfully extended "
                              "from (128) to (" + std::to_string(c.capAfter) + ")!";
    // Compares two truth values, so the message has to be there when the buffer grew and has to be
    // missing when it did not.
    EXPECT_EQ(log_.has(grown, QX_FB_LOG_DEBUG), c.capAfter != 128) << log_.dump();
    // Searching for the prefix alone also catches a growth message with other sizes, which the
    // exact text above would miss.
    EXPECT_EQ(log_.contains("[DEBUG] Memory for header buffer"), c.capAfter != 128);
    EXPECT_TRUE(log_.has("[INFO] Header (K) has been successfully inserted!", QX_FB_LOG_INFO));
}

// The first two cases sit on both sides of the limit. In the third, 308 used bytes would fit in
// 384, yet 512 is expected: the growth is not simply the total rounded up to the next multiple of
// 128.
INSTANTIATE_TEST_SUITE_P(Lines, HeaderGrowth,
                         ::testing::Values(GrowthCase{"N119", 119, 128},
                                           GrowthCase{"N120", 120, 256},
                                           GrowthCase{"N300", 300, 512}),
                         [](const ::testing::TestParamInfo<GrowthCase> &tp) {
                             return std::string(tp.param.name);
                         });

// Inserting a key again appends a further line and replaces nothing, so 200 inserts of one key
// leave 200 lines in order, across many growths of the buffer.
TEST_F(HeaderTest, ManyInsertsKeepEveryLineAndAZeroTail) {
    std::string expect = kPadding;
    for (int i = 0; i < 200; ++i) {
        // Both characters that need escaping end the value, so "value-0%" plus a line feed is
        // stored as "value-0%25%0A", four bytes longer than it came in.
        const std::string value = "value-" + std::to_string(i) + "%\n";
        ASSERT_EQ(insert("X-Many", value), QX_FB_OK);
        expect += "X-Many=value-" + std::to_string(i) + "%25%0A\n";
        // Strictly less, so at least one zero byte follows the last line even when the lines would
        // just fill the buffer.
        ASSERT_LT(static_cast<uint32_t>(h_.hdrEnd - h_.hdrBuf), h_.hdrCap);
        ASSERT_EQ(h_.hdrCap % 128, 0u);
    }
    EXPECT_EQ(used(), expect);
    EXPECT_TRUE(tailIsZero());
}

struct EscapeCase {
    const char *name;
    std::string value;
    // The exact bytes expected between '=' and the line feed that ends the line.
    std::string stored;
};
void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class HeaderEscape : public HeaderTest, public ::testing::WithParamInterface<EscapeCase> {};

// Looks at the raw buffer as well as the decoded value; a round trip alone would also pass if
// nothing were escaped.
TEST_P(HeaderEscape, StoredEscapedAndReadBackUnchanged) {
    const EscapeCase &c = GetParam();
    ASSERT_EQ(insert("ICat", c.value), QX_FB_OK);
    EXPECT_EQ(used(), kPadding + "ICat=" + c.stored + "\n");
    EXPECT_EQ(valueOf("ICat"), c.value);
}

// Only '%' and the line feed change. Because '%' itself is escaped, "%41" is stored as "%2541" and
// cannot come back as "A". Control bytes, 0xFF, a carriage return and '=' are stored unchanged;
// the first '=' of a line already ends the key.
INSTANTIATE_TEST_SUITE_P(
    Values, HeaderEscape,
    ::testing::Values(EscapeCase{"Percent", "50%", "50%25"},
                      EscapeCase{"LineFeed", "a\nb", "a%0Ab"},
                      EscapeCase{"OtherEscapeStays", "%41", "%2541"},
                      EscapeCase{"EscapedLookalikes", "%25%0A", "%2525%250A"},
                      EscapeCase{"OnlyNul", "", ""},
                      EscapeCase{"HighBytes", "\x01\xff\r=", "\x01\xff\r="}),
    [](const ::testing::TestParamInfo<EscapeCase> &tp) { return std::string(tp.param.name); });

TEST(HeaderValueDecoding, OnlyPercent25AndUpperCase0AAreDecoded) {
    // Decoding makes one pass: "%2525" becomes "%25" and is not decoded again. In "%%25" the first
    // '%' starts no known escape and stays, then "%25" gives the second. A sequence cut off by the
    // end, such as "%2", is left alone.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"%25", "%"}, {"%0A", "\n"}, {"%0a", "%0a"}, {"%2", "%2"},     {"%", "%"},
        {"%%25", "%%"}, {"%2525", "%25"}, {"x%0Ay%25z", "x\ny%z"}, {"", ""},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buf(c.in.begin(), c.in.end());
        buf.push_back(0xEE);  // room for the NUL, and proof that it is written
        // Source and target are the same buffer, so decoding in place must work. The write
        // position cannot overtake the read position because the output never grows.
        const uint32_t n = qx_fb_decodeHeaderValue(buf.data(), static_cast<uint32_t>(c.in.size()),
                                                   buf.data());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), n), c.out) << c.in;
        EXPECT_EQ(buf[n], 0) << c.in;
    }
}

TEST_F(HeaderTest, EveryByteValueRoundTrips) {
    std::string value;
    // Starts at 1 because a NUL inside a value is refused. The text added after the loop puts
    // escapes, a raw line feed and a lone '%' at the end.
    for (int c = 1; c < 256; ++c) value += static_cast<char>(c);
    value += "%0A%25\n%";
    ASSERT_EQ(insert("MID", value), QX_FB_OK);
    const std::string text = used();
    // The value holds two raw line feeds; had one been stored as it is, the line would split and
    // the count would exceed 2.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // padding line and this one
    EXPECT_EQ(valueOf("MID"), value);
}

// "SI" is a prefix of a stored key, "PID" is both a prefix of "PIDX" and text inside a value, and
// "sid" differs only in case. None may match, and purging a key that has no line still returns
// QX_FB_OK.
TEST_F(HeaderTest, PurgeMatchesWholeKeysAtLineStartOnly) {
    ASSERT_EQ(insert("SID", "s1"), QX_FB_OK);
    ASSERT_EQ(insert("PIDX", "px"), QX_FB_OK);
    ASSERT_EQ(insert("X-Ref", "PID=inside"), QX_FB_OK);
    const std::string before = used();
    log_.clear();

    ASSERT_EQ(qx_fb_purgeHeader(&h_, "SI"), QX_FB_OK);
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "PID"), QX_FB_OK);
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "sid"), QX_FB_OK);
    EXPECT_EQ(used(), before);
    EXPECT_EQ(h_.flags, QX_FB_HANDLE_FLAG_SID);
    EXPECT_TRUE(log_.has("[INFO] 0 entities of header (SI) have been successfully purged!",
                         QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has("[INFO] 0 entities of header (PID) have been successfully purged!",
                         QX_FB_LOG_INFO));
}

TEST_F(HeaderTest, PurgeRemovesEveryLineOfTheKeyAndClearsItsBit) {
    ASSERT_EQ(insert("PID", "first"), QX_FB_OK);
    ASSERT_EQ(insert("OSName", "linux"), QX_FB_OK);
    ASSERT_EQ(insert("PID", "second"), QX_FB_OK);
    ASSERT_EQ(insert("PPf", "arm"), QX_FB_OK);
    // Two PID lines share one bit, and OSName is not a required property, so it adds none.
    EXPECT_EQ(h_.flags, QX_FB_HANDLE_FLAG_PID | QX_FB_HANDLE_FLAG_PPF);
    log_.clear();

    // The two PID lines have another line between them, so the remaining lines must move up twice
    // and keep their order.
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "PID"), QX_FB_OK);
    EXPECT_EQ(used(), kPadding + "OSName=linux\nPPf=arm\n");
    EXPECT_TRUE(tailIsZero());
    EXPECT_EQ(h_.flags, QX_FB_HANDLE_FLAG_PPF);
    EXPECT_TRUE(log_.has("[INFO] 2 entities of header (PID) have been successfully purged!",
                         QX_FB_LOG_INFO));
    EXPECT_EQ(log_.records().back().file, "qxfb_handle.cpp");

    // Adjacent lines of one key at the end, then the whole header.
    ASSERT_EQ(insert("X-A", "1"), QX_FB_OK);
    ASSERT_EQ(insert("X-A", "2"), QX_FB_OK);
    // Once the first X-A line is gone, the second starts at the same position; a scan that stepped
    // past it would leave it behind.
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "X-A"), QX_FB_OK);
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "OSName"), QX_FB_OK);
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "PPf"), QX_FB_OK);
    EXPECT_EQ(used(), kPadding);
    EXPECT_TRUE(tailIsZero());
    EXPECT_EQ(h_.flags, 0u);
}

TEST_F(HeaderTest, RequiredKeysSetAndClearTheirBits) {
    // The last three keys differ from a required one by case or by an extra letter and must map to
    // no bit.
    const struct {
        const char *key;
        uint32_t bit;
    } keys[] = {{"SID", 1u << 0}, {"PID", 1u << 1}, {"PVer", 1u << 2}, {"PLC", 1u << 3},
                {"PPf", 1u << 4}, {"Sid", 0},       {"SIDX", 0},       {"PVER", 0}};
    // A flag that stands for no header line is set beforehand, to show that insert and purge touch
    // only the bit of their own key.
    h_.flags = QX_FB_HANDLE_FLAG_INTERNAL;
    uint32_t expect = QX_FB_HANDLE_FLAG_INTERNAL;
    for (const auto &k : keys) {
        EXPECT_EQ(qx_fb_requiredHeaderBit(k.key), k.bit) << k.key;
        ASSERT_EQ(insert(k.key, "v"), QX_FB_OK);
        expect |= k.bit;
        EXPECT_EQ(h_.flags, expect) << k.key;
    }
    for (const auto &k : keys) {
        ASSERT_EQ(qx_fb_purgeHeader(&h_, k.key), QX_FB_OK);
        expect &= ~k.bit;
        EXPECT_EQ(h_.flags, expect) << k.key;
    }
    EXPECT_EQ(h_.flags, QX_FB_HANDLE_FLAG_INTERNAL);
}

TEST_F(HeaderTest, InvalidInsertsAreRefusedAndChangeNothing) {
    ASSERT_EQ(insert("SID", "keep"), QX_FB_OK);
    const std::string before = used();
    const uint32_t capBefore = h_.hdrCap;
    // Refused are a null or empty key, and keys with a space, '=', a line feed, a byte outside
    // ASCII or a dot. An '=' or a line feed would also break the "key=value" line form.
    const char *badKeys[] = {nullptr, "", "S D", " SID", "a=b", "a\nb", "K\xc3\xa4", "a.b"};
    for (const char *key : badKeys) {
        log_.clear();
        EXPECT_EQ(insert(key, "v"), QX_FB_ERR_INVALID_PARAM) << (key ? key : "(null)");
        EXPECT_TRUE(log_.has("[ERROR] Input parameter of header key is invalid! (-2)",
                             QX_FB_LOG_ERROR));
    }
    log_.clear();
    // The size is plausible on purpose, so the null pointer alone is the reason for the refusal.
    EXPECT_EQ(qx_fb_insertHeader(&h_, "PID", nullptr, 4), QX_FB_ERR_INVALID_PARAM);
    EXPECT_TRUE(
        log_.has("[ERROR] Input parameter of header value is invalid! (-2)", QX_FB_LOG_ERROR));

    // The explicit lengths matter: built from a plain literal, a std::string would stop at the
    // first NUL. "ab\0cd\0" does end in NUL, but is refused for the NUL in its middle.
    const struct {
        const char *name;
        std::string bytes;
    } badValues[] = {
        {"EmptySize", ""},
        {"NoNul", std::string("abc", 3)},
        {"EmbeddedNul", std::string("ab\0cd\0", 6)},
        {"LeadingNul", std::string("\0\0", 2)},
    };
    for (const auto &v : badValues) {
        log_.clear();
        EXPECT_EQ(qx_fb_insertHeader(&h_, "PID", v.bytes.data(),
                                     static_cast<uint32_t>(v.bytes.size())),
                  QX_FB_ERR_NOT_NULL_ENDED)
            << v.name;
        EXPECT_TRUE(
            log_.has("[ERROR] Input header value is not null-ended! (-403)", QX_FB_LOG_ERROR))
            << v.name;
        // One refusal logs one record; a second message, from a later step that still ran, would
        // show up here.
        EXPECT_EQ(log_.records().size(), 1u) << log_.dump();
    }
    EXPECT_EQ(used(), before);
    EXPECT_EQ(h_.hdrCap, capBefore);
    EXPECT_EQ(h_.flags, QX_FB_HANDLE_FLAG_SID);

    // A value of one byte (only the NUL) is fine.
    ASSERT_EQ(qx_fb_insertHeader(&h_, "PID", "", 1), QX_FB_OK);
    EXPECT_EQ(used(), before + "PID=\n");
    EXPECT_EQ(valueOf("PID"), "");
}

TEST_F(HeaderTest, PurgeRefusesMissingKey) {
    // The cast gives both elements of the braced list the type const char *; a bare nullptr next
    // to a string literal would not let the compiler deduce one.
    for (const char *key : {static_cast<const char *>(nullptr), ""}) {
        log_.clear();
        EXPECT_EQ(qx_fb_purgeHeader(&h_, key), QX_FB_ERR_INVALID_PARAM);
        EXPECT_TRUE(log_.has("[ERROR] Input parameter of header key is invalid! (-2)",
                             QX_FB_LOG_ERROR));
    }
    EXPECT_EQ(used(), kPadding);
}

TEST_F(HeaderTest, FindReturnsTheFirstLineOfTheKey) {
    ASSERT_EQ(insert("X-B", "one"), QX_FB_OK);
    ASSERT_EQ(insert("X-Bx", "other"), QX_FB_OK);
    ASSERT_EQ(insert("X-B", "two"), QX_FB_OK);
    const uint8_t *v = nullptr;
    // A start value that no stored line has, so the length must really be written by the call.
    uint32_t len = 99;
    ASSERT_EQ(qx_fb_findHeaderValue(&h_, "X-B", &v, &len), QX_FB_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v), len), "one");
    EXPECT_EQ(valueOf("X-Bx"), "other");
    log_.clear();
    // A prefix of existing keys is no match. This failure and the one for an empty key are silent,
    // unlike those of insert and purge, as the empty log shows.
    EXPECT_EQ(qx_fb_findHeaderValue(&h_, "X-", &v, &len), QX_FB_ERR_PROP_NOT_SET);
    EXPECT_EQ(qx_fb_findHeaderValue(&h_, "", &v, &len), QX_FB_ERR_INVALID_PARAM);
    EXPECT_TRUE(log_.records().empty()) << log_.dump();
}

// Block form: the used bytes without their first (U + 1) mod 8, plus a line
// feed; always a multiple of 8, encrypted.
TEST_F(HeaderTest, BlockOfThePaddingLineAloneDropsOneSpace) {
    // U = 8, so (8 + 1) mod 8 = 1 byte is dropped; 7 bytes remain, and the added line feed makes
    // 8.
    EXPECT_EQ(block(), std::string(6, ' ') + "\n\n");
}

TEST_F(HeaderTest, BlockOfOneShortLineMatchesTheExample) {
    // "SID=abc" and its line feed take 8 bytes, so U = 16 and again one space goes: 15 bytes and
    // the final line feed make 16.
    ASSERT_EQ(insert("SID", "abc"), QX_FB_OK);
    EXPECT_EQ(block(), std::string(6, ' ') + "\nSID=abc\n\n");
}

TEST_F(HeaderTest, BlockKeepsAllSpacesWhenUsedPlusOneIsAMultipleOf8) {
    ASSERT_EQ(insert("K", "abcd"), QX_FB_OK);  // U = 15
    EXPECT_EQ(block(), kPadding + "K=abcd\n\n");
}

TEST_F(HeaderTest, BlockLengthIsAlwaysAMultipleOf8) {
    // Each added line takes 5 to 9 bytes, so U passes through all eight remainders of a division
    // by 8; the last new one, 7, comes at U = 159.
    for (int i = 0; i < 24; ++i) {
        const std::string u = used();
        // At most 7 bytes are dropped, which are the spaces of the padding line. Its line feed
        // survives, hence the check that the first one lies within the first 8 bytes.
        const size_t drop = (u.size() + 1) % 8;
        const std::string b = block();
        ASSERT_EQ(b.size() % 8, 0u);
        EXPECT_EQ(b, u.substr(drop) + "\n") << "U=" << u.size();
        EXPECT_NE(b.find('\n'), std::string::npos);
        EXPECT_LT(b.find('\n'), 8u);
        ASSERT_EQ(insert("X-L", std::string(static_cast<size_t>(i % 5), 'x')), QX_FB_OK);
    }
}

TEST_F(HeaderTest, BlockWithImportedTailOfInternalData) {
    // The imported block's first 8 decrypted bytes are "   \nGUID": its
    // padding line takes K = 4 bytes, the 4 after it follow the handle's
    // lines.
    ASSERT_EQ(insert("SID", "abc"), QX_FB_OK);  // U = 16
    ASSERT_EQ(insert("B", "----"), QX_FB_OK);   // U = 23
    const uint8_t tail[] = {'G', 'U', 'I', 'D'};
    // 23 used bytes and 4 of the tail make 27; dropping 27 mod 8 = 3 leaves 24.
    EXPECT_EQ(qx_fb_headerBlockLen(&h_, 4), 24u);
    EXPECT_EQ(block(tail, 4), std::string(4, ' ') + "\nSID=abc\nB=----\nGUID");  // D = 3

    // The caller-buffer form writes the same encrypted bytes.
    uint8_t *built = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qx_fb_buildHeaderBlock(&h_, tail, 4, &built, &len), QX_FB_OK);
    // Four guard bytes behind the block reveal a write past its length.
    std::vector<uint8_t> own(len + 4, 0xAB);
    EXPECT_EQ(qx_fb_writeHeaderBlock(&h_, tail, 4, own.data()), len);
    EXPECT_EQ(std::memcmp(own.data(), built, len), 0);
    EXPECT_EQ(own[len], 0xAB);  // nothing written past L
    std::free(built);
}

TEST_F(HeaderTest, RestoreGivesBackTheBufferAndFlagsOfTheBackup) {
    ASSERT_EQ(insert("SID", "s"), QX_FB_OK);
    ASSERT_EQ(insert("PLC", "en"), QX_FB_OK);
    // This bit cannot be worked out from the header lines, so a restore has to take the flags from
    // the backup and not recompute them.
    h_.flags |= QX_FB_HANDLE_FLAG_INTERNAL;
    // Copies the whole capacity, not just the used part, so the zero tail is compared after the
    // restore as well.
    const std::vector<uint8_t> bytes(h_.hdrBuf, h_.hdrBuf + h_.hdrCap);
    const uint32_t cap = h_.hdrCap;
    const uint32_t flags = h_.flags;
    const std::string text = used();

    FbHeaderBackup backup{};
    ASSERT_EQ(qx_fb_backupHeader(&h_, &backup), QX_FB_OK);
    ASSERT_EQ(qx_fb_purgeHeader(&h_, "SID"), QX_FB_OK);
    ASSERT_EQ(insert("PID", std::string(400, 'p')), QX_FB_OK);  // grows the buffer
    ASSERT_EQ(insert("B", "----"), QX_FB_OK);
    h_.flags &= ~QX_FB_HANDLE_FLAG_INTERNAL;
    // Guards the test itself: if the long value had not grown the buffer, the capacity check after
    // the restore would prove nothing.
    ASSERT_NE(h_.hdrCap, cap);

    // The handle takes over the buffer held by the backup, whose pointer becomes null, so the
    // buffer has one owner and is freed once.
    qx_fb_restoreHeader(&h_, &backup);
    EXPECT_EQ(h_.hdrCap, cap);
    EXPECT_EQ(h_.flags, flags);
    EXPECT_EQ(used(), text);
    EXPECT_EQ(std::vector<uint8_t>(h_.hdrBuf, h_.hdrBuf + h_.hdrCap), bytes);
    EXPECT_EQ(backup.hdrBuf, nullptr);
    qx_fb_freeHeaderBackup(&backup);  // empty after restore: nothing to free

    // The restored buffer is the handle's own: it keeps working.
    ASSERT_EQ(insert("PVer", "1.0"), QX_FB_OK);
    EXPECT_EQ(used(), text + "PVer=1.0\n");
}

TEST_F(HeaderTest, UnrestoredBackupIsFreedWithoutTouchingTheHandle) {
    ASSERT_EQ(insert("PPf", "arm"), QX_FB_OK);
    FbHeaderBackup backup{};
    ASSERT_EQ(qx_fb_backupHeader(&h_, &backup), QX_FB_OK);
    // The backup must be a copy in memory of its own; sharing the buffer would let the next insert
    // change it, and freeing the backup would pull the header from under the handle.
    ASSERT_NE(backup.hdrBuf, h_.hdrBuf);
    // The end is kept as an offset, here 16, because a pointer into the handle's buffer would mean
    // nothing in the copy.
    EXPECT_EQ(backup.endOffset, static_cast<uint32_t>(h_.hdrEnd - h_.hdrBuf));
    ASSERT_EQ(insert("X-Later", "x"), QX_FB_OK);
    qx_fb_freeHeaderBackup(&backup);
    EXPECT_EQ(backup.hdrBuf, nullptr);
    EXPECT_EQ(used(), kPadding + "PPf=arm\nX-Later=x\n");
}

}  // namespace
