// Feedback handles: creation and destruction with the handle count, the
// property operations with their size protocol, X-HEADER lines and the
// check of the required properties.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "data_fixture.h"

using qxfbtest::DataTest;

namespace {

// Seven spaces and a line feed, 8 bytes in all. A new handle's header holds just this line, so
// each expected header text below starts with it.
const std::string kPadding = "       \n";

// Copies exactly the bytes from hdrBuf up to hdrEnd, which points one past the last header byte.
// The length comes from the two pointers, so no terminating NUL is relied on.
std::string headerText(const FbHandle *h) {
    return std::string(reinterpret_cast<const char *>(h->hdrBuf),
                       static_cast<size_t>(h->hdrEnd - h->hdrBuf));
}

// Reads the count under the pool lock because other threads may be creating or destroying handles.
// The return value is copied before the lock object is destroyed.
uint32_t handleCount(QX_FB_CTX *ctx) {
    HandlePoolLock lock(ctx);
    return ctx->nHandleCount;
}

// The value of a property through the get operation, "<code>" on failure.
std::string getProp(FbHandle *h, uint32_t id) {
    // Size query: with no buffer the get is expected to fail with the buffer size error and leave
    // the needed size here. Another code comes back as text, such as "<-406>" for a property not
    // set, so a failed comparison shows the reason.
    uint32_t size = 0;
    int32_t rc = qx_fb_getHandleProp(h, id, nullptr, &size);
    if (rc != QX_FB_ERR_PROP_BUFFER_SIZE) return "<" + std::to_string(rc) + ">";
    std::vector<char> buf(size);
    rc = qx_fb_getHandleProp(h, id, buf.data(), &size);
    if (rc != QX_FB_OK) return "<" + std::to_string(rc) + ">";
    EXPECT_EQ(buf.size(), size);
    // The reported size counts the terminating NUL, which is dropped here. An empty value has size
    // 1 and gives an empty string.
    return std::string(buf.data(), size - 1);
}

class HandleTest : public DataTest {};

TEST_F(HandleTest, NewHandleHoldsOnlyPaddingLine) {
    EXPECT_EQ(0u, handleCount(ctx_));
    FbHandle *h = newHandle();
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(log_.has("[INFO] Feedback handle has been successfully created!", QX_FB_LOG_INFO));
    EXPECT_EQ(ctx_, h->ctx);
    EXPECT_EQ(0u, h->flags);
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_EQ(nullptr, h->dumps);
    EXPECT_EQ(128u, h->hdrCap);
    EXPECT_EQ(kPadding, headerText(h));
    // The capacity of 128 less the 8 bytes of the padding line leaves 120 bytes behind hdrEnd, and
    // all of them must be zero.
    for (uint32_t i = 0; i < h->hdrCap - 8; ++i) EXPECT_EQ(0, h->hdrEnd[i]);
    EXPECT_EQ(1u, handleCount(ctx_));
    // Relies on the ids running without gaps from 0 to ICAT. X-HEADER, id 12 in the messages
    // below, is not part of this loop: getting it is answered with a different error.
    for (uint32_t id = 0; id <= QX_FB_HANDLE_PROP_ICAT; ++id) {
        // An arbitrary marker: a get of an unset property must leave the caller's size untouched.
        uint32_t size = 77;
        // Cleared in each round, so that a message found afterwards belongs to this id.
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_PROP_NOT_SET, qx_fb_getHandleProp(h, id, nullptr, &size)) << id;
        EXPECT_EQ(77u, size);
        EXPECT_TRUE(
            log_.has("[ERROR] Property (" + std::to_string(id) + ") has not been set yet! (-406)"))
            << log_.dump();
    }
    destroy(h);
    EXPECT_TRUE(
        log_.has("[INFO] Feedback handle has been successfully destroyed!", QX_FB_LOG_INFO));
    EXPECT_EQ(0u, handleCount(ctx_));
}

// Four threads make 50 create and destroy pairs each while the main thread creates one handle. An
// unprotected counter could lose one of these updates and end at a value other than 1.
TEST_F(HandleTest, CountFollowsHandlesOfManyThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < 50; ++i) {
                FbHandle *h = nullptr;
                // A failed ASSERT only returns from this lambda, so the thread still ends normally
                // and can be joined.
                ASSERT_EQ(QX_FB_OK, qx_fb_createHandle(ctx_, &h));
                ASSERT_EQ(QX_FB_OK, qx_fb_destroyHandle(&h));
            }
        });
    }
    FbHandle *kept = newHandle();
    // Joining comes before counting, since a worker's live handle would be counted too. A
    // std::thread destroyed while still joinable would also end the program.
    for (auto &t : threads) t.join();
    EXPECT_EQ(1u, handleCount(ctx_));
    destroy(kept);
    EXPECT_EQ(0u, handleCount(ctx_));
}

// The exported functions, on a context marked as running.
TEST_F(HandleTest, ExportedFunctionsReachTheHandle) {
    ctx_->nOptFlags |= QXFB_FLAG_SERVICE_STARTED;
    FbHandle *h = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_createHandle(ctx_, &h)) << log_.dump();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1u, handleCount(ctx_));
    // The length includes the terminating NUL: three characters and one more byte make 4, the size
    // the get reports below.
    EXPECT_EQ(QX_FB_OK, QX_FB_setHandleProp(h, QX_FB_HANDLE_PROP_MID, "m-1", 4));
    char buf[8] = {};
    uint32_t size = sizeof buf;
    EXPECT_EQ(QX_FB_OK, QX_FB_getHandleProp(h, QX_FB_HANDLE_PROP_MID, buf, &size));
    EXPECT_STREQ("m-1", buf);
    EXPECT_EQ(4u, size);
    EXPECT_EQ(QX_FB_ERR_PROP_GET_UNSUPPORTED,
              QX_FB_getHandleProp(h, QX_FB_HANDLE_PROP_X_HEADER, buf, &size));
    // Takes the address of the pointer, so that the caller's handle is reset to null and can't be
    // used again by mistake.
    EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(0u, handleCount(ctx_));
}

TEST_F(HandleTest, SettingAgainReplacesTheLine) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PID, "first"));
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_OSNAME, "linux"));
    // The first set of PID logs the same message, so it must be gone before the second set is
    // checked.
    log_.clear();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PID, "second"));
    EXPECT_TRUE(log_.has("[INFO] Data for property (1) has been successfully set!")) << log_.dump();
    // Setting again moves the line to the end.
    EXPECT_EQ(kPadding + "OSName=linux\nPID=second\n", headerText(h));
    EXPECT_EQ("second", getProp(h, QX_FB_HANDLE_PROP_PID));
    EXPECT_EQ("linux", getProp(h, QX_FB_HANDLE_PROP_OSNAME));
}

TEST_F(HandleTest, GetReportsRequiredSize) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PVER, "2.5.1"));
    // 100 would be enough for the value, yet a null buffer still makes the call a size query. It
    // fails and replaces 100 with 6, the five characters of "2.5.1" and the NUL.
    uint32_t size = 100;
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PROP_BUFFER_SIZE,
              qx_fb_getHandleProp(h, QX_FB_HANDLE_PROP_PVER, nullptr, &size));
    EXPECT_EQ(6u, size);
    EXPECT_TRUE(
        log_.has("[ERROR] Required buffer size for property (2) is (6)! (-409)", QX_FB_LOG_ERROR))
        << log_.dump();

    // One byte less than needed. The 'z' filling shows that a refused get writes nothing, not even
    // a cut-off value.
    char small[5];
    std::memset(small, 'z', sizeof small);
    size = sizeof small;
    EXPECT_EQ(QX_FB_ERR_PROP_BUFFER_SIZE,
              qx_fb_getHandleProp(h, QX_FB_HANDLE_PROP_PVER, small, &size));
    EXPECT_EQ(6u, size);
    EXPECT_EQ(std::string(5, 'z'), std::string(small, 5));

    // A buffer of exactly the required size must be accepted; this is the boundary next to the
    // five-byte case above.
    char exact[6];
    size = sizeof exact;
    log_.clear();
    EXPECT_EQ(QX_FB_OK, qx_fb_getHandleProp(h, QX_FB_HANDLE_PROP_PVER, exact, &size));
    EXPECT_EQ(6u, size);
    EXPECT_STREQ("2.5.1", exact);
    EXPECT_TRUE(log_.has("[INFO] Data for property (2) has been successfully retrieved!"));
}

TEST_F(HandleTest, SidOf127CharactersIsTheLongest) {
    FbHandle *h = newHandle();
    EXPECT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_SID, std::string(127, 's')));
    // A successful set replaces the old line, so a set refused for its length must fail before
    // that line is removed. The header, the stored value and the SID flag are all checked for
    // this.
    const std::string before = headerText(h);
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PROP_TOO_LONG, setProp(h, QX_FB_HANDLE_PROP_SID, std::string(128, 't')));
    EXPECT_TRUE(
        log_.has("[ERROR] Input data for property (0) is too long! (-405)", QX_FB_LOG_ERROR));
    EXPECT_EQ(before, headerText(h));
    EXPECT_EQ(std::string(127, 's'), getProp(h, QX_FB_HANDLE_PROP_SID));
    EXPECT_NE(0u, h->flags & QX_FB_HANDLE_FLAG_SID);
}

TEST_F(HandleTest, XHeaderAddsRepeatsAndRemoves) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Build=42"));
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_MID, "m"));
    // Unlike the other properties, a repeated X-HEADER name adds a second line and keeps the
    // first.
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Build=43"));
    // A name whose key needs more than the fixed 16-byte buffer.
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "AVeryLongHeaderName=a=b"));
    // The name ends at the first equals sign, so the last line has the name AVeryLongHeaderName
    // and the value "a=b". Lines stay in the order in which they were set.
    EXPECT_EQ(kPadding + "X-Build=42\nMID=m\nX-Build=43\nX-AVeryLongHeaderName=a=b\n",
              headerText(h));

    uint32_t size = 10;
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PROP_GET_UNSUPPORTED,
              qx_fb_getHandleProp(h, QX_FB_HANDLE_PROP_X_HEADER, nullptr, &size));
    EXPECT_TRUE(
        log_.has("[WARN] Gettign X-HEADER property is not supported! (-415)", QX_FB_LOG_WARN));

    // An empty value removes every line of that name, here both 42 and 43, and adds none. The
    // other lines keep their order.
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Build="));
    EXPECT_EQ(kPadding + "MID=m\nX-AVeryLongHeaderName=a=b\n", headerText(h));
}

TEST_F(HandleTest, XHeaderRefusesBadNamesAndFormat) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Ok=1"));
    const std::string before = headerText(h);
    log_.clear();
    // The space makes the name invalid. Two messages are expected: one about the header key and
    // one about the property as a whole, both with the same code.
    EXPECT_EQ(QX_FB_ERR_INVALID_PARAM, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Bad Name=1"));
    EXPECT_TRUE(log_.has("[ERROR] Input parameter of header key is invalid! (-2)"));
    EXPECT_TRUE(
        log_.has("[ERROR] Setting data for property (12) is failed! (-2)", QX_FB_LOG_ERROR));
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PROP_FORMAT, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "NoEquals"));
    EXPECT_TRUE(log_.has("[ERROR] Format of property (12) is incorrect! (-408)", QX_FB_LOG_ERROR));
    // Neither refused call may have changed the header, so the line of the valid "Ok" header is
    // still there.
    EXPECT_EQ(before, headerText(h));
}

// One value for the ICat property and the text expected behind "ICat=" in the header. The name
// becomes part of the test name, so it must be unique and made of letters, digits or underscores.
struct RoundTrip {
    const char *name;
    std::string value;
    std::string stored;
};
// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RoundTrip &c, std::ostream *os) { *os << c.name; }

class PropertyRoundTrip : public DataTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(PropertyRoundTrip, ValueReadsBackUnchanged) {
    const RoundTrip &c = GetParam();
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_ICAT, c.value));
    // Checks the stored form as well as the value read back: an escape missing on both the write
    // and the read side would otherwise go unnoticed.
    EXPECT_EQ(kPadding + "ICat=" + c.stored + "\n", headerText(h));
    EXPECT_EQ(c.value, getProp(h, QX_FB_HANDLE_PROP_ICAT));
}

// A line feed must be escaped because it ends a header line, and the percent sign because it
// starts an escape. So "%41%0A" is stored as "%2541%250A" and reads back as the same six
// characters, not as "A" and a line feed. The other bytes tried, among them the equals sign and
// the carriage return, are stored as they are.
INSTANTIATE_TEST_SUITE_P(Escaping, PropertyRoundTrip,
                         ::testing::Values(RoundTrip{"Percent", "50%", "50%25"},
                                           RoundTrip{"LineFeed", "a\nb", "a%0Ab"},
                                           RoundTrip{"EscapeLookalike", "%41%0A", "%2541%250A"},
                                           RoundTrip{"Empty", "", ""},
                                           RoundTrip{"HighBytes", "\x01\xff=\r", "\x01\xff=\r"}),
                         [](const ::testing::TestParamInfo<RoundTrip> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(HandleTest, RequiredPropertiesCheckedInOrder) {
    FbHandle *h = newHandle();
    // Listed in the order in which the check looks for them; the expected codes run from -410 for
    // SID to -414 for PPf.
    const struct {
        uint32_t id;
        const char *key;
        int32_t missing;  // the code while this one is the first missing
    } order[] = {{QX_FB_HANDLE_PROP_SID, "SID", -410},
                 {QX_FB_HANDLE_PROP_PID, "PID", -411},
                 {QX_FB_HANDLE_PROP_PVER, "PVer", -412},
                 {QX_FB_HANDLE_PROP_PLC, "PLC", -413},
                 {QX_FB_HANDLE_PROP_PPF, "PPf", -414}};
    // Set them backwards: the first missing one in order is reported.
    for (int i = 4; i >= 0; --i) {
        log_.clear();
        // SID is set last, when i is 0, so it is missing in all five rounds and -410 is expected
        // however many of the later properties are already there.
        EXPECT_EQ(order[0].missing, qx_fb_verifyHandleRequiredProp(h));
        ASSERT_EQ(QX_FB_OK, setProp(h, order[i].id, "v"));
    }
    EXPECT_EQ(QX_FB_OK, qx_fb_verifyHandleRequiredProp(h));
    for (const auto &o : order) {
        // Takes away one property while the other four are set, so that each code is seen by
        // itself. Purging "PVer", for example, must give -412.
        ASSERT_EQ(QX_FB_OK, qx_fb_purgeHeader(h, o.key));
        log_.clear();
        EXPECT_EQ(o.missing, qx_fb_verifyHandleRequiredProp(h));
        EXPECT_TRUE(log_.has(
            "[ERROR] Required property has been set yet! (" + std::to_string(o.missing) + ")",
            QX_FB_LOG_ERROR));
        // Puts the property back, or the next round would still report this earlier one.
        ASSERT_EQ(QX_FB_OK, setProp(h, o.id, "v"));
    }
    // Imported internal data carries its own properties.
    FbHandle *internal = newHandle();
    internal->flags |= QX_FB_HANDLE_FLAG_INTERNAL;
    EXPECT_EQ(QX_FB_OK, qx_fb_verifyHandleRequiredProp(internal));
    internal->flags &= ~QX_FB_HANDLE_FLAG_INTERNAL;
}

TEST_F(HandleTest, UnknownPropertyIdsAreRefused) {
    FbHandle *h = newHandle();
    // 13 is the first id after X-HEADER, which is 12.
    EXPECT_EQ(QX_FB_ERR_PROP_ID, qx_fb_setHandleProp(h, 13, "x", 2));
    EXPECT_TRUE(log_.has("[ERROR] Handle propperty ID (13) is unknown! (-401)", QX_FB_LOG_ERROR));
    uint32_t size = 4;
    EXPECT_EQ(QX_FB_ERR_PROP_ID, qx_fb_getHandleProp(h, 40, nullptr, &size));
    EXPECT_EQ(kPadding, headerText(h));
}

TEST_F(HandleTest, EmbeddedNulIsRefused) {
    FbHandle *h = newHandle();
    // The array has 6 bytes: two letters, a NUL, two letters and the literal's own NUL. The last
    // byte is a proper terminator, so the refusal comes from the inner NUL.
    const char data[] = "ab\0cd";
    EXPECT_EQ(QX_FB_ERR_NOT_NULL_ENDED,
              qx_fb_setHandleProp(h, QX_FB_HANDLE_PROP_MID, data, sizeof data));
    EXPECT_EQ(kPadding, headerText(h));
}

// Destroying discards every content that was not sent, open or closed, and
// gives its bytes back.
TEST_F(HandleTest, DestroyDiscardsContentAndReturnsPoolBytes) {
    // A second handle with content of its own, to show that destroying one handle leaves the files
    // and pool bytes of another alone.
    FbHandle *other = newHandle();
    ASSERT_EQ(QX_FB_OK, add(other, QX_FB_DATA_FILE_BY_CNT_END, std::string(100, 'o')));
    const uint32_t before = poolUsed();

    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, std::string(13, 'b')));  // open, 5 pending
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, std::string(300, 'f')));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT, std::string(21, 'g')));  // open
    // Open contents count with their full size, including the 5 bytes of the BLOB still pending:
    // 334 bytes on top of the other handle's.
    EXPECT_EQ(before + 13 + 300 + 21, poolUsed());
    // One file belongs to the other handle and two to this one, for the closed and the open file
    // content.
    EXPECT_EQ(3u, files("t.").size());  // the BLOB is held in memory
    destroy(h);
    EXPECT_EQ(before, poolUsed());
    // Just the other handle's file is left; it goes when that handle is destroyed, which brings
    // the pool back to 0.
    EXPECT_EQ(1u, files("t.").size());
    destroy(other);
    EXPECT_EQ(0u, poolUsed());
    EXPECT_TRUE(files().empty());
}

}  // namespace
