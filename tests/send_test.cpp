// Sending: the composed BLOB, file and dump packages with their companions,
// the send callback and internal data, registration in the batch pool with
// the Active_Batch criterion, cleanup after failures, concurrent senders and
// shared-context mode.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <functional>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "data_fixture.h"
#include "sync_watch.h"
#include "sys_fault.h"
#include "qxfb_service.h"
#include "util/qxuf_io.h"
#include "util/qxuf_sys.h"

using qxfbtest::DataTest;
using qxfbtest::hexOf;
using qxfbtest::Package;
using qxfbtest::pattern;
using qxfbtest::sha1Hex;
using qxfbtest::FileSizeLimit;

namespace {

// The text has 36 characters, so sizeof gives 37. That length, terminator included, is what the
// tests pass as the option size. It serves as the parent GUID of one engine and as the own GUID of
// a child engine.
const char kParentGuid[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A BLOB package's payload taken apart.
struct BlobPayload {
    // Stays false unless the parser got to the empty line that closes the header block. The other
    // fields may be partly filled by then, so check this one first.
    bool ok = false;
    // Counts the padding line, the key=value lines and the closing empty line with its newline, so
    // the BLOB data starts at exactly this offset.
    size_t blockLen = 0;             // header block length
    std::vector<std::string> lines;  // key=value lines, padding line excluded
    std::string data;                // BLOB data after the block
};

// Expects a padding line of spaces, key=value lines, an empty line, then raw data. For "
// \nA=1\n\nxy" the first newline is at 2, the line "A=1" ends at 6, and the newline at 7 closes
// the block. That gives blockLen 8 and data "xy".
BlobPayload parseBlob(const std::string &plain) {
    BlobPayload b;
    const size_t lf = plain.find('\n');
    // The padding line holds 0 to 7 spaces, enough to bring the block to a multiple of 8. The
    // first non-space must be the newline itself, so a payload that starts directly with a key is
    // rejected.
    if (lf == std::string::npos || lf >= 8 || plain.find_first_not_of(' ') != lf) return b;
    size_t pos = lf + 1;
    while (true) {
        const size_t end = plain.find('\n', pos);
        if (end == std::string::npos) return b;
        // A newline right at the start of a line is the empty line. The search stops there, so
        // newlines within the BLOB data are never taken for header lines.
        if (end == pos) break;
        b.lines.push_back(plain.substr(pos, end - pos));
        pos = end + 1;
    }
    b.blockLen = pos + 1;
    b.data = plain.substr(b.blockLen);
    b.ok = true;
    return b;
}

// Keeps order and repeats, so a test can compare the whole sequence at once and notices a line
// that is missing, doubled or moved. A line without '=' comes back whole, since substr then takes
// everything.
std::vector<std::string> keysOf(const std::vector<std::string> &lines) {
    std::vector<std::string> keys;
    for (const auto &l : lines) keys.push_back(l.substr(0, l.find('=')));
    return keys;
}

// Returns the value of the first matching line. Where a key occurs twice, as GUID does in imported
// feedback or AttRef with two files, later ones must be read by index from the lines.
std::string valueOf(const std::vector<std::string> &lines, const std::string &key) {
    for (const auto &l : lines) {
        // The '=' is part of the comparison, so the key "B" does not match the line "BSize=6".
        if (l.compare(0, key.size() + 1, key + "=") == 0) return l.substr(key.size() + 1);
    }
    // A marker rather than an empty string, so that a missing key can be told from a key with an
    // empty value, and a failed expectation shows which it was.
    return "<absent>";
}

// Builds the expected text with the same 12-hour pattern the header lines use. Second 0 in UTC
// becomes "1970/01/01 12:00:00 AM" in the C locale.
std::string formatTime(time_t t, bool utc) {
    struct tm parts;
    if (utc) {
        gmtime_r(&t, &parts);
    } else {
        localtime_r(&t, &parts);
    }
    char buf[64];
    strftime(buf, sizeof buf, "%Y/%m/%d %I:%M:%S %p", &parts);
    return buf;
}

// True when `text` is the formatted form of a second in [from, to].
bool timeBetween(const std::string &text, time_t from, time_t to, bool utc) {
    // Both ends count. A send that starts in second 100 and ends in 101 may carry either, so both
    // are formatted and compared. Comparing text avoids parsing the header value back into a time.
    for (time_t t = from; t <= to; ++t) {
        if (formatTime(t, utc) == text) return true;
    }
    return false;
}

// What the queue index holds of a package registered by a send.
struct Incoming {
    std::string pkgId;
    std::string dedupKey;
    uint8_t pkgType;
};

std::vector<Incoming> incoming(QX_FB_CTX *ctx) {
    std::vector<Incoming> out;
    BatchPoolLock lock(ctx);
    for (const FbPkgEntry *e = ctx->incomingList.head; e != nullptr; e = e->next) {
        out.push_back({qx_fb_storeEntryId(e).s, qx_fb_storeEntryKey(e).s, e->pkgType});
    }
    return out;
}

// Fixture for the sending tests. The init type is a parameter so that a derived fixture can run
// the same helpers on a private or a shared context.
class SendTest : public DataTest {
protected:
    explicit SendTest(uint32_t initType = QX_FB_INIT_TYPE_PRIVATE) : DataTest(initType) {}
    // Gives a handle that passes the required-property check of the send. Tests about that check,
    // or about imported data that brings its own properties, start from a bare newHandle instead.
    FbHandle *readyHandle() {
        FbHandle *h = newHandle();
        setRequiredProps(h);
        return h;
    }
    // Checks the tag of a BLOB package against its name and stored bytes, then parses the payload.
    // It uses EXPECT throughout because gtest's ASSERT macros need a function that returns void.
    // After a failure it therefore still returns a BlobPayload, possibly with ok false.
    BlobPayload blobOf(const std::string &id) {
        const Package p = pkg(id);
        EXPECT_TRUE(p.ok) << id;
        EXPECT_EQ(0u, p.tag.kind);
        // The size in the tag is compared with the bytes as stored, not with the plain payload.
        // The digest in the tag must give the package's own name.
        EXPECT_EQ(p.stored.size(), p.tag.size);
        EXPECT_EQ("b." + hexOf(p.tag.digest), id);
        BlobPayload b = parseBlob(p.plain);
        EXPECT_TRUE(b.ok) << id;
        // This is what the variable padding line achieves: whatever the header lines add up to,
        // the data after them starts on a multiple of 8.
        EXPECT_EQ(0u, b.blockLen % 8);
        return b;
    }
    std::string onlyBlobId() {
        const auto blobs = files("b.");
        EXPECT_EQ(1u, blobs.size());
        // With no BLOB package the expectation above has already failed. The check keeps the empty
        // list from being indexed, so the test can go on and report.
        return blobs.empty() ? "" : blobs[0];
    }
    // The pool holds exactly the payload bytes of the packages in the folder.
    void expectPoolMatchesFolder() { EXPECT_EQ(folderPayload(), poolUsed()); }
};

// ---- Composition -------------------------------------------------------------

TEST_F(SendTest, BlobOnlyMakesOneBlobPackage) {
    FbHandle *h = readyHandle();
    // Given as "Build=7", the property shows up in the package under the key "X-Build", placed
    // between the product lines and the automatic ones.
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Build=7"));
    const std::string data = pattern(1234);
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, data));
    // The two clock readings bracket the send, since the second in which the package takes its
    // time is not known to the test.
    const time_t before = time(nullptr);
    log_.clear();
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const time_t after = time(nullptr);

    EXPECT_EQ(1u, files().size());
    const std::string id = onlyBlobId();
    const BlobPayload b = blobOf(id);
    // The order is part of the expectation. PGUID is missing because no parent GUID is set, and
    // AttRef because no file was added.
    const std::vector<std::string> expectedKeys = {"SID",    "PID",     "PVer",  "PLC",
                                                   "PPf",    "X-Build", "GUID",  "BGenUTC",
                                                   "BGenLT", "BSize",   "FbeVer"};
    EXPECT_EQ(expectedKeys, keysOf(b.lines));
    EXPECT_EQ(qxfbtest::kTestGuid, valueOf(b.lines, "GUID"));
    EXPECT_TRUE(timeBetween(valueOf(b.lines, "BGenUTC"), before, after, true))
        << valueOf(b.lines, "BGenUTC");
    EXPECT_TRUE(timeBetween(valueOf(b.lines, "BGenLT"), before, after, false));
    EXPECT_EQ("1234", valueOf(b.lines, "BSize"));
    EXPECT_EQ("2.56.1000", valueOf(b.lines, "FbeVer"));
    EXPECT_EQ(data, b.data);

    const auto entries = incoming(ctx_);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(id, entries[0].pkgId);
    EXPECT_EQ(QXFB_PKG_KIND_BLOB, entries[0].pkgType);
    EXPECT_EQ(1u, entryCount());
    expectPoolMatchesFolder();
    // A successful send uses up the handle's content. The handle itself stays usable for further
    // data.
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(log_.has("[INFO] Feedback package (" + id + ") has been successfully generated!"));
    EXPECT_TRUE(log_.has("[INFO] Feedback package (" + id +
                         ") has been successfully added into batch pool!"));
}

TEST_F(SendTest, BlobAndTwoFilesWithCompanions) {
    const char *parent = kParentGuid;
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, parent,
                                        static_cast<uint32_t>(sizeof kParentGuid)));
    FbHandle *h = readyHandle();
    const std::string blob = "blob data";
    const std::string f1 = pattern(5001, 1);
    const std::string f2 = pattern(64, 2);
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, f1));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, blob));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, f2));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();

    const std::string t1 = sha1Hex(f1);
    const std::string t2 = sha1Hex(f2);
    const std::string id = onlyBlobId();
    std::vector<std::string> expected = {id,        "d." + t1, "d." + t2, "f." + t1,
                                         "f." + t2, "h." + t1, "h." + t2};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, files());

    const BlobPayload b = blobOf(id);
    const std::vector<std::string> keys = {"SID",    "PID",     "PVer",   "PLC",   "PPf",
                                           "GUID",   "BGenUTC", "BGenLT", "BSize", "PGUID",
                                           "AttRef", "AttRef",  "FbeVer"};
    EXPECT_EQ(keys, keysOf(b.lines));
    EXPECT_EQ(kParentGuid, valueOf(b.lines, "PGUID"));
    EXPECT_EQ("AttRef=SHA1," + t1, b.lines[10]);
    EXPECT_EQ("AttRef=SHA1," + t2, b.lines[11]);
    EXPECT_EQ(blob, b.data);

    const std::string blobRaw = qxfbtest::readFile(dir_.file(id));
    for (const auto &[t, content] : {std::make_pair(t1, f1), std::make_pair(t2, f2)}) {
        const Package f = pkg("f." + t);
        EXPECT_EQ(content, f.plain);
        EXPECT_EQ(1u, f.tag.kind);
        EXPECT_EQ(t, hexOf(f.tag.digest));
        const Package hdr = pkg("h." + t);
        EXPECT_EQ(3u, hdr.tag.kind);
        EXPECT_EQ(hdr.plain.size(), hdr.tag.size);
        EXPECT_EQ("FSize=" + std::to_string(content.size()) + "\nSha1Value=" + t + "\n", hdr.plain);
        EXPECT_EQ(std::string(20, '\0'),
                  std::string(reinterpret_cast<const char *>(hdr.tag.digest), 20));
        EXPECT_EQ(blobRaw, qxfbtest::readFile(dir_.file("d." + t)));
    }

    const auto entries = incoming(ctx_);
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ(id, entries[0].pkgId);
    EXPECT_EQ("f." + t1, std::string(entries[1].pkgId));
    EXPECT_EQ("f." + t2, std::string(entries[2].pkgId));
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB,
                  entries[i].pkgType);
        EXPECT_EQ("", entries[i].dedupKey);
    }
    EXPECT_EQ(3u, entryCount());
    expectPoolMatchesFolder();
}

TEST_F(SendTest, FilesWithoutBlobGetAnEmptyBlob) {
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, "only a file"));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const Package p = pkg(onlyBlobId());
    const BlobPayload b = parseBlob(p.plain);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ("0", valueOf(b.lines, "BSize"));
    // The BLOB package is made even without BLOB data, since it carries the header lines and the
    // reference to the file. With BSize=0 nothing follows the empty line.
    EXPECT_EQ(p.plain.size(), b.blockLen);  // the header block alone
    EXPECT_EQ(2u, entryCount());
    expectPoolMatchesFolder();
}

// Sizes are written whole: a value cut to a fixed field would misstate every
// size of eight or more digits.
TEST_F(SendTest, LargeSizesAreWrittenWhole) {
    setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 0);
    {
        CtxOptLock lock(ctx_);
        // The limit is written straight into the context, under the option lock, and must exceed
        // both contents of 10000001 and 10000002 bytes.
        ctx_->nSizeLimit = 20000000;
    }
    FbHandle *h = readyHandle();
    // The smallest eight-digit numbers are the interesting ones here. The file gets one byte more
    // than the BLOB, so that its size and hash differ and a mix-up of the two sizes would show.
    const std::string big(10000001, 'b');
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, big));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, big + "f"));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const BlobPayload b = blobOf(onlyBlobId());
    EXPECT_EQ("10000001", valueOf(b.lines, "BSize"));
    const std::string t = sha1Hex(big + "f");
    EXPECT_EQ("FSize=10000002\nSha1Value=" + t + "\n", pkg("h." + t).plain);
}

TEST_F(SendTest, MemoryDumpMakesDumpPackageAndKeyFile) {
    // The file that goes with the dump lives in a separate folder, so it does not appear among the
    // names checked in the working folder.
    qxfbtest::TempDir other;
    const std::string meta = pattern(300, 5);
    const std::string path = other.file("dump.meta");
    qxfbtest::writeFile(path, meta);
    const std::string dump = pattern(900, 6);
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "crash"));
    ASSERT_EQ(QX_FB_OK,
              qx_fb_addFbMemoryDump(h, 0, path.c_str(), static_cast<uint32_t>(path.size() + 1), 0,
                                    dump.data(), static_cast<uint32_t>(dump.size())));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();

    const std::string tf = sha1Hex(meta);
    const std::string tm = sha1Hex(dump);
    // The dump brings two contents. The file at the given path becomes an ordinary "f." package,
    // the memory an "m." package. Both get "h." and "d." companions, and the dump also gets the
    // key file "i.". With the BLOB that makes eight names.
    std::vector<std::string> expected = {onlyBlobId(), "d." + tf, "d." + tm, "f." + tf,
                                         "h." + tf,    "h." + tm, "i." + tm, "m." + tm};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, files());
    // The key file has no tag block. It holds just the hex hash of the accompanying file, the same
    // text as the dedupKey in the dump's entry.
    EXPECT_EQ(tf, qxfbtest::readFile(dir_.file("i." + tm)));
    EXPECT_EQ(dump, pkg("m." + tm).plain);
    const BlobPayload b = blobOf(onlyBlobId());
    // Nine lines up to BSize, two references and FbeVer make 12. The file's reference comes before
    // the dump's, and the dump's uses a different hash label.
    ASSERT_EQ(12u, b.lines.size());
    EXPECT_EQ("AttRef=SHA1," + tf, b.lines[9]);
    EXPECT_EQ("AttRef=DUMP_SHA1," + tm, b.lines[10]);

    const auto entries = incoming(ctx_);
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("m." + tm, std::string(entries[2].pkgId));
    EXPECT_EQ(tf, std::string(entries[2].dedupKey));
    EXPECT_EQ(
        QXFB_PKG_KIND_FILE | QXFB_PKG_HAS_HEADER | QXFB_PKG_HAS_DUPBLOB | QXFB_PKG_HAS_DEDUPKEY,
        entries[2].pkgType);
    // After the send no dump is attached any more. That is why plain file data is accepted again
    // below.
    EXPECT_EQ(nullptr, h->dumps);
    EXPECT_EQ(3u, entryCount());
    expectPoolMatchesFolder();
    // The handle is an ordinary one again.
    EXPECT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, "next"));
}

TEST_F(SendTest, SecondSendRewritesAutomaticHeaders) {
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, "first"));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0));
    const std::string first = onlyBlobId();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "second"));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0));
    std::string second;
    // The BLOB package of the first send is still in the folder, so the new one is found by
    // excluding the known name.
    for (const auto &id : files("b.")) {
        if (id != first) second = id;
    }
    const BlobPayload b = blobOf(second);
    // GUID, the two times and BSize appear once, and the AttRef of the first send is gone.
    // Automatic lines that piled up from one send to the next would break this list.
    const std::vector<std::string> keys = {"SID",  "PID",     "PVer",   "PLC",   "PPf",
                                           "GUID", "BGenUTC", "BGenLT", "BSize", "FbeVer"};
    EXPECT_EQ(keys, keysOf(b.lines));
    EXPECT_EQ("6", valueOf(b.lines, "BSize"));
    EXPECT_EQ(3u, entryCount());
}

// The same content queued twice is stored once; the second copy gives its
// bytes back and brings no companions.
TEST_F(SendTest, DuplicateFileIsStoredOnce) {
    const std::string content = pattern(4000, 9);
    const std::string t = sha1Hex(content);
    FbHandle *a = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(a, QX_FB_DATA_FILE_BY_CNT_END, content));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(a, 0));
    const auto afterFirst = files();
    // The used size after the first send is the baseline: the second send may add the payload of
    // its BLOB package and nothing else.
    const uint32_t poolAfterFirst = poolUsed();

    FbHandle *b = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(b, QX_FB_DATA_BLOB_END, "other"));
    ASSERT_EQ(QX_FB_OK, add(b, QX_FB_DATA_FILE_BY_CNT_END, content));
    ASSERT_EQ(QX_FB_OK, add(b, QX_FB_DATA_FILE_BY_CNT_END, content));  // twice in one handle
    log_.clear();
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(b, 0)) << log_.dump();
    // The "h." companion claims the content's name for one feedback.
    EXPECT_TRUE(log_.has("[WARN] Package ID (h." + t + ") exists already! (-706)", QX_FB_LOG_WARN));

    const auto now = files();
    EXPECT_EQ(afterFirst.size() + 1, now.size());  // only the new BLOB package
    EXPECT_EQ(1u, files("f.").size());
    EXPECT_EQ(1u, files("h.").size());
    EXPECT_EQ(1u, files("d.").size());
    EXPECT_TRUE(files("t.").empty());
    std::string newBlob;
    for (const auto &id : files("b.")) {
        if (std::find(afterFirst.begin(), afterFirst.end(), id) == afterFirst.end()) newBlob = id;
    }
    const BlobPayload bp = blobOf(newBlob);
    // The reference is written for both copies although neither is stored again: 9 lines, 2
    // references and FbeVer. The receiver can still relate this BLOB to the content already
    // queued.
    ASSERT_EQ(12u, bp.lines.size());
    EXPECT_EQ("AttRef=SHA1," + t, bp.lines[9]);
    EXPECT_EQ("AttRef=SHA1," + t, bp.lines[10]);
    const auto entries = incoming(ctx_);
    ASSERT_EQ(3u, entries.size());  // f., b. of the first send, b. of the second
    EXPECT_EQ(newBlob, entries[2].pkgId);
    EXPECT_EQ(3u, entryCount());
    const uint32_t newBlobPayload = static_cast<uint32_t>(pkg(newBlob).stored.size());
    // Adding the two copies charged the pool, and both charges must be returned when the
    // duplicates are dropped. Otherwise the used size would be up to 2 * 4000 bytes above what the
    // folder holds.
    EXPECT_EQ(poolAfterFirst + newBlobPayload, poolUsed());
    expectPoolMatchesFolder();
}

// A claim left behind by a sender that died before it named its package
// (shared mode: a process killed in its send) is no queued package: a
// later send of that content queues it, without companions of its own,
// rather than take it for a duplicate that nothing would ever deliver.
TEST_F(SendTest, ClaimLeftByADeadSenderTurnsNoSendAway) {
    const std::string content = pattern(3000, 41);
    const std::string t = sha1Hex(content);
    const std::string leftover(QXFB_PKG_TAG_BLOCK_SIZE + 40, 'h');
    qxfbtest::writeFile(dir_.file("h." + t), leftover);
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, content));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    ASSERT_TRUE(qxfbtest::fileExists(dir_.file("f." + t)));
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file("d." + t)));
    EXPECT_EQ(leftover, qxfbtest::readFile(dir_.file("h." + t)));
    const auto entries = incoming(ctx_);
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ("f." + t, entries[1].pkgId);
    EXPECT_EQ(QXFB_PKG_KIND_FILE, entries[1].pkgType);
    EXPECT_TRUE(files("t.").empty());
    EXPECT_EQ(folderPayload() - 40, poolUsed());  // the leftover was never counted
}

// ---- Refusals before anything is written ---------------------------------------------

TEST_F(SendTest, RefusalsLeaveTheContent) {
    // One handle walks through the refusals in turn: no data, a missing property, an open BLOB, an
    // open file. Each step repairs the previous cause, so the next refusal shows both that the
    // check exists and that the earlier content survived.
    FbHandle *h = newHandle();
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_NO_DATA, qx_fb_sendFbData(h, 0));
    EXPECT_TRUE(log_.has("[ERROR] No feedback data is ready to send! (-525)", QX_FB_LOG_ERROR));

    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, "open"));
    // Four of the five required properties are set and PLC is left out, so the result can name
    // exactly the missing one.
    for (uint32_t id : {QX_FB_HANDLE_PROP_SID, QX_FB_HANDLE_PROP_PID, QX_FB_HANDLE_PROP_PVER,
                        QX_FB_HANDLE_PROP_PPF}) {
        ASSERT_EQ(QX_FB_OK, setProp(h, id, "v"));
    }
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PLC_NOT_SET, qx_fb_sendFbData(h, 0));
    EXPECT_TRUE(log_.has("[ERROR] Verying required properties is failed! (-413)"));
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PLC, "v"));

    log_.clear();
    EXPECT_EQ(QX_FB_ERR_BLOB_NOT_READY, qx_fb_sendFbData(h, 0));
    EXPECT_TRUE(log_.has("[ERROR] BLOB content is not ready! (-509)"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "!"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT, "open file"));
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_FILE_NOT_READY, qx_fb_sendFbData(h, 0));
    EXPECT_TRUE(log_.has("[ERROR] File content is not ready! (-510)"));
    EXPECT_TRUE(files("b.").empty());
    // An empty final piece is enough to close the file. It adds no bytes but ends the state that
    // made the send fail.
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, ""));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    // "open" was added before three refused sends and "!" after two of them. Both arriving
    // together shows that no refusal dropped or repeated data.
    EXPECT_EQ("open!", parseBlob(pkg(onlyBlobId()).plain).data);
    expectPoolMatchesFolder();
}

// ---- The send callback ----------------------------------------------------------------

struct CallbackLog {
    int calls = 0;
    uint32_t arg = 0;
    std::string data;
    int answer = 0;
};
// The callback is a plain function, so what it records and what it should answer have to be
// global. Tests reset this before use, or counts from an earlier test would carry over.
CallbackLog g_cb;

int recordingSend(uint32_t arg, const uint8_t *data, uint32_t size) {
    ++g_cb.calls;
    g_cb.arg = arg;
    // Copied, so that the test can inspect the data after the callback has returned.
    g_cb.data.assign(reinterpret_cast<const char *>(data), size);
    return g_cb.answer;
}

struct AnswerCase {
    const char *name;
    int answer;
    int32_t result;
    bool kept;
};
// Lets gtest print the case name instead of the raw bytes of the struct. The same holds for the
// other parameter types below.
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class SendCallback : public SendTest, public ::testing::WithParamInterface<AnswerCase> {};

// Answer 0 keeps the packages and registers them. Any of the two non-zero answers tried here
// removes them, but 1 counts as success because the host took the data over, while 5 is reported
// as an error.
TEST_P(SendCallback, AnswerDecidesWhatStays) {
    const AnswerCase &c = GetParam();
    g_cb = CallbackLog{};
    g_cb.answer = c.answer;
    setSendFunc(&recordingSend);
    FbHandle *h = readyHandle();
    // Taken before any content is added, so a return to this value means that the charges made
    // while adding were given back too.
    const uint32_t poolBefore = poolUsed();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(700)));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(2000, 2)));
    log_.clear();
    EXPECT_EQ(c.result, qx_fb_sendFbData(h, 0xC0FFEEu)) << log_.dump();
    EXPECT_EQ(1, g_cb.calls);
    EXPECT_EQ(0xC0FFEEu, g_cb.arg);
    // The internal data holds the "b." and "f." packages as stored, then
    // the checksum.
    const std::string t = sha1Hex(pattern(2000, 2));
    if (c.kept) {
        const std::string b = qxfbtest::readFile(dir_.file(onlyBlobId()));
        const std::string f = qxfbtest::readFile(dir_.file("f." + t));
        // The data is the stored "b." package, the stored "f." package, then a raw 20-byte SHA-1
        // over both. Cutting off the last 20 bytes leaves the packages. The companions are not
        // part of it.
        EXPECT_EQ(b + f, g_cb.data.substr(0, g_cb.data.size() - 20));
        EXPECT_EQ(sha1Hex(b + f), hexOf(reinterpret_cast<const uint8_t *>(g_cb.data.data() +
                                                                          g_cb.data.size() - 20)));
        EXPECT_EQ(2u, entryCount());
        EXPECT_EQ(2u, incoming(ctx_).size());
        expectPoolMatchesFolder();
    } else {
        EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
        EXPECT_EQ(poolBefore, poolUsed());
        EXPECT_EQ(0u, entryCount());
        EXPECT_TRUE(incoming(ctx_).empty());
    }
    if (c.answer == 1) {
        EXPECT_TRUE(log_.contains("has been successfully discarded!"));
    } else if (c.answer == 5) {
        EXPECT_TRUE(
            log_.has("[ERROR] Unexpected error (5) occurs in send-callback function! (-512)"));
    }
    // The content is used up in all three cases, even when the callback reports an error, so the
    // host can not simply send the same handle again.
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_EQ(0u, h->flags & QX_FB_HANDLE_FLAG_INTERNAL);
}

INSTANTIATE_TEST_SUITE_P(Answers, SendCallback,
                         ::testing::Values(AnswerCase{"Deliver", 0, QX_FB_OK, true},
                                           AnswerCase{"TakenOver", 1, QX_FB_OK, false},
                                           AnswerCase{"Error", 5, QX_FB_ERR_SEND_CALLBACK, false}),
                         [](const ::testing::TestParamInfo<AnswerCase> &tp) {
                             return std::string(tp.param.name);
                         });

// ---- Internal data from a child engine -----------------------------------------------

std::string g_childData;
int childSend(uint32_t, const uint8_t *data, uint32_t size) {
    g_childData.assign(reinterpret_cast<const char *>(data), size);
    // Answering 1 takes the feedback over, so the sending engine keeps no packages and the
    // recorded bytes are the one remaining copy.
    return 1;
}

// Takes a feedback through two engines: the child composes it and hands it to its callback, the
// parent imports those bytes and sends them as its own. The files must arrive unchanged, and the
// BLOB header must show which lines came from which engine.
TEST_F(SendTest, ParentSendsTheFeedbackOfAChild) {
    qxfbtest::TempDir childDir;
    QX_FB_CTX *child = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(childDir.path().c_str(), &child));
    setRequiredOptions(child);
    ASSERT_EQ(QX_FB_OK,
              QX_FB_setCtxOpt(child, QX_FB_CTX_OPT_GUID, kParentGuid, sizeof kParentGuid));
    setSendFunc(&childSend, child);

    FbHandle *ch = newHandle(child);
    setRequiredProps(ch);
    ASSERT_EQ(QX_FB_OK, setProp(ch, QX_FB_HANDLE_PROP_X_HEADER, "Child=1"));
    const std::string blob = pattern(333, 3);
    const std::string f1 = pattern(4100, 4);
    const std::string f2 = pattern(9, 5);
    ASSERT_EQ(QX_FB_OK, add(ch, QX_FB_DATA_BLOB_END, blob));
    ASSERT_EQ(QX_FB_OK, add(ch, QX_FB_DATA_FILE_BY_CNT_END, f1));
    ASSERT_EQ(QX_FB_OK, add(ch, QX_FB_DATA_FILE_BY_CNT_END, f2));
    g_childData.clear();
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(ch, 0)) << log_.dump();
    EXPECT_TRUE(qxfbtest::listFolder(childDir.path()).empty());
    ASSERT_FALSE(g_childData.empty());

    // The parent: a handle without required properties, one X- header.
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_X_HEADER, "Parent=7"));
    // A property other than an X- header, set to show that it does not get into the merged header:
    // no OSNAME key is expected below.
    ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_OSNAME, "dropped"));
    // The whole header buffer is saved as bytes, since the send must put the parent's lines in
    // front of the child's without altering the handle's own copy.
    const std::string headerBefore(reinterpret_cast<const char *>(h->hdrBuf),
                                   static_cast<size_t>(h->hdrEnd - h->hdrBuf));
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbData(h, QX_FB_DATA_INTERNAL, g_childData.data(),
                                        static_cast<uint32_t>(g_childData.size())))
        << log_.dump();
    // BLOB payload b + two files: 64 + b + 64 + f1 + 64 + f2 + 20.
    const uint32_t imported = poolUsed();
    // Tag blocks and checksum are not charged, just payload. Three packages have 3 * 64 bytes of
    // tags and there are 20 bytes of checksum, so the rest is the BLOB payload plus 4100 and 9
    // bytes of files.
    EXPECT_EQ(g_childData.size() - 3 * 64 - 20, imported);
    // The file payloads are taken out of this figure, so the content structure itself is charged
    // with the BLOB payload alone.
    EXPECT_EQ(imported - f1.size() - f2.size(), h->contents->charged);
    log_.clear();
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();

    const BlobPayload b = blobOf(onlyBlobId());
    // The parent's X- line and GUID come first, then the line "B=----" separates them from the
    // child's lines, which keep their order. FbeVer stays last. GUID occurs twice, hence the
    // checks by index below.
    const std::vector<std::string> keys = {
        "X-Parent", "GUID", "B",       "SID",    "PID",   "PVer",   "PLC",    "PPf",
        "X-Child",  "GUID", "BGenUTC", "BGenLT", "BSize", "AttRef", "AttRef", "FbeVer"};
    EXPECT_EQ(keys, keysOf(b.lines));
    EXPECT_EQ("GUID=" + std::string(qxfbtest::kTestGuid), b.lines[1]);
    EXPECT_EQ("B=----", b.lines[2]);
    EXPECT_EQ("GUID=" + std::string(kParentGuid), b.lines[9]);
    EXPECT_EQ("333", valueOf(b.lines, "BSize"));
    EXPECT_EQ(blob, b.data);
    EXPECT_EQ(f1, pkg("f." + sha1Hex(f1)).plain);
    EXPECT_EQ(f2, pkg("f." + sha1Hex(f2)).plain);
    EXPECT_EQ(7u, files().size());  // b., 2 f., 2 h., 2 d.
    EXPECT_EQ(3u, entryCount());
    expectPoolMatchesFolder();
    // The handle keeps its own lines and is an ordinary handle again.
    EXPECT_EQ(headerBefore, std::string(reinterpret_cast<const char *>(h->hdrBuf),
                                        static_cast<size_t>(h->hdrEnd - h->hdrBuf)));
    EXPECT_EQ(0u, h->flags & QX_FB_HANDLE_FLAG_INTERNAL);
    EXPECT_EQ(nullptr, h->contents);

    // The child's handle goes first, since it belongs to the context freed next.
    destroy(ch);
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&child));
}

// A second handle with the same imported feedback must not overwrite the
// first one's BLOB package.
TEST_F(SendTest, SameImportedFeedbackIsSentOnce) {
    setSendFunc(&childSend);
    FbHandle *src = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(src, QX_FB_DATA_BLOB_END, "shared blob"));
    g_childData.clear();
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(src, 0));
    // Without the callback the next sends store their packages in the folder, where the two
    // handles can collide.
    setSendFunc(nullptr);
    FbHandle *a = newHandle();
    FbHandle *b = newHandle();
    const auto size = static_cast<uint32_t>(g_childData.size());
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbData(a, QX_FB_DATA_INTERNAL, g_childData.data(), size));
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbData(b, QX_FB_DATA_INTERNAL, g_childData.data(), size));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(a, 0));
    const std::string raw = qxfbtest::readFile(dir_.file(onlyBlobId()));
    // Imported BLOB data is not composed anew, so both handles lead to the same package name. For
    // a BLOB this is an error, unlike a duplicate file, which is dropped with a warning while the
    // send succeeds.
    EXPECT_EQ(QX_FB_ERR_PKG_EXISTS, qx_fb_sendFbData(b, 0));
    EXPECT_EQ(raw, qxfbtest::readFile(dir_.file(onlyBlobId())));
    // A refused internal send keeps its content.
    ASSERT_NE(nullptr, b->contents);
    // The kept content is still charged to the pool. It has to be released before the used size
    // can equal the bytes in the folder.
    destroy(b);
    expectPoolMatchesFolder();
}

// ---- Failures after writing began -----------------------------------------------------

struct InjectCase {
    const char *name;
    const char *prefix;  // a folder of this name blocks the companion
    int32_t result;
};
void PrintTo(const InjectCase &c, std::ostream *os) { *os << c.name; }

class SendFailure : public SendTest, public ::testing::WithParamInterface<InjectCase> {};

TEST_P(SendFailure, NothingIsLeftBehind) {
    const InjectCase &c = GetParam();
    qxfbtest::TempDir other;
    const std::string meta = "meta data";
    qxfbtest::writeFile(other.file("m"), meta);
    const std::string dump = pattern(1500, 7);
    const std::string keep = pattern(100, 8);
    const std::string blocked =
        std::string(c.prefix) + (c.prefix[0] == 'i' ? sha1Hex(dump) : sha1Hex(meta));
    ASSERT_EQ(0, mkdir(dir_.file(blocked).c_str(), 0700));

    FbHandle *h = readyHandle();
    const uint32_t poolBefore = poolUsed();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "crash"));
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbMemoryDump(h, 0, other.file("m").c_str(),
                                              static_cast<uint32_t>(other.file("m").size() + 1), 0,
                                              dump.data(), static_cast<uint32_t>(dump.size())));
    log_.clear();
    EXPECT_EQ(c.result, qx_fb_sendFbData(h, 0)) << log_.dump();
    // The refused rename is reported as the package rename it is.
    bool renameLogged = false;
    for (const qxfbtest::LogRecord &r : log_.records()) {
        if (r.text.find("[ERROR] Renaming package from") != 0) continue;
        EXPECT_EQ("qx_fb_renameFbPkg", r.function) << r.text;
        renameLogged = true;
    }
    EXPECT_TRUE(renameLogged) << log_.dump();
    EXPECT_EQ(std::vector<std::string>{blocked}, files()) << log_.dump();
    EXPECT_EQ(poolBefore, poolUsed());
    EXPECT_EQ(0u, entryCount());
    EXPECT_TRUE(incoming(ctx_).empty());
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_EQ(nullptr, h->dumps);

    // Once the obstacle is gone the handle works again.
    ASSERT_EQ(0, rmdir(dir_.file(blocked).c_str()));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, keep));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    EXPECT_EQ(2u, entryCount());
    expectPoolMatchesFolder();
}

INSTANTIATE_TEST_SUITE_P(
    Blocked, SendFailure,
    ::testing::Values(InjectCase{"FileHeader", "h.", QX_FB_ERR_FILE_RENAME},
                      InjectCase{"FileDupBlob", "d.", QX_FB_ERR_FILE_RENAME},
                      InjectCase{"DumpKeyFile", "i.", QX_FB_ERR_FILE_RENAME}),
    [](const ::testing::TestParamInfo<InjectCase> &tp) { return std::string(tp.param.name); });

TEST_F(SendTest, FailedPackageCreateIsReportedAsTheOpenForWriting) {
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(300)));
    {
        qxfbtest::SysFault fault;
        // The BLOB is held in memory: the first file made is its package.
        fault.failNth(qxfbtest::Sys::Open, 1, EMFILE, false, "t.");
        log_.clear();
        EXPECT_NE(QX_FB_OK, qx_fb_sendFbData(h, 0));
    }
    bool logged = false;
    for (const qxfbtest::LogRecord &r : log_.records()) {
        if (r.text.find("for reading and writing is failed!") == std::string::npos ||
            r.text.find("(-") != std::string::npos) {
            continue;  // the send's own message, with its code
        }
        EXPECT_EQ("qx_fb_openFbPkgForReadWrite", r.function) << r.text;
        logged = true;
    }
    EXPECT_TRUE(logged) << log_.dump();
}

TEST_F(SendTest, FailedBlobWriteLeavesNothing) {
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(3000)));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(50)));
    {
        // The content was added before the limit applies, so adding succeeds and the 3000-byte
        // BLOB fails while its package is written. The block ends the limit before the checks.
        FileSizeLimit limit(1000);
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_PKG_OPEN_RW, qx_fb_sendFbData(h, 0));
    }
    EXPECT_TRUE(log_.contains("[ERROR] Writing file of package (b.")) << log_.dump();
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
    // Zero, not just the packages' share: the bytes charged for the added content are returned as
    // well.
    EXPECT_EQ(0u, poolUsed());
    EXPECT_EQ(0u, entryCount());
    EXPECT_EQ(nullptr, h->contents);
}

// ---- Batch pool registration and Active_Batch ---------------------------------------

sigset_t serviceSignals() {
    sigset_t set;
    qx_fb_serviceSignalSet(&set);
    return set;
}

// Takes service signals until Perform_Feedback, the test's end marker, then
// whatever was pending behind it; counts the Active_Batch signals. Unlike the
// service it never marks an Active_Batch as taken, so after the first one
// the senders see it pending and send no more.
class StandInService {
public:
    StandInService() {
        sigset_t set = serviceSignals();
        // The signals must be blocked for sigtimedwait to collect them. Blocking before the thread
        // starts matters because a new thread inherits the mask, so no signal can reach it
        // unblocked. The old mask is kept for the destructor.
        pthread_sigmask(SIG_BLOCK, &set, &old_);
        thread_ = std::thread([this] {
            sigset_t s = serviceSignals();
            bool marker = false;
            while (true) {
                // Until the marker has been seen, the wait may last up to 60 seconds. Afterwards
                // the limit is zero, which picks up signals already pending and ends as soon as
                // there are none.
                struct timespec limit = {marker ? 0 : 60, 0};  // a bound against hanging
                const int sig = sigtimedwait(&s, nullptr, &limit);
                // On timeout sigtimedwait returns -1, which is the normal way out of the loop.
                if (sig <= 0) break;
                if (sig == qx_fb_sigActiveBatch()) ++activeBatch_;
                if (sig == qx_fb_sigPerformFeedback()) marker = true;
            }
        });
    }
    // Covers a test that returned early through ASSERT: destroying a std::thread that is still
    // joinable would end the program. The mask is restored after the thread is gone.
    ~StandInService() {
        if (thread_.joinable()) finish();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    pthread_t handle() { return thread_.native_handle(); }
    // Sends the marker and waits for the thread. The counter needs no lock because it is read
    // after the join. Once this has run, the thread is no longer joinable and the destructor skips
    // it.
    int finish() {
        pthread_kill(thread_.native_handle(), qx_fb_sigPerformFeedback());
        thread_.join();
        return activeBatch_;
    }

private:
    sigset_t old_;
    std::thread thread_;
    int activeBatch_ = 0;
};

struct CriterionCase {
    const char *name;
    uint32_t entryNum;
    int sends;
    // Expected number of Active_Batch signals, which differs from the number of sends that reach
    // the criterion.
    int signals;
};
void PrintTo(const CriterionCase &c, std::ostream *os) { *os << c.name; }

class ActiveBatch : public SendTest, public ::testing::WithParamInterface<CriterionCase> {};

// Separates the log message from the signal. With a criterion of 2 and three sends, the second and
// third log that it is reached, but a single signal arrives because the first one counts as
// pending from then on.
TEST_P(ActiveBatch, RaisedFromTheCriterionOn) {
    const CriterionCase &c = GetParam();
    setOption(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, c.entryNum);
    StandInService service;
    ctx_->serviceThread = service.handle();
    FbHandle *h = readyHandle();
    for (int i = 0; i < c.sends; ++i) {
        ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "n" + std::to_string(i)));
        log_.clear();
        ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0));
        // Every send here adds one BLOB package and so one entry, which makes i + 1 the number of
        // entries after send i.
        EXPECT_EQ(static_cast<uint32_t>(i + 1) >= c.entryNum,
                  log_.has("[INFO] Number of batch entries has reached the criterion!"));
    }
    EXPECT_EQ(c.signals, service.finish());
    EXPECT_EQ(static_cast<uint32_t>(c.sends), entryCount());
}

INSTANTIATE_TEST_SUITE_P(Criterion, ActiveBatch,
                         ::testing::Values(CriterionCase{"EverySend", 1, 3, 1},
                                           CriterionCase{"FromSecond", 2, 3, 1},
                                           CriterionCase{"NotReached", 5, 4, 0}),
                         [](const ::testing::TestParamInfo<CriterionCase> &tp) {
                             return std::string(tp.param.name);
                         });

TEST_F(SendTest, ConcurrentSendersOnOwnHandles) {
    constexpr int kThreads = 3;
    constexpr int kSends = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            FbHandle *h = nullptr;
            // In a worker thread a failed ASSERT leaves just this lambda. The other threads go on,
            // and the totals after the join show what is missing.
            ASSERT_EQ(QX_FB_OK, qx_fb_createHandle(ctx_, &h));
            setRequiredProps(h);
            for (int i = 0; i < kSends; ++i) {
                // The BLOB is added in two pieces, so unfinished content of several handles exists
                // side by side while others are sending.
                ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, pattern(100 + i, t)));
                ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "end"));
                const std::string file =
                    "thread " + std::to_string(t) + " send " + std::to_string(i);
                // Thread and round are appended so that all 45 contents differ. Equal ones would
                // be stored once and the number of "f." packages would fall short.
                ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(5000, t) + file));
                ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0));
            }
            ASSERT_EQ(QX_FB_OK, qx_fb_destroyHandle(&h));
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(static_cast<size_t>(kThreads * kSends), files("b.").size());
    EXPECT_EQ(static_cast<size_t>(kThreads * kSends), files("f.").size());
    // 3 threads with 15 sends give 45 BLOB and 45 file packages, so 90 entries. A lost update of
    // the shared counter would show here, and a lost list link in the next check.
    EXPECT_EQ(static_cast<uint32_t>(2 * kThreads * kSends), entryCount());
    EXPECT_EQ(static_cast<size_t>(2 * kThreads * kSends), incoming(ctx_).size());
    EXPECT_TRUE(files("t.").empty());
    expectPoolMatchesFolder();
}

// ---- Shared-context mode ------------------------------------------------------------

class SharedSend : public DataTest {
protected:
    SharedSend() : DataTest(QX_FB_INIT_TYPE_SHARED) {}
};

// Forked children add and send into the shared context; the service (not
// running here) learns of the packages through the list-dirty flag.
TEST_F(SharedSend, ChildrenSendIntoTheSharedFolder) {
    ASSERT_NE(0, ctx_->bSharedRecord);
    constexpr int kChildren = 3;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            FbHandle *h = nullptr;
            // A child leaves through _exit, so it runs none of the exit handlers and flushes none
            // of the buffered output inherited from the test process. The codes 10 to 13 tell
            // which step failed, as gtest failures in a child would not reach the parent.
            if (qx_fb_createHandle(ctx_, &h) != QX_FB_OK) _exit(10);
            for (uint32_t id = 0; id <= QX_FB_HANDLE_PROP_PPF; ++id) {
                if (qx_fb_setHandleProp(h, id, "v", 2) != QX_FB_OK) code = 11;
            }
            const std::string blob = "child " + std::to_string(c);
            // The seed differs per child, so no child takes the duplicate path and each gets its
            // own set of companions.
            const std::string file = pattern(3000, static_cast<unsigned>(c) + 1);
            if (qx_fb_addFbData(h, QX_FB_DATA_BLOB_END, blob.data(),
                                static_cast<uint32_t>(blob.size())) != 0 ||
                qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, file.data(),
                                static_cast<uint32_t>(file.size())) != 0) {
                code = 12;
            }
            if (code == 0 && qx_fb_sendFbData(h, 0) != QX_FB_OK) code = 13;
            (void)qx_fb_destroyHandle(&h);
            _exit(code);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_EQ(static_cast<size_t>(kChildren), files("b.").size());
    EXPECT_EQ(static_cast<size_t>(kChildren), files("f.").size());
    EXPECT_EQ(static_cast<size_t>(kChildren), files("h.").size());
    EXPECT_EQ(static_cast<size_t>(kChildren), files("d.").size());
    // Each child leaves one BLOB package and a file with two companions: 4 * 3 = 12 files and
    // nothing else, so no temporaries either.
    EXPECT_EQ(static_cast<size_t>(4 * kChildren), files().size());
    EXPECT_EQ(1, ctx_->bListDirty);
    EXPECT_EQ(static_cast<uint32_t>(2 * kChildren), entryCount());
    // Entries are counted in the shared context, but the list stays empty: in this mode the
    // packages are known by the folder and the flag above.
    EXPECT_TRUE(incoming(ctx_).empty());
    EXPECT_EQ(0, ctx_->nPostedSignal);
    {
        HandlePoolLock lock(ctx_);
        // The children destroyed their handles before leaving, so the count in the shared context
        // is back at zero.
        EXPECT_EQ(0u, ctx_->nHandleCount);
    }
    EXPECT_EQ(folderPayload(), poolUsed());
}

// A host taking the feedback over in shared-context mode gets all of it,
// and nothing of it stays behind for the service.
TEST_F(SharedSend, TakenOverFeedbackLeavesNothing) {
    g_cb = CallbackLog{};
    g_cb.answer = 1;
    setSendFunc(&recordingSend);
    FbHandle *h = newHandle();
    setRequiredProps(h);
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "blob"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(2000)));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
    EXPECT_EQ(0u, poolUsed());
    EXPECT_EQ(0u, entryCount());
    // Both packages travelled: BLOB and file, then the checksum.
    size_t off = 0;
    int packages = 0;
    // Walks from package to package until just the 20 bytes of the checksum are left. Each step
    // skips the 64-byte tag block and the payload size found in it, so a payload of 2000 bytes
    // moves the offset by 2064.
    while (off + 20 < g_cb.data.size()) {
        uint8_t block[64];
        std::memcpy(block, g_cb.data.data() + off, 64);
        FbPkgTag tag;
        ASSERT_EQ(0, _unpackFbPkgTag(block, &tag));
        off += 64 + tag.size;
        ++packages;
    }
    EXPECT_EQ(2, packages);
    // The flag is set even though nothing stayed in the folder.
    EXPECT_EQ(1, ctx_->bListDirty);
}


// ---- Durability ---------------------------------------------------------------------

// Package files under their final names whose tag does not describe them:
// a tag block that fails its check, a size that is not the payload's, the
// zero tag of a file under construction.
std::vector<std::string> tornPackages(const std::string &dir) {
    std::vector<std::string> torn;
    for (const auto &name : qxfbtest::listFolder(dir)) {
        // Temporaries are allowed to be incomplete, and names of another length are not packages,
        // so both are passed over.
        if (name.size() != QXFB_PKG_ID_MAX_LEN || name.compare(0, 2, "t.") == 0) continue;
        const std::string raw = qxfbtest::readFile(dir + "/" + name);
        // A key file has no tag to check. Its fixed length is the one sign that it is whole.
        if (name.compare(0, 2, "i.") == 0) {
            if (raw.size() != QXFB_DEDUP_KEY_LEN) torn.push_back(name);
            continue;
        }
        FbPkgTag tag{};
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        const bool whole = raw.size() >= sizeof block;
        if (whole) std::memcpy(block, raw.data(), sizeof block);
        const FbPkgTag zero{};
        // The order matters: the sizes are subtracted just when a full tag block is present,
        // otherwise the unsigned result would wrap. The zero tag needs its own test, because a
        // file of nothing but the tag block would have a matching size of 0. A header package also
        // has a zero digest but passes, since its kind is not 0.
        if (!whole || _unpackFbPkgTag(block, &tag) != 0 ||
            tag.size != raw.size() - QXFB_PKG_TAG_BLOCK_SIZE ||
            (tag.size == 0 && tag.kind == 0 && std::memcmp(tag.digest, zero.digest, 20) == 0)) {
            torn.push_back(name);
        }
    }
    return torn;
}

// A process killed while it writes a feedback (here by the file size limit,
// in the middle of the BLOB package) leaves no package under its final name
// that is not whole: only temporaries, which the next start removes.
TEST_F(SendTest, KilledWhileWritingLeavesOnlyTemporaries) {
    const std::string data = pattern(300000, 3);
    // The work runs in a separate process because it is meant to be killed. Return values 1 to 3
    // mark ways in which it was not.
    qxfbtest::Child child([&] {
        FbHandle *h = newHandle();
        setRequiredProps(h);
        if (add(h, QX_FB_DATA_BLOB_END, data) != QX_FB_OK) return 1;
        if (add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(1000, 4)) != QX_FB_OK) return 2;
        // The temporary BLOB fits, its package (with the header block) not.
        struct rlimit core = {0, 0};
        // No core file should be written when the signal ends the process.
        setrlimit(RLIMIT_CORE, &core);
        // With the default action, exceeding the file size limit kills the process in the middle
        // of a write. A handler or an ignored signal would turn it into an ordinary write error,
        // which another test covers.
        std::signal(SIGXFSZ, SIG_DFL);
        // With a 64-byte tag block the limit is 64 + 300000 + 8 = 300072 bytes. The BLOB's
        // temporary stays within it, while the header lines make the package longer. It is set
        // after the data has been added.
        struct rlimit size = {QXFB_PKG_TAG_BLOCK_SIZE + data.size() + 8, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &size);
        (void)qx_fb_sendFbData(h, 0);
        return 3;  // not killed
    });
    ASSERT_TRUE(child.forked());
    child.release();
    // The function in the child never returns -2, so this value can not be one of its own results.
    ASSERT_EQ(-2, child.wait());
    EXPECT_TRUE(tornPackages(dir_.path()).empty())
        << ::testing::PrintToString(tornPackages(dir_.path()));
    EXPECT_TRUE(files("b.").empty()) << ::testing::PrintToString(files());
    // Makes sure that the kill left something behind. Otherwise the clean-up below would have
    // nothing to prove.
    EXPECT_FALSE(files("t.").empty());

    // Does what a start does with leftovers: the temporaries are deleted, none is put on the
    // deferred list, and no bytes stay charged to the pool.
    _rebuildDeferList(ctx_);
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
    EXPECT_EQ(nullptr, ctx_->deferredList.head);
    EXPECT_EQ(0u, poolUsed());
}

// A file keeps its inode number when it is renamed, so a sync done under the temporary name can be
// matched with the final one. A failed stat gives 0.
ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A 0 result means the feedback survives a power cut: the data of every
// package was synced before it got its name, and the folder after the last
// name was given.
TEST_F(SendTest, AcknowledgedFeedbackIsOnStableStorage) {
    qxfbtest::TempDir other;
    qxfbtest::writeFile(other.file("exe"), "executable of the dump");
    const std::string dump = pattern(3000, 5);
    // Watching starts after the test has written its own file, so the records concern the engine's
    // work.
    qxfbtest::SyncWatch watch;
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(5000, 1)));
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbMemoryDump(h, 0, other.file("exe").c_str(),
                                              static_cast<uint32_t>(other.file("exe").size() + 1),
                                              0, dump.data(), static_cast<uint32_t>(dump.size())));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    const std::vector<qxfbtest::SyncRecord> syncs = watch.syncs();
    ASSERT_FALSE(syncs.empty());
    // The folder must come last: syncing a file secures its data, but a name given after the last
    // folder sync could still be lost.
    EXPECT_TRUE(syncs.back().dir);
    EXPECT_EQ(inodeOf(dir_.path()), syncs.back().ino);
    const auto names = files();
    EXPECT_EQ(8u, names.size()) << ::testing::PrintToString(names);  // b., f., m., 2 h., 2 d., i.
    for (const auto &name : names) {
        const ino_t ino = inodeOf(dir_.file(name));
        const bool synced = std::any_of(syncs.begin(), syncs.end(), [&](const qxfbtest::SyncRecord &r) {
            return !r.dir && r.ino == ino;
        });
        EXPECT_TRUE(synced) << name;
    }
}

// A folder that can not be synced fails the send as a failed write would:
// nothing of the feedback stays, the handle can send again afterwards.
TEST_F(SendTest, FailedFolderSyncFailsTheSendAndLeavesNothing) {
    FbHandle *h = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(900, 1)));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(700, 2)));
    {
        // Syncing the folder fails with EIO inside this block. The watch ends with it, so the
        // later send on the same handle meets no error.
        qxfbtest::SyncWatch watch(EIO);
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_PKG_OPEN_RW, qx_fb_sendFbData(h, 0));
        EXPECT_TRUE(log_.has("[ERROR] Syncing working folder (" + dir_.path() +
                             ") is failed! (-704) ErrorCode(5 " + std::strerror(EIO) + ")"))
            << log_.dump();
    }
    // All packages already had their final names when the folder sync failed, so they have to be
    // removed again and not merely left unregistered.
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
    EXPECT_EQ(0u, poolUsed());
    EXPECT_EQ(0u, entryCount());
    EXPECT_TRUE(incoming(ctx_).empty());

    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, pattern(900, 1)));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
    EXPECT_EQ(1u, entryCount());
    expectPoolMatchesFolder();
}


// ---- Senders racing for one name -------------------------------------------------------

// Runs `a` and `b` on two threads released at the same moment.
void race(const std::function<void()> &a, const std::function<void()> &b) {
    // A start gate for two threads: each lowers the counter and spins until it is 0, so neither
    // begins its work before the other is running. Spinning keeps the gap between the two starts
    // small.
    std::atomic<int> waiting{2};
    auto go = [&](const std::function<void()> &fn) {
        // The function is captured by reference. That holds because both threads are joined before
        // race returns, while its arguments still exist.
        return std::thread([&waiting, &fn] {
            --waiting;
            while (waiting.load() > 0) {
            }
            fn();
        });
    };
    std::thread ta = go(a);
    std::thread tb = go(b);
    ta.join();
    tb.join();
}

struct RaceMode {
    const char *name;
    uint32_t initType;
    bool fat;  // the file system of vfat or exFAT: no no-replace rename, no hard links
};
void PrintTo(const RaceMode &m, std::ostream *os) { *os << m.name; }

int noReplaceRenameMissing(const char *, const char *) {
    errno = EINVAL;
    return -1;
}
int hardLinkMissing(const char *, const char *) {
    errno = EPERM;
    return -1;
}

// Puts the system calls of a FAT file system in use while it lives.
class FatCalls {
public:
    explicit FatCalls(bool use) : table_(qxuf_defaultSys()) {
        table_.renameNoReplace = noReplaceRenameMissing;
        table_.link = hardLinkMissing;
        if (use) qxuf_setSys(&table_);
    }
    ~FatCalls() { qxuf_setSys(nullptr); }
    FatCalls(const FatCalls &) = delete;
    FatCalls &operator=(const FatCalls &) = delete;

private:
    QxufSysCalls table_;
};

class RacingSend : public SendTest, public ::testing::WithParamInterface<RaceMode> {
protected:
    RacingSend() : SendTest(GetParam().initType), fat_(GetParam().fat) {}
    FatCalls fat_;
};

// Two handles sending the same file content at the same moment, in either
// mode, also where the file system can neither rename without replacing
// nor link (FAT): one feedback registers it, the other takes the duplicate path and
// gives its bytes back. No companion is written twice or mixed: every "d."
// is a byte copy of one "b." package, and the used size stays the folder's
// bytes.
TEST_P(RacingSend, SameContentRacingSendersRegisterItOnce) {
    constexpr int kRounds = 40;
    setOption(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1000);  // no service runs here
    FbHandle *hs[2] = {readyHandle(), readyHandle()};
    for (int round = 0; round < kRounds; ++round) {
        // A new seed each round gives a content not seen before, so the two handles compete for a
        // fresh name every time and not for one taken rounds ago.
        const std::string content = pattern(20000, static_cast<uint32_t>(round + 100));
        for (FbHandle *h : hs) {
            ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "racer " + std::to_string(round)));
            ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, content));
        }
        // Started at 1, which is not QX_FB_OK, so a send that never stored its result would fail
        // the checks.
        int32_t rc[2] = {1, 1};
        race([&] { rc[0] = qx_fb_sendFbData(hs[0], 0); },
             [&] { rc[1] = qx_fb_sendFbData(hs[1], 0); });
        ASSERT_EQ(QX_FB_OK, rc[0]) << log_.dump();
        ASSERT_EQ(QX_FB_OK, rc[1]) << log_.dump();
    }
    // Both BLOB packages of a round are kept, 80 in all, while the file and its two companions
    // exist once per round, 40 of each. Two BLOBs and one file per round make 3 * 40 = 120
    // entries.
    EXPECT_EQ(2u * kRounds, files("b.").size());
    EXPECT_EQ(static_cast<size_t>(kRounds), files("f.").size());
    EXPECT_EQ(static_cast<size_t>(kRounds), files("h.").size());
    const auto dups = files("d.");
    EXPECT_EQ(static_cast<size_t>(kRounds), dups.size());
    std::set<std::string> blobs;
    // The BLOB packages are compared as whole files. A companion mixed from both senders would
    // equal none of them.
    for (const auto &b : files("b.")) blobs.insert(qxfbtest::readFile(dir_.file(b)));
    for (const auto &d : dups) EXPECT_EQ(1u, blobs.count(qxfbtest::readFile(dir_.file(d)))) << d;
    EXPECT_EQ(3u * kRounds, entryCount());
    expectPoolMatchesFolder();
}

INSTANTIATE_TEST_SUITE_P(Modes, RacingSend,
                         ::testing::Values(RaceMode{"Private", QX_FB_INIT_TYPE_PRIVATE, false},
                                           RaceMode{"Shared", QX_FB_INIT_TYPE_SHARED, false},
                                           RaceMode{"PrivateFat", QX_FB_INIT_TYPE_PRIVATE, true},
                                           RaceMode{"SharedFat", QX_FB_INIT_TYPE_SHARED, true}),
                         [](const ::testing::TestParamInfo<RaceMode> &tp) {
                             return std::string(tp.param.name);
                         });

// The same imported feedback sent on two handles at once is registered
// once: the other send gets -706 and keeps its content, as a later send of
// it does.
TEST_F(SendTest, SameInternalDataOnTwoHandlesIsRegisteredOnce) {
    constexpr int kRounds = 30;
    setOption(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1000);  // no service runs here
    qxfbtest::TempDir childDir;
    QX_FB_CTX *child = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(childDir.path().c_str(), &child));
    setRequiredOptions(child);
    setSendFunc(&childSend, child);
    FbHandle *ch = newHandle(child);
    setRequiredProps(ch);
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(QX_FB_OK, add(ch, QX_FB_DATA_BLOB_END, "imported " + std::to_string(round)));
        ASSERT_EQ(QX_FB_OK, add(ch, QX_FB_DATA_FILE_BY_CNT_END, pattern(5000, round)));
        g_childData.clear();
        ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(ch, 0)) << log_.dump();
        // Both handles import from this local copy, so the exact same bytes go to each of them.
        const std::string data = g_childData;
        FbHandle *hs[2] = {newHandle(), newHandle()};
        for (FbHandle *h : hs) {
            ASSERT_EQ(QX_FB_OK, qx_fb_addFbData(h, QX_FB_DATA_INTERNAL, data.data(),
                                                static_cast<uint32_t>(data.size())));
        }
        int32_t rc[2] = {1, 1};
        race([&] { rc[0] = qx_fb_sendFbData(hs[0], 0); },
             [&] { rc[1] = qx_fb_sendFbData(hs[1], 0); });
        // Which handle wins is open, so the results are sorted before the comparison. The error is
        // negative (-706) and therefore comes before 0.
        std::vector<int32_t> results = {rc[0], rc[1]};
        std::sort(results.begin(), results.end());
        ASSERT_EQ((std::vector<int32_t>{QX_FB_ERR_PKG_EXISTS, QX_FB_OK}), results) << log_.dump();
        FbHandle *loser = rc[0] == QX_FB_OK ? hs[1] : hs[0];
        EXPECT_NE(nullptr, loser->contents);  // kept, as for a later send
        // Releases the bytes still charged for the refused content. Without this the final
        // comparison of pool and folder would be off by the losers' data.
        destroy(loser);
    }
    EXPECT_EQ(static_cast<size_t>(kRounds), files("b.").size());
    EXPECT_EQ(static_cast<size_t>(kRounds), files("f.").size());
    expectPoolMatchesFolder();
    destroy(ch);
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&child));
}

// A file and a memory dump of the same content share the one "h."/"d."
// pair of that content. The file came first and keeps it; the dump is
// queued as a package of its own with its key file but without companions
// (an entry of kind 2: uploaded alone), and nothing of the first feedback
// is overwritten. A later dump of the same bytes is a duplicate of the
// queued one and leaves its key file as it was, also once the file's
// companions are gone.
TEST_F(SendTest, FileAndDumpOfTheSameContentAreTwoPackages) {
    const std::string content = pattern(6000, 77);
    const std::string t = sha1Hex(content);
    FbHandle *a = readyHandle();
    ASSERT_EQ(QX_FB_OK, add(a, QX_FB_DATA_BLOB_END, "the file's feedback"));
    ASSERT_EQ(QX_FB_OK, add(a, QX_FB_DATA_FILE_BY_CNT_END, content));
    ASSERT_EQ(QX_FB_OK, qx_fb_sendFbData(a, 0)) << log_.dump();
    const std::string header = qxfbtest::readFile(dir_.file("h." + t));
    const std::string dup = qxfbtest::readFile(dir_.file("d." + t));
    ASSERT_FALSE(dup.empty());

    qxfbtest::TempDir other;
    const auto sendDump = [&](const std::string &module) {
        qxfbtest::writeFile(other.file("exe"), module);
        FbHandle *b = readyHandle();
        EXPECT_EQ(QX_FB_OK, add(b, QX_FB_DATA_BLOB_END, "the dump's feedback"));
        EXPECT_EQ(QX_FB_OK,
                  qx_fb_addFbMemoryDump(b, 0, other.file("exe").c_str(),
                                        static_cast<uint32_t>(other.file("exe").size() + 1), 0,
                                        content.data(), static_cast<uint32_t>(content.size())));
        log_.clear();
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(b, 0)) << log_.dump();
    };
    const uint32_t entriesBefore = entryCount();
    sendDump("the dump's executable");
    EXPECT_TRUE(log_.has("[WARN] Package ID (h." + t + ") exists already! (-706)", QX_FB_LOG_WARN));
    ASSERT_TRUE(qxfbtest::fileExists(dir_.file("m." + t)));
    const std::string key = sha1Hex("the dump's executable");
    EXPECT_EQ(key, qxfbtest::readFile(dir_.file("i." + t)));
    EXPECT_EQ(header, qxfbtest::readFile(dir_.file("h." + t)));
    EXPECT_EQ(dup, qxfbtest::readFile(dir_.file("d." + t)));
    EXPECT_TRUE(files("t.").empty());
    const auto entries = incoming(ctx_);
    ASSERT_EQ(5u, entries.size());  // b. f. of the file; b. f. m. of the dump
    EXPECT_EQ("m." + t, std::string(entries[4].pkgId));
    EXPECT_EQ(QXFB_PKG_KIND_FILE, entries[4].pkgType);
    EXPECT_EQ(key, std::string(entries[4].dedupKey));
    EXPECT_EQ(entriesBefore + 3, entryCount());
    expectPoolMatchesFolder();

    // Another dump of the same bytes, of another executable: while the
    // file holds the companions, and after they went with it.
    uint64_t removed = 0;  // payload bytes taken away behind the pool's back
    for (const bool companions : {true, false}) {
        SCOPED_TRACE(companions ? "companions held by the file" : "companions gone");
        if (!companions) {
            const uint64_t payload = folderPayload();
            for (const char *prefix : {"f.", "h.", "d."}) {
                ASSERT_EQ(0, unlink(dir_.file(prefix + t).c_str()));
            }
            removed = payload - folderPayload();
        }
        const auto before = files();
        sendDump("another executable");
        // Its b., and the executable's f., h. and d. the first time.
        EXPECT_EQ(before.size() + (companions ? 4 : 1), files().size());
        EXPECT_EQ(1u, files("m.").size());
        EXPECT_EQ(key, qxfbtest::readFile(dir_.file("i." + t)));
        EXPECT_EQ(companions, qxfbtest::fileExists(dir_.file("h." + t)));
        EXPECT_EQ(companions, qxfbtest::fileExists(dir_.file("d." + t)));
        EXPECT_TRUE(files("t.").empty());
        EXPECT_EQ(folderPayload() + removed, poolUsed());
    }
}

}  // namespace
