// Blob and file transfers against the reference server over TLS: request
// bodies byte for byte, server answers and their results, attempt counts in
// the package files, the size limit, the upload callback's block alignment,
// stop request, rate limit and proxies.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "pkg_maker.h"
#include "proxy_fixture.h"
#include "qxfb_ctx.h"
#include "raw_tls_server.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"

namespace {

using qxfbtest::FbsServer;
using qxfbtest::FilePackage;
using qxfbtest::FilePackageSpec;
using qxfbtest::jsonField;

// Fixture for the transfer tests. SetUp leaves ctx_ pointing at one shared server object, and the
// helpers write packages through ctx_ and read back what the server recorded. The usual order in a
// test is to add packages, script the server with control(), transfer, then compare the result
// code, the log, the recorded requests and the attempt counts.
class TransferTest : public qxfbtest::EngineTest {
protected:
    // The base SetUp must come first, because the helpers use members it provides, such as the
    // log. A failed ASSERT here makes GoogleTest skip the test body, so the tests can use ctx_
    // without checking it for null.
    void SetUp() override {
        qxfbtest::EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        ASSERT_TRUE(server().running());
        // The server outlives a single test, so scripted answers and recorded requests of an
        // earlier test have to go before this one counts anything. Without this, checks such as
        // "exactly one request" would depend on the test order.
        server().control(R"({"reset": true, "clear": true})");
        setServer(server().port());
        const std::string &cert = server().container();
        ASSERT_FALSE(cert.empty());
        // The certificate container comes from the server itself, so the TLS connection is checked
        // against the server that is really running. Its length is passed explicitly, since the
        // data is binary and may hold zero bytes.
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), static_cast<uint32_t>(cert.size())));
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid, sizeof qxfbtest::kTestGuid));
        setU32(QX_FB_CTX_OPT_RATE_LIMIT, 0);  // no cap unless a test wants one
    }

    static FbsServer &server() { return FbsServer::shared(); }

    // Can be called again within a test to redirect ctx_, for instance to a closed port or a raw
    // server. An ASSERT that fails in here returns from this helper only; the calling test goes on
    // with a failure recorded.
    void setServer(uint16_t port) {
        FBS_INFO fbs = qxfbtest::makeFbsInfo("127.0.0.1", port);
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    }
    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value)) << log_.dump();
    }
    // Uses EXPECT rather than ASSERT because a function that returns a value cannot contain a
    // fatal assertion. If the call fails the result is 0 and the failure is recorded.
    uint32_t sizeLimit() {
        uint32_t limit = 0;
        EXPECT_EQ(QX_FB_OK, QX_FB_getFbSizeLimit(ctx_, &limit));
        return limit;
    }

    // A "b." package with the given payload; returns its ID.
    std::string addBlob(const std::string &payload, uint8_t attempts = 0) {
        // The running number goes into the ID but not into the stored payload. Two blobs with the
        // same payload "X" get their IDs from "X0" and "X1", so the second does not overwrite the
        // first.
        const std::string id = qxfbtest::pkgIdFor("b.", payload + std::to_string(serial_++));
        EXPECT_TRUE(qxfbtest::writePackage(ctx_, id, payload, QXFB_PKG_DATA_BLOB, attempts)) << log_.dump();
        return id;
    }
    // The packages loaded by the store, as the service loads a group, and
    // sent in one request.
    int32_t sendBlobs(const std::vector<std::string> &ids) { return qxfbtest::transferBlobs(ctx_, ids); }

    FilePackage addFile(const FilePackageSpec &spec) {
        FilePackage p;
        EXPECT_TRUE(qxfbtest::writeFilePackage(ctx_, spec, &p)) << log_.dump();
        return p;
    }
    // Builds the queue entry that a file transfer takes along with the ID. An entry of type
    // QXFB_PKG_KIND_FILE is logged as 2; with the header and duplicate blob bits it is 14. The
    // transfer may rewrite pkgType, so tests that check the type read it from the entry
    // afterwards.
    static FbPkgEntry entryFor(const FilePackage &p, uint8_t type, const std::string &key = "") {
        FbPkgEntry e;
        // Zeroing the whole structure first keeps fields that are not set below from carrying
        // stack contents into the transfer.
        std::memset(&e, 0, sizeof e);
        EXPECT_TRUE(qx_fb_storeSetEntryId(&e, p.id.c_str())) << p.id;
        EXPECT_TRUE(qx_fb_storeSetEntryKey(&e, key.c_str())) << key;
        e.pkgType = type;
        return e;
    }
    int attempts(const std::string &id) { return qxfbtest::attemptsOf(ctx_, id); }

    // Requests the server recorded (after clear), waiting for `atLeast`.
    static std::vector<std::string> requests(size_t atLeast = 0) { return server().requests(atLeast); }
    // Turns each recorded request into one string such as "POST /2.5/fb_blob" and keeps the
    // arrival order, so a single vector comparison checks the number, order, method and path of
    // the requests.
    static std::vector<std::string> paths(const std::vector<std::string> &reqs) {
        std::vector<std::string> out;
        for (const auto &r : reqs) out.push_back(jsonField(r, "method") + " " + jsonField(r, "path"));
        return out;
    }
    // The raw body of a recorded request ("" when it had none).
    static std::string rawBody(const std::string &request) {
        const std::string file = jsonField(request, "body_file");
        // A request without a body may lack the field or carry a JSON null, which arrives here as
        // the text null. Both give the empty string instead of an attempt to open a file of that
        // name.
        if (file.empty() || file == "null") return "";
        return qxfbtest::readFile(server().dataDir() + "/" + file);
    }

    // The server knows a file by its hash alone, so the two characters of the type prefix, as in
    // "f.", are cut off the package ID. This is the check path of ordinary files; dumps are
    // checked at another one, see EndpointTest.
    std::string checkPath(const FilePackage &p) const { return "GET /2.5/fb_file_check/sha1/" + p.id.substr(2); }

    // Starts at 0 in each test, since GoogleTest builds a new fixture object per test. IDs are
    // therefore unique within a test, not across tests.
    int serial_ = 0;
};

// The expected body of an upload with companions: the text of the "h." package, then the record of
// the "d." package without its padding line, then the file content. Nothing separates the three
// parts.
std::string blendBody(const FilePackage &p, const std::string &content) {
    return p.headerText + p.record + content;
}

// ---------------------------------------------------------------------------
// Blob transfer: the body

// One payload of a group: a padding line of `padding` spaces and a record
// with `dataSize` bytes of data; kMalformed has no line feed among its first
// 8 bytes, kPaddingOnly is the padding line alone.
constexpr int kMalformed = -1;
// Both markers are negative so that they cannot collide with a real padding width, which is 0 or
// more. The dataSize of such an entry is not used.
constexpr int kPaddingOnly = -2;
struct PayloadSpec {
    int padding;
    size_t dataSize;
};

// One group sent in a single request. The order of the payloads matters, because the expected body
// is the records in that same order.
struct BlobGroupCase {
    const char *name;
    std::vector<PayloadSpec> payloads;
};
// GoogleTest finds this overload by the argument's type, so it must stay in the same namespace as
// the case structure. Without it a failing parameter would be printed as raw bytes. The other case
// types below have one for the same reason.
void PrintTo(const BlobGroupCase &c, std::ostream *os) {
    *os << c.name;
}

class BlobGroupTest : public TransferTest, public ::testing::WithParamInterface<BlobGroupCase> {};

// Builds the expected body while it writes the packages, then sends the group and compares.
// Left-out payloads add to ids and payloadTotal but not to expected or records, so the test can
// tell what was handed in from what was sent.
TEST_P(BlobGroupTest, BodyIsTheRecordsBackToBack) {
    const BlobGroupCase &c = GetParam();
    std::vector<std::string> ids;
    std::vector<std::string> malformed;
    std::string expected;
    size_t records = 0;
    size_t payloadTotal = 0;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        const PayloadSpec &s = c.payloads[i];
        std::string payload;
        if (s.padding == kMalformed) {
            // Line feeds only after the first 8 bytes.
            payload = "ABCDEFGH\nBSize=0\n\n";
        } else if (s.padding == kPaddingOnly) {
            // Seven spaces and a line feed make exactly 8 bytes, so the line feed sits at the last
            // position that still counts as padding. The payload is well formed but nothing
            // remains after the padding is cut.
            payload = "       \n";
        } else {
            // The index serves as the seed of the data and as part of the SID, so no two records
            // of a group are meant to be alike and a swapped or repeated record shows up in the
            // body comparison.
            const std::string record = qxfbtest::blobRecord(qxfbtest::patternContent(s.dataSize, static_cast<uint32_t>(i)),
                                                            {{"SID", "s" + std::to_string(i)}});
            payload = qxfbtest::blobPayload(s.padding, record);
            // Only the record is added, without its padding line. For paddings 3, 0 and 7 the
            // lines are 4, 1 and 8 bytes long, so the body ends up 13 bytes shorter than the
            // payloads together.
            expected += record;
            ++records;
        }
        payloadTotal += payload.size();
        ids.push_back(addBlob(payload));
        if (s.padding == kMalformed) malformed.push_back(ids.back());
    }

    ASSERT_EQ(QX_FB_OK, sendBlobs(ids)) << log_.dump();
    const auto reqs = requests(1);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("POST /2.5/fb_blob", paths(reqs)[0]);
    EXPECT_EQ(std::to_string(expected.size()), jsonField(reqs[0], "body_size"));
    // Compared through EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch does not print
    // thousands of bytes of body into the test output. The size check above already gives a
    // readable hint.
    EXPECT_TRUE(rawBody(reqs[0]) == expected) << "body differs";
    // Strictly less holds for any group here: even a padding of 0 still has a line feed that is
    // cut off, and a left-out payload loses all its bytes.
    EXPECT_LT(expected.size(), payloadTotal);
    // The number in the message is that of the packages handed in, including those left out of the
    // body, so AllLeftOut still reports 2. The code in brackets is 4000 plus the HTTP status, here
    // 200.
    EXPECT_TRUE(log_.has("[INFO] " + std::to_string(ids.size()) + " BLOB(s) have been successfully sent! (4200)",
                         QX_FB_LOG_INFO))
        << log_.dump();
    for (const auto &id : malformed) {
        EXPECT_TRUE(log_.has("[DEBUG] Discarding package (" + id + ") in which data format is incorrect!",
                             QX_FB_LOG_DEBUG));
    }
    // The transfer touches no package: the service settles the attempts.
    for (const auto &id : ids) EXPECT_EQ(0, attempts(id)) << id;
    // An answered request counts as an attempt even though the transfer itself wrote none; this
    // flag is how the caller learns of it.
    EXPECT_TRUE(qx_fb_netLastRequestCounts());
    // The server parsed every record that was sent.
    EXPECT_EQ(records, server().index(records).size());
}

// SixteenPackages runs through the padding widths 0 to 7 twice, first with 500 and then with 9
// bytes of data, so each width meets a long and a short record in one full group.
const BlobGroupCase kBlobGroups[] = {
    // The body is the three payloads less 4, 1 and 8 bytes.
    {"PaddingThreeZeroSeven", {{3, 100}, {0, 1}, {7, 500}}},
    {"MalformedIsLeftOut", {{2, 50}, {kMalformed, 0}, {4, 60}}},
    // An empty POST is still sent.
    {"AllLeftOut", {{kMalformed, 0}, {kPaddingOnly, 0}}},
    {"SinglePayloadOverBufferSize", {{3, 20000}}},
    {"GroupAtTheByteLimit", {{1, 9000}, {6, 7000}}},
    {"SixteenPackages",
     {{0, 500}, {1, 500}, {2, 500}, {3, 500}, {4, 500}, {5, 500}, {6, 500}, {7, 500},
      {0, 9}, {1, 9}, {2, 9}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, {7, 9}}},
};
// The lambda replaces the numeric suffix of each test with the case name, which makes a single row
// selectable by filter. Names must therefore be unique within the table and consist of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Groups, BlobGroupTest, ::testing::ValuesIn(kBlobGroups),
                         [](const ::testing::TestParamInfo<BlobGroupCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---------------------------------------------------------------------------
// Blob transfer: outcomes

struct StatusCase {
    const char *name;
    int status;
};
void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

class BlobStatusTest : public TransferTest, public ::testing::WithParamInterface<StatusCase> {};

// The two packages start with different counts, 2 and 0, and must keep them: the blob transfer
// only reports through qx_fb_netLastRequestCounts() that the attempt is to be charged. Different
// starting values would also reveal a count written to the wrong package.
TEST_P(BlobStatusTest, OtherStatusIsAnIncorrectResponseThatCountsAsAnAttempt) {
    const int status = GetParam().status;
    // The status is spliced into the JSON, and the trailing literal closes the three objects that
    // the first part opened, giving {"set": {"blob": {"status": 404}}} for the first row.
    server().control(R"({"set": {"blob": {"status": )" + std::to_string(status) + "}}}");
    const std::vector<std::string> ids = {addBlob(qxfbtest::blobPayload(1, qxfbtest::blobRecord("a")), 2),
                                          addBlob(qxfbtest::blobPayload(2, qxfbtest::blobRecord("b")), 0)};
    EXPECT_EQ(QX_FB_ERR_NET_RESPONSE, sendBlobs(ids));
    // The first number is again 4000 plus the status, so 404 is logged as 4404; the second is the
    // result code that the call returns.
    EXPECT_TRUE(log_.has("[ERROR] Transection response of sending BLOB is incorrect! (" +
                             std::to_string(4000 + status) + ", -802)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_TRUE(qx_fb_netLastRequestCounts());
    EXPECT_EQ(2, attempts(ids[0]));
    EXPECT_EQ(0, attempts(ids[1]));
}

// Created is in the table to show that success means exactly 200 for a blob: another status of the
// 2xx class is refused just like 404 or 500.
const StatusCase kBlobStatuses[] = {{"NotFound", 404}, {"ServerError", 500}, {"Created", 201}};
INSTANTIATE_TEST_SUITE_P(Statuses, BlobStatusTest, ::testing::ValuesIn(kBlobStatuses),
                         [](const ::testing::TestParamInfo<StatusCase> &tp) {
                             return std::string(tp.param.name);
                         });

// A package of the group that is gone, or that turns out torn, is left out;
// the others still go in the one request.
TEST_F(TransferTest, BlobPackageRemovedBeforeTheTransferIsLeftOut) {
    const std::vector<std::string> ids = {addBlob(qxfbtest::blobPayload(1, qxfbtest::blobRecord("a")), 1),
                                          addBlob(qxfbtest::blobPayload(2, qxfbtest::blobRecord("b")), 1),
                                          addBlob(qxfbtest::blobPayload(3, qxfbtest::blobRecord("c")), 1)};
    // The file is removed directly on disk, without telling the context, so the transfer learns of
    // it only when it tries to load the package.
    ASSERT_EQ(0, ::unlink(dir_.file(ids[1]).c_str()));
    EXPECT_EQ(QX_FB_OK, sendBlobs(ids)) << log_.dump();
    EXPECT_EQ(1u, requests(1).size());
    // The request count alone would not show what was left out; the server's index of parsed
    // records proves that the two remaining blobs arrived in that request.
    EXPECT_EQ(2u, server().index(2).size());
    EXPECT_EQ(1, attempts(ids[0]));
    EXPECT_EQ(1, attempts(ids[2]));
}

TEST_F(TransferTest, BlobPackageWithBadTagIsDeletedAndTheOthersGo) {
    const std::vector<std::string> ids = {addBlob(qxfbtest::blobPayload(1, qxfbtest::blobRecord("a"))),
                                          addBlob(qxfbtest::blobPayload(2, qxfbtest::blobRecord("b")))};
    const std::string broken = qxfbtest::pkgIdFor("b.", "broken");
    const std::string torn = qxfbtest::pkgIdFor("b.", "torn");
    // Two kinds of damage take two paths. The 71 bytes of the first file are enough to read a tag,
    // which then fails to unpack; the 5 bytes of the second are too few to read a tag at all. The
    // log messages below differ accordingly.
    qxfbtest::writeFile(dir_.file(broken), std::string(64, 'x') + "payload");
    qxfbtest::writeFile(dir_.file(torn), "short");
    // The damaged packages stand before and between the good ones, so a loader that stopped at the
    // first failure would lose records and fail the index check.
    EXPECT_EQ(QX_FB_OK, sendBlobs({broken, ids[0], torn, ids[1]})) << log_.dump();
    for (const std::string &bad : {broken, torn}) {
        EXPECT_TRUE(log_.has("[ERROR] " + std::string(bad == torn ? "Retrieving" : "Unpacking") +
                                 " tag of package (" + bad + ") is failed!",
                             QX_FB_LOG_ERROR))
            << log_.dump();
        // A package with an unusable tag is deleted at once, so it cannot come up again in a later
        // group.
        EXPECT_FALSE(qxfbtest::fileExists(dir_.file(bad)));
    }
    EXPECT_EQ(1u, requests(1).size());
    EXPECT_EQ(2u, server().index(2).size());
    EXPECT_EQ(0, attempts(ids[0]));
    EXPECT_EQ(0, attempts(ids[1]));
}

TEST_F(TransferTest, BlobTransferToAClosedPortIsATransportFailure) {
    // Nothing listens on this port, so the connection is refused before any TLS or HTTP takes
    // place.
    setServer(qxfbtest::freeLoopbackPort());
    const std::string id = addBlob(qxfbtest::blobPayload(1, qxfbtest::blobRecord("a")));
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, sendBlobs({id}));
    // Transport failures are logged as 2000 plus the libcurl code: 2007 is CURLE_COULDNT_CONNECT
    // (7). Answers use 4000 plus the HTTP status, so the two ranges tell at which level a transfer
    // failed.
    EXPECT_TRUE(log_.has("[ERROR] Performing BLOB transfer for 1 package(s) is failed! (2007, -801)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    // Nothing reached the server: no attempt is counted.
    EXPECT_FALSE(qx_fb_netLastRequestCounts());
    EXPECT_EQ(0, attempts(id));
}

// Calls the transfer directly, past the loading step, to reach its own argument checks: no body, a
// group of 0 and a group one over the maximum. All three are refused with the same code before a
// connection is made.
TEST_F(TransferTest, BlobGroupMustHoldOneToSixteenPackages) {
    const uint8_t body[1] = {'x'};
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferBlob(ctx_, nullptr, 1, 1));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferBlob(ctx_, body, 1, 0));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferBlob(ctx_, body, 1, QXFB_BLOB_GROUP_MAX + 1));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID list is invalid! (-700)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(requests().empty());
}

// ---------------------------------------------------------------------------
// Answers cut off within their header block

struct CutAnswerCase {
    // The answer is given to a raw TLS server instead of the reference server, because a regular
    // HTTP server would not send a header block that stops halfway.
    const char *name;
    const char *answer;
    bool complete;  // a whole answer, for contrast
};
void PrintTo(const CutAnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class CutAnswerTest : public TransferTest, public ::testing::WithParamInterface<CutAnswerCase> {};

// A status line alone proves nothing: the server may have died before it
// could say anything else. Neither a blob group nor a file check may count
// as answered, or the packages would be deleted as delivered.
TEST_P(CutAnswerTest, HeaderBlockMustEndForTheAnswerToCount) {
    const CutAnswerCase &c = GetParam();
    qxfbtest::RawTlsServer raw(c.answer);
    ASSERT_TRUE(raw.running());
    setServer(raw.port());

    const std::string blob = addBlob(qxfbtest::blobPayload(1, qxfbtest::blobRecord("cut")));
    // The status line says 200 in all rows, so only the end of the header block decides between
    // delivered and failed here.
    EXPECT_EQ(c.complete ? QX_FB_OK : QX_FB_ERR_NET_TRANSFER, sendBlobs({blob})) << log_.dump();
    // Answered by a line at least: an attempt, which the service writes.
    EXPECT_TRUE(qx_fb_netLastRequestCounts());
    EXPECT_EQ(0, attempts(blob));

    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(64)));
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    // For a file check, 200 means that the server already has the file. A cut answer taken at face
    // value would thus mark the file as a duplicate; it has to end as a transfer failure instead.
    EXPECT_EQ(c.complete ? QX_FB_ERR_NET_DUPLICATED : QX_FB_ERR_NET_TRANSFER,
              qx_fb_transferFile(ctx_, p.id.c_str(), &e))
        << log_.dump();
    // One answer for the blob and one for the check. A third connection would mean that a cut
    // answer was retried or that an upload followed the check.
    EXPECT_EQ(2, raw.answered());
    // 2008 is 2000 plus CURLE_WEIRD_SERVER_REPLY (8). The package never counts as delivered,
    // although the attempt counts, as checked above.
    if (!c.complete) {
        EXPECT_TRUE(log_.has("[ERROR] Performing BLOB transfer for 1 package(s) is failed! (2008, -801)",
                             QX_FB_LOG_ERROR))
            << log_.dump();
    }
}

// The rows stop ever earlier or later within the header block. What makes the last one complete is
// the empty line at its end; AfterAHeaderLine has a full header line but lacks that terminator.
const CutAnswerCase kCutAnswers[] = {
    {"WithinAHeaderLine", "HTTP/1.1 200 X\r\nConte", false},
    {"AfterAHeaderLine", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
    {"StatusLineOnly", "HTTP/1.1 200 OK\r\n", false},
    {"Whole", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
};
INSTANTIATE_TEST_SUITE_P(Answers, CutAnswerTest, ::testing::ValuesIn(kCutAnswers),
                         [](const ::testing::TestParamInfo<CutAnswerCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---------------------------------------------------------------------------
// File transfer: the check

TEST_F(TransferTest, FileHeldByTheServerIsADuplicate) {
    const std::string content = qxfbtest::patternContent(100);
    const FilePackage p = addFile(qxfbtest::fileSpec(content));
    // The hold list takes the bare hash, as it appears in the check path, and makes the server
    // answer 200 to the check of this file.
    server().control(R"({"hold": {"file": [")" + p.id.substr(2) + R"("]}})");
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    EXPECT_EQ(QX_FB_ERR_NET_DUPLICATED, qx_fb_transferFile(ctx_, p.id.c_str(), &e));
    EXPECT_TRUE(log_.has("[INFO]File (" + p.id + ")(pkg type:14) is duplicated on feedback server! (4200, -803)",
                         QX_FB_LOG_INFO))
        << log_.dump();
    // The check is the only request: a duplicate ends the transfer before any upload.
    EXPECT_EQ(std::vector<std::string>{checkPath(p)}, paths(requests(1)));
    EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
    EXPECT_EQ(0, attempts(p.blobId));  // never opened
}

// One answer body of the file check and what must follow from it. The file in these tests always
// has 100 bytes, which is what the limits in the table are measured against.
struct LimitCase {
    const char *name;
    const char *body;  // answer body of the check
    bool held;         // the server has the file (status 200)
    int32_t result;
    uint32_t limit;  // the size limit afterwards
};
void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr uint32_t kDefaultLimit = QXFB_DEFAULT_SIZE_LIMIT;

class SizeLimitTest : public TransferTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimitTest, CheckAnswerSetsTheSizeLimit) {
    const LimitCase &c = GetParam();
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(100)));
    // The body is pasted into a JSON string, so escapes in the table are JSON escapes: "\\t" in
    // the source reaches the server as \t and is sent as a tab. The scripted answer holds for one
    // check only.
    server().control(std::string(R"({"set": {"file_check": {"body": ")") + c.body + R"(", "times": 1}}})");
    if (c.held) server().control(R"({"hold": {"file": [")" + p.id.substr(2) + R"("]}})");
    // With the plain file type the package goes alone, so the rows that end in QX_FB_OK do not
    // depend on companions.
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE);
    EXPECT_EQ(c.result, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    EXPECT_EQ(c.limit, sizeLimit());
    // The update message is expected exactly when the limit moved away from the default. Rows with
    // an ignored or refused value therefore also check that nothing was announced.
    const bool updated = c.limit != kDefaultLimit;
    EXPECT_EQ(updated, log_.has("[DEBUG] Max feedback file size has been updated to " + std::to_string(c.limit) +
                                    " bytes!",
                                QX_FB_LOG_DEBUG))
        << log_.dump();
    // Too large is decided on the client from the answer to the check, so the upload must not
    // appear among the requests.
    if (c.result == QX_FB_ERR_NET_TOO_LARGE) {
        EXPECT_TRUE(log_.has("[WARN] Feedback file size (100) is too large! (-804)", QX_FB_LOG_WARN));
        EXPECT_EQ(std::vector<std::string>{checkPath(p)}, paths(requests(1)));  // no upload
    }
    EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
}

// A file is refused only when it is larger than the limit: with 100 bytes, a limit of 100 passes
// and 50 does not. A missing number sets the limit to 0, which refuses the file, while -1 becomes
// 4294967295 and lets it through.
const LimitCase kLimitCases[] = {
    {"Fifty", "LimitRequestBody=50", false, QX_FB_ERR_NET_TOO_LARGE, 50},
    // The size test comes before the status.
    {"FiftyOnADuplicate", "LimitRequestBody=50", true, QX_FB_ERR_NET_TOO_LARGE, 50},
    {"Overflow", "LimitRequestBody=99999999999", false, QX_FB_OK, kDefaultLimit},
    {"Int32MaxCountsAsSaturated", "LimitRequestBody=2147483647", false, QX_FB_OK, kDefaultLimit},
    {"NegativeOverflow", "LimitRequestBody=-99999999999", false, QX_FB_OK, kDefaultLimit},
    {"NoDigitsIsZero", "LimitRequestBody=", false, QX_FB_ERR_NET_TOO_LARGE, 0},
    {"BlanksSignAndTrailingText", "LimitRequestBody= \\t+150000 bytes", false, QX_FB_OK, 150000},
    {"NegativeIsItsBitPattern", "LimitRequestBody=-1", false, QX_FB_OK, 0xFFFFFFFFu},
    {"AtTheSize", "LimitRequestBody=100", false, QX_FB_OK, 100},
    {"OtherBodyIsIgnored", "limitrequestbody=50", false, QX_FB_OK, kDefaultLimit},
};
INSTANTIATE_TEST_SUITE_P(Answers, SizeLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase> &tp) {
                             return std::string(tp.param.name);
                         });

// Tests the parser without a server. It skips leading blanks, takes one sign, reads digits up to
// the first other character, and refuses a number that reaches the 32-bit bounds.
TEST(SizeLimitParser, ReadsASaturatedDecimal) {
    struct Case {
        const char *text;
        bool taken;
        uint32_t value;
    };
    // No digits gives 0 and still counts as taken, also when something separates the sign from the
    // digits, as in "- 5". Negative values are stored as their unsigned bit pattern, so -7 becomes
    // 4294967289. On the positive side 2147483646 is the last value taken, on the negative side
    // -2147483647.
    const Case cases[] = {
        {"50", true, 50},
        {"", true, 0},
        {"-", true, 0},
        {"+x", true, 0},
        {" \t\n\v\f\r42", true, 42},
        {"0042abc", true, 42},
        {"-7", true, static_cast<uint32_t>(-7)},
        {"2147483646", true, 2147483646u},
        {"2147483647", false, 0},
        {"2147483648", false, 0},
        {"-2147483647", true, 0x80000001u},
        {"-2147483648", false, 0},
        {"99999999999999999999999999", false, 0},
        {"- 5", true, 0},
    };
    for (const Case &c : cases) {
        // An arbitrary starting value that no row produces. It must survive a refused text, which
        // proves that the parser leaves the output alone when it returns false; callers rely on
        // this to keep the limit they have.
        uint32_t limit = 12345;
        EXPECT_EQ(c.taken, _parseSizeLimit(c.text, std::strlen(c.text), &limit)) << c.text;
        EXPECT_EQ(c.taken ? c.value : 12345u, limit) << c.text;
    }
    // Only the given length counts.
    uint32_t limit = 0;
    // The text goes on after the third digit, so a parser that ran to the terminating zero would
    // return 123456.
    EXPECT_TRUE(_parseSizeLimit("123456", 3, &limit));
    EXPECT_EQ(123u, limit);
}

TEST_F(TransferTest, UnexpectedStatusesOfCheckAndUpload) {
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(64)));
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    // Limited to one answer, so that the second transfer below gets past its check and reaches the
    // upload.
    server().control(R"({"set": {"file_check": {"status": 500, "times": 1}}})");
    EXPECT_EQ(QX_FB_ERR_NET_RESPONSE, qx_fb_transferFile(ctx_, p.id.c_str(), &e));
    EXPECT_TRUE(log_.has("[ERROR] Transection response of checking file (" + p.id + ") is incorrect! (4500, -802)",
                         QX_FB_LOG_ERROR))
        << log_.dump();

    // The same package and entry are used again: a failed check has neither removed the file nor
    // made the entry unusable.
    server().control(R"({"set": {"blend": {"status": 503, "times": 1}}})");
    EXPECT_EQ(QX_FB_ERR_NET_RESPONSE, qx_fb_transferFile(ctx_, p.id.c_str(), &e));
    EXPECT_TRUE(log_.has("[ERROR] Transection response of sending Blend (" + p.id.substr(2) +
                             ") is incorrect! (4503, -802)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    // The 500 counts; the 503 of a busy server does not.
    EXPECT_EQ(1, attempts(p.id));
    // The charge goes to the file package only; its blob companion keeps its count.
    EXPECT_EQ(0, attempts(p.blobId));
}

// The upload follows its check on the same kept connection. When the server
// closes that connection with a reset, unanswered, the request goes once
// more on a new connection (libcurl's retry of a dead kept connection) and
// no attempt is charged; once only: a second reset on the new connection
// ends the transfer, still without an attempt.
TEST_F(TransferTest, UploadOnAKeptConnectionResetUnansweredGoesOnceMore) {
    // resets is how often the server drops the upload, uploads how many times it must have seen
    // one. Both rows expect 2 uploads: with one reset the second succeeds, with two it fails and
    // no third may follow.
    struct Case {
        int resets;
        int32_t rc;
        size_t uploads;
        int attempts;
    };
    const Case cases[] = {{1, QX_FB_OK, 2, 0}, {2, QX_FB_ERR_NET_TRANSFER, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.resets) + " reset(s)");
        // The server is cleared for each row, otherwise the uploads of the first would be counted
        // again in the second.
        server().control(R"({"reset": true, "clear": true})");
        // The content length depends on the row, 101 and 102 bytes, so each row has its own
        // package and does not meet a file the server already received.
        const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(100 + c.resets)));
        FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
        server().control(R"({"set": {"blend": {"drop": "reset", "times": )" + std::to_string(c.resets) + "}}}");
        EXPECT_EQ(c.rc, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
        size_t uploads = 0;
        // Dropped uploads are recorded as well, which is why counting by endpoint shows the
        // repeat. The check is filtered out, since it goes to another endpoint.
        for (const auto &r : requests(2)) uploads += qxfbtest::jsonField(r, "endpoint") == "blend" ? 1 : 0;
        EXPECT_EQ(c.uploads, uploads);
        EXPECT_EQ(c.attempts, attempts(p.id));  // a delivered package is deleted, its count not written
    }
}

TEST_F(TransferTest, FileCheckToAClosedPortIsATransportFailure) {
    // The check is the first request of a file transfer, so the refused connection fails there and
    // the message names the checking, not the upload.
    setServer(qxfbtest::freeLoopbackPort());
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(10)));
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE);
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, qx_fb_transferFile(ctx_, p.id.c_str(), &e));
    EXPECT_TRUE(log_.has("[ERROR] Performing file (" + p.id + ") checking is failed! (2007, -801)", QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_EQ(0, attempts(p.id));
}

// ---------------------------------------------------------------------------
// File transfer: companions and the upload

struct ProbeCase {
    // dump, companions and dedupKey say which packages are written to disk; typeAfter is the type
    // that the transfer must work out from them.
    const char *name;
    bool dump;
    bool companions;  // "h." and "d."
    bool dedupKey;
    uint8_t typeAfter;
};
void PrintTo(const ProbeCase &c, std::ostream *os) {
    *os << c.name;
}

class ProbeTest : public TransferTest, public ::testing::WithParamInterface<ProbeCase> {};

// The entry says nothing about the package, so the transfer has to look at what is on disk, store
// the type it finds in the entry and build the upload from it.
TEST_P(ProbeTest, UnknownKindIsProbedAndSent) {
    const ProbeCase &c = GetParam();
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(300);
    spec.dump = c.dump;
    spec.header = spec.dupBlob = c.companions;
    spec.dedupKey = c.dedupKey;
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN, qxfbtest::sha1Hex("the key"));
    EXPECT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    EXPECT_EQ(c.typeAfter, e.pkgType);
    const auto items = server().index(1);
    ASSERT_EQ(1u, items.size());
    // The server reports whether it got a bare file or a blend. This ties the probed type to the
    // body actually sent, which a check of pkgType alone would not do.
    EXPECT_EQ(c.companions ? "false" : "true", jsonField(items[0], "alone")) << items[0];
    EXPECT_EQ("true", jsonField(items[0], "ok")) << items[0];
    EXPECT_EQ(qxfbtest::sha1Hex(spec.content), jsonField(items[0], "data_sha1"));
}

// The numbers are sums of flags: 2 for the file kind, 14 once header and duplicate blob are there,
// and 16 more, giving 30, for a dump with its key package.
const ProbeCase kProbeCases[] = {
    {"FileWithCompanions", false, true, false, 14},
    {"DumpWithCompanionsAndKey", true, true, true, 30},
    {"FileAlone", false, false, false, 2},
};
INSTANTIATE_TEST_SUITE_P(Kinds, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const ::testing::TestParamInfo<ProbeCase> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(TransferTest, KindTwoUploadsThePackageAlone) {
    const std::string content = qxfbtest::patternContent(1000);
    const FilePackage p = addFile(qxfbtest::fileSpec(content));  // companions exist but are not looked at
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    // The companions on disk must not be discovered here: with a known kind the entry is taken as
    // it is and stays at 2, unlike the unknown kind in ProbeTest.
    EXPECT_EQ(QXFB_PKG_KIND_FILE, e.pkgType);
    const auto reqs = requests(2);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ("POST /2.52/fb_blend", paths(reqs)[1]);
    // The size equals that of the content alone, so neither header text nor record was put in
    // front, even though the request goes to the blend endpoint.
    EXPECT_EQ(std::to_string(content.size()), jsonField(reqs[1], "body_size"));
    EXPECT_TRUE(rawBody(reqs[1]) == content);
    EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
    EXPECT_EQ(0, attempts(p.blobId));
    EXPECT_TRUE(log_.has("[INFO] Blend(" + p.id.substr(2) + ") has been successfully sent! (4200)", QX_FB_LOG_INFO));
}

// Where a file and a dump differ: the path of the check, the key that is looked up there and the
// endpoint of the upload.
struct EndpointCase {
    const char *name;
    bool dump;
    const char *checkPrefix;
    const char *upload;
};
void PrintTo(const EndpointCase &c, std::ostream *os) {
    *os << c.name;
}

class EndpointTest : public TransferTest, public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointTest, CheckKeyAndUploadEndpoint) {
    const EndpointCase &c = GetParam();
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(2000);
    spec.dump = c.dump;
    spec.dedupKey = c.dump;
    const FilePackage p = addFile(spec);
    const std::string key = qxfbtest::sha1Hex("dedup key");
    // Both rows start with the same file type, yet the dump must still end up at the dump
    // endpoints. The key is passed in both rows too, but only the dump may be looked up by it.
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB, key);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    // A dump is looked up by its deduplication key, so two dumps with different contents and the
    // same key count as one; an ordinary file is looked up by its own hash.
    const std::string checked = c.dump ? key : p.id.substr(2);
    EXPECT_EQ((std::vector<std::string>{std::string("GET ") + c.checkPrefix + checked, c.upload}),
              paths(requests(2)));
    const auto reqs = requests(2);
    EXPECT_TRUE(rawBody(reqs[1]) == blendBody(p, spec.content));
    // The dump's "i." companion adds its bit.
    EXPECT_EQ(c.dump ? 30 : 14, e.pkgType);
    // The 4404 is not a failure: a 404 from the check means that the server does not have the
    // file, and this is what starts the upload.
    EXPECT_TRUE(log_.has("[INFO] File/Blend (" + p.id + ")(pkg type:" + std::to_string(e.pkgType) +
                             ") is ready to transfer! (4404)",
                         QX_FB_LOG_INFO))
        << log_.dump();
    EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
    EXPECT_EQ(0, attempts(p.blobId));
}

const EndpointCase kEndpoints[] = {
    {"File", false, "/2.5/fb_file_check/sha1/", "POST /2.52/fb_blend"},
    {"Dump", true, "/2.52/fb_dump_check/pe_sha1/", "POST /2.52/fb_dump"},
};
INSTANTIATE_TEST_SUITE_P(Kinds, EndpointTest, ::testing::ValuesIn(kEndpoints),
                         [](const ::testing::TestParamInfo<EndpointCase> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(TransferTest, BlendRefusedWithNotFoundLeavesTheCounts) {
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(500);
    spec.attempts = 2;
    const FilePackage p = addFile(spec);
    // A 404 has a different meaning for an upload than for a check: the server does not know the
    // blend format. It gets its own result code, so that the caller can fall back to sending blob
    // and file separately.
    server().control(R"({"set": {"blend": {"status": 404}}})");
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    EXPECT_EQ(QX_FB_ERR_BLEND_UNSUPPORTED, qx_fb_transferFile(ctx_, p.id.c_str(), &e));
    EXPECT_TRUE(log_.has("[INFO] Change to FBS 1.0 format - Blob/File! FBS doesn't support blend(" + p.id.substr(2) +
                             ")(type:14) yet!(4404)!",
                         QX_FB_LOG_INFO))
        << log_.dump();
    EXPECT_EQ(14, e.pkgType);
    // Both counts stay at the 2 they were written with. A server that lacks a format says nothing
    // against the package, so no attempt is charged, unlike the 500 in
    // UnexpectedStatusesOfCheckAndUpload.
    EXPECT_EQ(2, attempts(p.id));
    EXPECT_EQ(2, attempts(p.blobId));
    EXPECT_EQ(0, attempts(p.headerId));
}

// The upload follows the check on the same kept connection. When the server
// drops that connection without an answer, libcurl sends the request again
// on a new one, which needs the body from its start.
TEST_F(TransferTest, UploadIsSentAgainWhenTheKeptConnectionDrops) {
    const std::string content = qxfbtest::patternContent(70000, 3);
    const FilePackage p = addFile(qxfbtest::fileSpec(content));
    server().control(R"({"set": {"blend": {"drop": "close", "times": 1}}})");
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
    EXPECT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    const auto reqs = requests(3);
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ((std::vector<std::string>{checkPath(p), "POST /2.52/fb_blend", "POST /2.52/fb_blend"}), paths(reqs));
    // Only the resent body is compared. If the sources went on from where the dropped request had
    // stopped reading, its beginning would be missing.
    EXPECT_TRUE(rawBody(reqs[2]) == blendBody(p, content)) << "body differs";
    EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
}

// A companion gone since the package was queued (deleted as damaged, or by
// a delivery of the same content) does not fail every attempt, which would
// end with the package dropped: the package goes alone.
TEST_F(TransferTest, MissingCompanionSendsThePackageAlone) {
    // Each round removes a single companion and leaves the other in place, to show that one
    // missing part is enough to give up the blend.
    for (const char *gone : {"h.", "d."}) {
        SCOPED_TRACE(gone);
        // The letter of the prefix is the seed, so the two rounds have different contents and
        // therefore different packages. With equal contents the second file would already be on
        // the server.
        const std::string content = qxfbtest::patternContent(40, gone[0]);
        const FilePackage p = addFile(qxfbtest::fileSpec(content));
        // Companions share the hash of the main package and differ only in the prefix, so the file
        // name can be put together from both.
        ASSERT_EQ(0, ::unlink(dir_.file(gone + p.id.substr(2)).c_str()));
        FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB);
        // The server is not cleared between the rounds, so each counts from what is already
        // recorded: 0 before the first and 2 before the second.
        const size_t before = requests().size();
        ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
        const auto reqs = requests(before + 2);
        ASSERT_EQ(before + 2, reqs.size());
        // The body is the content alone. A remaining companion must not be sent by itself, since a
        // blend needs the header and the record together.
        EXPECT_TRUE(rawBody(reqs.back()) == content);
        EXPECT_EQ(0, attempts(p.id));  // delivered: deleted by the service, its count not written
    }
}

TEST_F(TransferTest, MalformedDuplicateBlobSendsThePackageAlone) {
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(777);
    // The first line feed comes after ten characters, outside the 8 bytes in which the padding
    // line has to end. This is the same rule that leaves a malformed blob out of a group.
    spec.blobPayload = "NOLINEFEED\nBSize=0\n\n";
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    EXPECT_TRUE(log_.has("[DEBUG] Discarding DupBlob (" + p.blobId + ") in which data format is incorrect!",
                         QX_FB_LOG_DEBUG));
    const auto reqs = requests(2);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_TRUE(rawBody(reqs[1]) == spec.content);
    EXPECT_EQ(0, attempts(p.blobId));  // delivered: deleted by the service, its count not written
}

TEST_F(TransferTest, BadTagAndInvalidInputAreRefused) {
    const std::string id = qxfbtest::pkgIdFor("f.", "bad");
    // 80 bytes are enough for a tag to be read, but the tag is not valid. The first call deletes
    // the file, which is why the second reports a size error instead of an open error.
    qxfbtest::writeFile(dir_.file(id), std::string(80, 'q'));
    FbPkgEntry e = {};
    EXPECT_EQ(QX_FB_ERR_PKG_OPEN_READ, qx_fb_transferFile(ctx_, id.c_str(), &e));
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file(id)));
    EXPECT_EQ(QX_FB_ERR_PKG_SIZE, qx_fb_transferFile(ctx_, id.c_str(), &e));  // now gone
    // A missing ID, an ID of the wrong length and a missing entry are one kind of error, found
    // before the package or the network is touched.
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferFile(ctx_, nullptr, &e));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferFile(ctx_, "f.short", &e));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_transferFile(ctx_, id.c_str(), nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID is invalid! (-700)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(requests().empty());
}

// The libcurl trace is wanted for the small check but not for the upload. The line that announces
// the upload divides the log into the two phases.
TEST_F(TransferTest, OnlyTheCheckIsTraced) {
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(5000)));
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    const auto records = log_.records();
    // Starts past the last record, so that until the announcing line is found every trace line
    // counts as before it. If the line never appears, the value stays there and the ASSERT below
    // stops the test.
    size_t ready = records.size();
    size_t tracedBefore = 0;
    size_t tracedAfter = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].text.rfind("[INFO] File/Blend (", 0) == 0) ready = i;
        // The conditional picks one of the two counters and the increment applies to that one.
        if (records[i].text.rfind("[DEBUG][LIBCURL] ", 0) == 0) ++(i < ready ? tracedBefore : tracedAfter);
    }
    ASSERT_LT(ready, records.size());
    EXPECT_GT(tracedBefore, 0u);
    EXPECT_EQ(0u, tracedAfter);
}

// Files of awkward sizes arrive whole as blends: the server compares FSize
// and Sha1Value with what follows the record.
class UploadSizeTest : public TransferTest, public ::testing::WithParamInterface<size_t> {};

// Checks the blend from both ends: the server confirms that size and hash in the record fit the
// content it got, and the raw body is compared with the one expected.
TEST_P(UploadSizeTest, BlendArrivesIntact) {
    const size_t size = GetParam();
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(size, static_cast<uint32_t>(size));
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    const auto items = server().index(1);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("true", jsonField(items[0], "ok")) << items[0];
    EXPECT_EQ(std::to_string(size), jsonField(items[0], "fsize"));
    EXPECT_EQ(qxfbtest::sha1Hex(spec.content), jsonField(items[0], "data_sha1"));
    const auto reqs = requests(2);
    EXPECT_TRUE(rawBody(reqs[1]) == blendBody(p, spec.content));
}

// The sizes lie around two boundaries, the 8-byte cipher block (7, 8, 9) and 16384 bytes (16383 to
// 16385). Size 0 is a blend that ends with the record and has no file content.
INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         ::testing::Values(0, 1, 7, 8, 9, 16383, 16384, 16385, 100000),
                         [](const ::testing::TestParamInfo<size_t> &tp) {
                             return "Bytes" + std::to_string(tp.param);
                         });

TEST_F(TransferTest, LargeDuplicateBlobIsSentWhole) {
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(3000);
    // A padding of 6 puts 7 bytes, six spaces and the line feed, in front of the record, and the
    // record itself holds 30000 bytes. The skip at the start must hold while the rest arrives
    // without a gap.
    spec.blobPayload = qxfbtest::blobPayload(6, qxfbtest::blobRecord(qxfbtest::patternContent(30000, 9)));
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    const auto reqs = requests(2);
    ASSERT_EQ(2u, reqs.size());
    EXPECT_TRUE(rawBody(reqs[1]) == blendBody(p, spec.content));
}

// ---------------------------------------------------------------------------
// Upload callback

class ReadFunctionTest : public TransferTest {
protected:
    // Serves a whole blend at a fixed request size; checks the pieces.
    void serve(const FilePackage &p, const std::string &content, const std::string &record, size_t request) {
        SCOPED_TRACE("request " + std::to_string(request) + ", content " + std::to_string(content.size()));
        // One tag is enough for both opens since its contents are not looked at here; what matters
        // is that each descriptor is left at the start of the payload. The guards close the files
        // on every way out, including a failed ASSERT.
        FbPkgTag tag;
        FdGuard header(qx_fb_openFbPkgForReadOnly(ctx_, p.headerId.c_str(), &tag));
        FdGuard main(qx_fb_openFbPkgForReadOnly(ctx_, p.id.c_str(), &tag));
        ASSERT_GE(header.get(), 0);
        ASSERT_GE(main.get(), 0);
        FbUploadSource src;
        // Sets a defined empty state first, so that carry buffer and failure flag start clean and
        // only the three parts have to be filled in. The parts are served in the fixed order
        // header, record, main.
        qx_fb_initUploadSource(&src);
        src.headerFd = header.get();
        src.headerLeft = static_cast<int32_t>(p.headerText.size());
        src.record = reinterpret_cast<const uint8_t *>(record.data());
        src.recordLeft = static_cast<int32_t>(record.size());
        src.mainFd = main.get();
        src.mainLeft = static_cast<int32_t>(content.size());
        const std::string expected = p.headerText + record + content;
        std::string got;
        std::vector<char> buf(request);
        // The bound only keeps a read function that never reports the end from hanging the test;
        // the size comparison after the loop would then fail.
        for (int calls = 0; calls < 1000000; ++calls) {
            // The remaining counts are saved so that the source of the next piece can be told
            // afterwards. A piece of the record comes from memory and changes neither count, and
            // one from the carry buffer was decrypted by an earlier call; the block rule applies
            // to neither.
            const int32_t headerBefore = src.headerLeft;
            const int32_t mainBefore = src.mainLeft;
            const bool fromCarry = src.carryPos < src.carryLen;
            const size_t n = _curl_readfunction(buf.data(), 1, request, &src);
            ASSERT_NE(static_cast<size_t>(CURL_READFUNC_ABORT), n);
            ASSERT_LE(n, request);
            if (n == 0) break;
            got.append(buf.data(), n);
            // A piece read from a file part is whole blocks unless it ends
            // the part, and the largest such piece that fits.
            const bool fileRead = !fromCarry && (src.headerLeft != headerBefore || src.mainLeft != mainBefore);
            // A part that reaches 0 with this call may deliver an odd number of bytes, because its
            // last block is usually not full.
            const bool partEnded = (src.headerLeft != headerBefore && src.headerLeft == 0) ||
                                   (src.mainLeft != mainBefore && src.mainLeft == 0);
            if (fileRead && request >= 8 && !partEnded) {
                // Clearing the low three bits rounds down to a multiple of 8: a request of 13 must
                // give 8 bytes, 100 gives 96 and 16385 gives 16384. Requests below 8 cannot hold a
                // block and are left out of this check.
                EXPECT_EQ(request & ~static_cast<size_t>(7), n);
            }
        }
        EXPECT_EQ(expected.size(), got.size());
        EXPECT_TRUE(expected == got) << "content differs";
        // Asking again after the end must give 0 once more, not an abort and not the body from its
        // start.
        EXPECT_EQ(0u, _curl_readfunction(buf.data(), 1, request, &src));  // stays at the end
    }
};

// Combines 8 content sizes with 11 request sizes. Requests smaller than a block force the carry
// buffer into use, the larger ones cross from one part into the next at different places.
TEST_F(ReadFunctionTest, EveryRequestSizeGivesTheDecryptedBody) {
    const size_t contents[] = {0, 1, 7, 8, 9, 15, 100, 16385};
    const size_t requestSizes[] = {1, 2, 3, 7, 8, 9, 13, 64, 100, 16384, 16385};
    for (size_t size : contents) {
        FilePackageSpec spec;
        spec.content = qxfbtest::patternContent(size, static_cast<uint32_t>(size) + 3);
        const FilePackage p = addFile(spec);
        for (size_t request : requestSizes) serve(p, spec.content, p.record, request);
    }
}

// Only the main part is set up, so the first call goes straight to it and runs out of file before
// the promised 200 bytes are there.
TEST_F(ReadFunctionTest, PartEndingEarlyAbortsTheUpload) {
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(100)));
    FbPkgTag tag;
    FdGuard main(qx_fb_openFbPkgForReadOnly(ctx_, p.id.c_str(), &tag));
    ASSERT_GE(main.get(), 0);
    FbUploadSource src;
    qx_fb_initUploadSource(&src);
    src.mainFd = main.get();
    src.mainLeft = 200;  // more than the file holds
    char buf[16384];
    // The abort value makes libcurl end the transfer. Returning 0 instead would look like the
    // regular end of the body.
    EXPECT_EQ(static_cast<size_t>(CURL_READFUNC_ABORT), _curl_readfunction(buf, 1, sizeof buf, &src));
    EXPECT_EQ(3, src.readFailed);

    // A source without parts is an empty body and not an error, so the answer is 0 here.
    FbUploadSource none;
    qx_fb_initUploadSource(&none);
    EXPECT_EQ(0u, _curl_readfunction(buf, 1, sizeof buf, &none));
}

// ---------------------------------------------------------------------------
// Stop request, rate limit, proxies

TEST_F(TransferTest, StopRequestAbortsASlowUpload) {
    const FilePackage p = addFile(qxfbtest::fileSpec(qxfbtest::patternContent(2000000)));
    // The server is told to read slowly, so that the 2000000 bytes are still under way when the
    // stop request comes.
    server().control(R"({"set": {"blend": {"read_rate": 20000}}})");
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE);
    std::thread stopper([this] {
        // Once the upload has begun.
        for (int i = 0; i < 1000 && !log_.contains("is ready to transfer!"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The line is logged before the first byte goes out; the extra delay lets some of the body
        // be sent, so that the stop hits a running upload.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qx_fb_setStopRequest(ctx_, 1);
    });
    const int32_t rc = qx_fb_transferFile(ctx_, p.id.c_str(), &e);
    // The thread must be finished before the request is cleared, otherwise it could set it again
    // afterwards. The join also has to come before any return, as destroying a joinable
    // std::thread ends the program.
    stopper.join();
    qx_fb_setStopRequest(ctx_, 0);
    EXPECT_EQ(QX_FB_ERR_NET_TRANSFER, rc);
    // 2042 is 2000 plus CURLE_ABORTED_BY_CALLBACK (42), which tells an abort through a callback
    // from a connection that failed by itself.
    EXPECT_TRUE(log_.has("[ERROR] Performing file/Blend (" + p.id + ")(pkg type:2)  transfer is failed! (2042, -801)",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    // The upload had begun, so the attempt is charged although no answer came. Compare the reset
    // of a kept connection above, which costs nothing.
    EXPECT_EQ(1, attempts(p.id));
}

TEST_F(TransferTest, RateLimitSlowsALargeUpload) {
    // 1 MiB at 512 KiB/s takes about 2 s. libcurl may send one buffer ahead
    // of the average, so only a loose lower bound is asserted.
    constexpr uint32_t kRateKib = 512;
    constexpr size_t kSize = 1024 * 1024;
    // SetUp removed the cap, so this test has to set its own before the transfer begins.
    setU32(QX_FB_CTX_OPT_RATE_LIMIT, kRateKib);
    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(kSize);
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_FILE);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1048576 bytes divided by 524288 bytes per second give 2.0 s; the assertion below asks for at
    // least 60 percent of that, 1.2 s. There is no upper bound, as a busy machine may take longer.
    const double bound = static_cast<double>(kSize) / (kRateKib * 1024.0);
    EXPECT_GE(seconds, 0.6 * bound);
    const auto items = server().index(1);
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ(qxfbtest::sha1Hex(spec.content), jsonField(items[0], "data_sha1"));
}

enum class ProxyKind { kSquid, kDante };
struct ProxyCase {
    const char *name;
    ProxyKind kind;
};
void PrintTo(const ProxyCase &c, std::ostream *os) {
    *os << c.name;
}

class ProxyTransferTest : public TransferTest, public ::testing::WithParamInterface<ProxyCase> {};

// Sends a file and then a blob through a proxy that asks for a user name and password. The server
// sees the same requests with or without a proxy, so the proxy's own log has to prove the path
// taken.
TEST_P(ProxyTransferTest, TransfersGoThroughTheProxy) {
    constexpr char kUser[] = "fbuser";
    constexpr char kPassword[] = "Pr0xy-s3cret";
    // Declared outside the branches so that the started proxy lives until the end of the test;
    // proxy only points to whichever of the two was created and owns nothing.
    std::unique_ptr<qxfbtest::SquidProxy> squid;
    std::unique_ptr<qxfbtest::DanteProxy> dante;
    qxfbtest::ProxyProcess *proxy = nullptr;
    std::string error;
    PROXY_INFO info;
    if (GetParam().kind == ProxyKind::kSquid) {
        squid = std::make_unique<qxfbtest::SquidProxy>(qxfbtest::SquidAuth::kBasic, kUser, kPassword);
        // The proxy must be running before its port is put into the option below, and a failed
        // start ends the test here with the reason in error.
        ASSERT_TRUE(squid->start(&error)) << error;
        proxy = squid.get();
        info = qxfbtest::makeProxyInfo(QX_FB_PROXY_HTTP, "127.0.0.1", proxy->port(), kUser, kPassword);
    } else {
        dante = std::make_unique<qxfbtest::DanteProxy>(qxfbtest::DanteSocks5::kUsername);
        ASSERT_TRUE(dante->start(&error)) << error;
        proxy = dante.get();
        info = qxfbtest::makeProxyInfo(QX_FB_PROXY_SOCKS5, "127.0.0.1", proxy->port(), qxfbtest::DanteProxy::kUser,
                                       qxfbtest::DanteProxy::kPassword);
    }
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &info, sizeof info));

    FilePackageSpec spec;
    spec.content = qxfbtest::patternContent(40000);
    const FilePackage p = addFile(spec);
    FbPkgEntry e = entryFor(p, QXFB_PKG_KIND_UNKNOWN);
    ASSERT_EQ(QX_FB_OK, qx_fb_transferFile(ctx_, p.id.c_str(), &e)) << log_.dump() << "\n" << proxy->log();
    const std::string record = qxfbtest::blobRecord("through the proxy");
    ASSERT_EQ(QX_FB_OK, sendBlobs({addBlob(qxfbtest::blobPayload(4, record))})) << log_.dump();

    // Three requests in a fixed order: the file check, the upload of the blend and the blob. The
    // indexes below rely on it.
    const auto reqs = requests(3);
    ASSERT_EQ(3u, reqs.size());
    EXPECT_TRUE(rawBody(reqs[1]) == blendBody(p, spec.content));
    EXPECT_EQ(record, rawBody(reqs[2]));
    const std::string dest = "127.0.0.1" + std::string(squid ? ":" : ".") + std::to_string(server().port());
    EXPECT_TRUE(proxy->waitForLog(dest)) << proxy->log();
}

const ProxyCase kProxies[] = {{"SquidBasic", ProxyKind::kSquid}, {"DanteSocks5", ProxyKind::kDante}};
INSTANTIATE_TEST_SUITE_P(Kinds, ProxyTransferTest, ::testing::ValuesIn(kProxies),
                         [](const ::testing::TestParamInfo<ProxyCase> &tp) {
                             return std::string(tp.param.name);
                         });

}  // namespace
