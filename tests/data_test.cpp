// Adding content to handles: streaming into temporary packages, the size
// and batch pool limits, files by path and descriptor, memory dumps, and
// the import of internal data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "process_helpers.h"
#include "data_fixture.h"
#include "qxfb_store.h"

using qxfbtest::DataTest;
using qxfbtest::hexOf;
using qxfbtest::Package;
using qxfbtest::pattern;
using qxfbtest::sha1Hex;
using qxfbtest::FileSizeLimit;

namespace {

// The stored form of `plain`: whole blocks encrypted, the tail in clear.
std::string storedForm(std::string plain) {
    // The parameter is the function's own copy, so encrypting it in place leaves the caller's
    // plaintext intact for a second comparison.
    qx_fb_encryptInfo(&plain[0], static_cast<uint32_t>(plain.size()));
    return plain;
}

// The 16 GUID bytes behind a "t." package ID.
std::string guidBytes(const std::string &pkgId) {
    // A "t." ID has 38 characters: the prefix of 2, then 36 of hex digits and dashes. Dropping the
    // 4 dashes leaves 32 digits, which pair up into 16 bytes.
    std::string hex;
    for (char c : pkgId.substr(2)) {
        if (c != '-') hex += c;
    }
    std::string bytes;
    // Digits are taken in pairs, and the bound i + 1 keeps the last pair inside the string.
    // std::stoi throws on a pair that does not start with a number, so a malformed ID fails the
    // test.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

class ContentTest : public DataTest {
protected:
    // The one temporary package of the folder.
    Package onlyTemp() {
        const auto temps = files("t.");
        EXPECT_EQ(1u, temps.size());
        return temps.empty() ? Package{} : pkg(temps[0]);
    }
    // The closed content `c` as its package will hold it: its temporary, or,
    // for a content held in memory, its stored bytes with the tag the send
    // will give them.
    Package contentPkg(const FbContent *c) {
        if (c->mem == nullptr) return pkg(c->pkgId);
        Package p;
        p.stored.assign(reinterpret_cast<const char *>(c->mem), c->size);
        p.plain = p.stored;
        qx_fb_decryptInfo(&p.plain[0], static_cast<uint32_t>(p.plain.size()));
        p.tag.kind = static_cast<uint32_t>(c->type);
        p.tag.size = c->size;
        std::memcpy(p.tag.digest, c->digest, sizeof p.tag.digest);
        p.ok = true;
        return p;
    }
    std::string writeTempFile(const std::string &name, const std::string &content) {
        const std::string path = other_.file(name);
        qxfbtest::writeFile(path, content);
        return path;
    }
    qxfbtest::TempDir other_;  // files to add live outside the working folder
};

// ---- Streaming ---------------------------------------------------------------

struct StreamCase {
    const char *name;
    bool blob;
    // Sizes of the successive adds. A size of 0 is a real step: an empty piece in the middle of an
    // open content must be accepted and change nothing.
    std::vector<size_t> pieces;
};
// googletest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class Streaming : public ContentTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streaming, StoredFormDoesNotDependOnPieces) {
    const StreamCase &c = GetParam();
    FbHandle *h = newHandle();
    std::string all;
    unsigned seed = 1;
    for (size_t n : c.pieces) {
        const std::string piece = pattern(n, seed++);
        all += piece;
        ASSERT_EQ(QX_FB_OK, add(h, c.blob ? QX_FB_DATA_BLOB : QX_FB_DATA_FILE_BY_CNT, piece))
            << log_.dump();
        ASSERT_NE(nullptr, h->contents);
        EXPECT_LT(h->contents->pendingLen, 8u);
        EXPECT_EQ(all.size(), h->contents->written + h->contents->pendingLen);
    }
    EXPECT_EQ(all.size(), poolUsed());
    ASSERT_EQ(QX_FB_OK, add(h, c.blob ? QX_FB_DATA_BLOB_END : QX_FB_DATA_FILE_BY_CNT_END, ""));
    ASSERT_NE(nullptr, h->contents);
    EXPECT_EQ(-1, h->contents->fd);
    EXPECT_EQ(nullptr, h->contents->next);

    // A BLOB up to the memory limit stays in the handle; anything else is
    // in its temporary.
    const bool inMemory = c.blob && all.size() <= QXFB_STORE_MEM_CONTENT_MAX;
    EXPECT_EQ(inMemory, h->contents->mem != nullptr);
    EXPECT_EQ(inMemory ? 0u : 1u, files("t.").size());
    const std::string id = h->contents->pkgId;
    const Package p = contentPkg(h->contents);
    ASSERT_TRUE(p.ok);
    if (!inMemory) {
        EXPECT_EQ("t.", id.substr(0, 2));
        EXPECT_EQ(38u, id.size());
    }
    EXPECT_EQ(all.size(), p.tag.size);
    EXPECT_EQ(c.blob ? 0u : 1u, p.tag.kind);
    EXPECT_EQ(0u, p.tag.attempts);
    EXPECT_EQ(storedForm(all), p.stored);
    EXPECT_EQ(all, p.plain);
    if (!inMemory) {
        const std::string expectedDigest = c.blob ? sha1Hex(guidBytes(id)) : sha1Hex(all);
        EXPECT_EQ(expectedDigest, hexOf(p.tag.digest));
        EXPECT_EQ(expectedDigest, hexOf(h->contents->digest));
    }
    EXPECT_EQ(all.size(), poolUsed());
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, Streaming,
    ::testing::Values(StreamCase{"BlobFiveThen8187", true, {5, 8187}},
                      StreamCase{"BlobThreeTimesThree", true, {3, 3, 3}},
                      StreamCase{"BlobOneBigPiece", true, {3 * 4096 + 5}},
                      StreamCase{"BlobOddPieces", true, {1, 4095, 4097, 7, 0, 8, 13}},
                      StreamCase{"BlobPastMemoryLimit", true, {5, 32760, 3, 4100}},
                      StreamCase{"BlobJustAtMemoryLimit", true, {32767, 1}},
                      StreamCase{"FileFiveThen8187", false, {5, 8187}},
                      StreamCase{"FileThreeTimesThree", false, {3, 3, 3}},
                      StreamCase{"FileOddPieces", false, {7, 1, 4103, 4089, 2}}),
    [](const ::testing::TestParamInfo<StreamCase> &tp) { return std::string(tp.param.name); });

TEST_F(ContentTest, NineBytesLeaveOneClearByte) {
    FbHandle *h = newHandle();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, "abc"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, ""));
    const Package p = contentPkg(h->contents);
    ASSERT_EQ(9u, p.stored.size());
    EXPECT_NE("abcabcab", p.stored.substr(0, 8));
    EXPECT_EQ('c', p.stored[8]);
    EXPECT_EQ("abcabcabc", p.plain);
}

TEST_F(ContentTest, ClosedBlobTakesNoMoreData) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, ""));  // an empty BLOB
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_BLOB_CLOSED, add(h, QX_FB_DATA_BLOB, "more"));
    EXPECT_TRUE(log_.has("[ERROR] BLOB content has already closed! (-508)", QX_FB_LOG_ERROR));
    EXPECT_TRUE(log_.has("[ERROR] Adding feedback data of type (0) is failed! (-508)"));
    EXPECT_EQ(QX_FB_ERR_BLOB_CLOSED, add(h, QX_FB_DATA_BLOB_END, "more"));
    const Package p = contentPkg(h->contents);
    EXPECT_EQ(0u, p.tag.size);
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, FilePiecesStartNewFileAfterClose) {
    FbHandle *h = newHandle();
    // An END call that carries data appends it and closes the file in one step, so the next file
    // piece has to start a new file.
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, "one"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, "blob"));
    // "tw" opens a second file and "o" completes it, so the digest below must be that of "two".
    // The BLOB added in between stays open and does not disturb it.
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT, "tw"));
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, "o"));
    // Empty data with no open file is ignored.
    log_.clear();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, ""));
    EXPECT_TRUE(log_.has("[WARN] Adding empty feedback data is neglected! (0)", QX_FB_LOG_WARN));
    // The BLOB is put first, the files follow in the order added.
    ASSERT_NE(nullptr, h->contents);
    EXPECT_EQ(QX_FB_CONTENT_BLOB, h->contents->type);
    ASSERT_NE(nullptr, h->contents->next);
    EXPECT_EQ(sha1Hex("one"), hexOf(h->contents->next->digest));
    ASSERT_NE(nullptr, h->contents->next->next);
    EXPECT_EQ(sha1Hex("two"), hexOf(h->contents->next->next->digest));
    EXPECT_EQ(nullptr, h->contents->next->next->next);
    // The lookup must return the very entries of the list, not copies, so the pointers themselves
    // are compared.
    FbContent *blob = nullptr;
    FbContent *first = nullptr;
    ASSERT_EQ(QX_FB_OK, _locateBlobAndFile(h, &blob, &first));
    EXPECT_EQ(h->contents, blob);
    EXPECT_EQ(h->contents->next, first);
    // "one" and "two" are charged 3 bytes each, and the 4 bytes of the BLOB count although it is
    // still open.
    EXPECT_EQ(3u + 4u + 3u, poolUsed());
}

// ---- Limits ----------------------------------------------------------------------

TEST_F(ContentTest, FilePiecesPastSizeLimitDiscardTheFile) {
    // The limit applies to the running total of a file, not to one piece. Each piece of 3,000,000
    // bytes is acceptable alone, but the second would bring the file to 6,000,000.
    FbHandle *h = newHandle();
    const std::string piece(3000000, 'x');
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT, piece));
    EXPECT_EQ(3000000u, poolUsed());
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_FILE_TOO_LARGE, add(h, QX_FB_DATA_FILE_BY_CNT, piece));
    EXPECT_TRUE(log_.has("[ERROR] Size of feedback file is too large! (-519)", QX_FB_LOG_ERROR));
    // The file is dropped as a whole, so the first piece, already charged and stored, must
    // disappear from the list, the folder and the pool too.
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, FileBeyondWhatAPackageHoldsIsRefusedUpFront) {
    // Even a server limit near 4 GiB admits no file whose package would
    // pass 2 GiB: such a package could never be measured and sent.
    __atomic_store_n(&ctx_->nSizeLimit, 0xFFFFFFFFu, __ATOMIC_RELAXED);
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_BATCH_POOL_SIZE, "\0\0\0\0", 4));
    const std::string path = writeTempFile("huge.bin", "");
    // The size is chosen to miss by one byte: INT32_MAX - 63 of payload plus the 64-byte tag block
    // is INT32_MAX + 1. truncate only sets the length, so the test needs no 2 GiB of disk space.
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(INT32_MAX) - 63));  // sparse
    FbHandle *h = newHandle();
    EXPECT_EQ(QX_FB_ERR_FILE_TOO_LARGE,
              qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                              static_cast<uint32_t>(path.size() + 1)));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, PathSizeMustBeLengthPlusOne) {
    FbHandle *h = newHandle();
    const std::string path = writeTempFile("a.bin", "data");
    // The buffer really holds both extra zero bytes, so the size of length + 2 passed below stays
    // within it and is wrong only by the rule for paths.
    const std::string padded = path + std::string(2, '\0');
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_PATH, padded.c_str(),
                                                   static_cast<uint32_t>(path.size() + 2)));
    EXPECT_TRUE(log_.has("[ERROR] Input data size is incorrect! (-513)", QX_FB_LOG_ERROR));
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                                                   static_cast<uint32_t>(path.size())));
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_PATH, nullptr, 0));
    const int32_t fd = 3;
    // A descriptor is passed by address as a 4-byte integer, so a size of 3 must be refused.
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd, 3));
    EXPECT_EQ(nullptr, h->contents);
    // The same handle accepts the file once the size is right, so the refusals above left no state
    // behind in it.
    EXPECT_EQ(QX_FB_OK, addPath(h, path));
    ASSERT_NE(nullptr, h->contents);
    EXPECT_EQ(sha1Hex("data"), hexOf(h->contents->digest));
    EXPECT_EQ(-1, h->contents->fd);
}

TEST_F(ContentTest, UnopenablePathFallsBackToRawReader) {
    FbHandle *h = newHandle();
    const std::string path = other_.file("missing");
    log_.clear();
    // The path fails twice: the normal open first, which only warns, then the fallback, whose
    // failed start decides the returned code. Both must be in the log.
    EXPECT_EQ(QX_FB_ERR_RCM_INIT, addPath(h, path));
    bool warned = false;
    // The records are searched by hand because the function name of the record is checked along
    // with its text and level.
    for (const auto &r : log_.records()) {
        if (r.text == "[WARN] Opening feedback file (" + path +
                          ") by normal method is failed so that RCM is applied!") {
            warned = r.level == QX_FB_LOG_WARN && r.function == "_addFbFileByPath";
        }
    }
    EXPECT_TRUE(warned) << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] Initializing RCM module is failed! (-520)", QX_FB_LOG_ERROR));
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(files().empty());
}

// Nothing to read adds nothing, with the "neglected" warning: an empty
// file, and a descriptor that stands at (or past) the end of its file.
TEST_F(ContentTest, EmptyFileAddsNothing) {
    FbHandle *h = newHandle();
    const std::string path = writeTempFile("full", pattern(300));
    // The file through a descriptor standing at `offset`.
    auto byFdAt = [&](off_t offset) {
        // The descriptor is opened anew for each call, so the offset left by one case can't affect
        // the next. It is closed here because adding by descriptor leaves ownership with the
        // caller.
        const int fd = open(path.c_str(), O_RDONLY);
        const int32_t fd32 = fd;
        // lseek may move past the end of a file, so offset 5000 in a file of 300 bytes succeeds
        // and leaves nothing to read.
        EXPECT_EQ(offset, lseek(fd, offset, SEEK_SET));
        const int32_t rc = qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd32, sizeof fd32);
        close(fd);
        return rc;
    };
    // The calls are wrapped in functions so that each runs after the log is cleared in the loop.
    // All cases share one handle, so each has to leave it empty for the next.
    const struct {
        const char *name;
        std::function<int32_t()> add;
    } cases[] = {
        {"empty file by path", [&] { return addPath(h, writeTempFile("empty", "")); }},
        {"descriptor at the end", [&] { return byFdAt(300); }},
        {"descriptor past the end", [&] { return byFdAt(5000); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        EXPECT_EQ(QX_FB_OK, c.add());
        EXPECT_TRUE(log_.has("[WARN] Adding empty feedback data is neglected! (0)", QX_FB_LOG_WARN))
            << log_.dump();
        EXPECT_EQ(nullptr, h->contents);
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(0u, poolUsed());
    }
}

// A descriptor in the middle of a file adds the rest of it. The batch pool
// is charged with the bytes stored, not the whole file size: the package
// gives back only what it holds, so a larger charge would never return.
TEST_F(ContentTest, DescriptorFromMiddleStoresAndChargesTheRest) {
    FbHandle *h = newHandle();
    const std::string content = pattern(10000);
    const std::string path = writeTempFile("mid.bin", content);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Skipping 4000 of 10000 bytes leaves 6000, which is 750 whole blocks, so the stored form here
    // has no clear tail.
    ASSERT_EQ(4000, lseek(fd, 4000, SEEK_SET));
    const int32_t fd32 = fd;
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd32, sizeof fd32))
        << log_.dump();
    // fcntl returns -1 for a closed descriptor, so any other result shows that the add did not
    // close it.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still the caller's
    close(fd);
    const Package p = onlyTemp();
    EXPECT_EQ(content.substr(4000), p.plain);
    EXPECT_EQ(storedForm(content.substr(4000)), p.stored);
    EXPECT_EQ(sha1Hex(content.substr(4000)), hexOf(p.tag.digest));
    EXPECT_EQ(6000u, poolUsed());
    destroy(h);
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, UnusableDescriptorIsRefused) {
    FbHandle *h = newHandle();
    // -1 is not a valid descriptor at all, while 999 is a plausible number that the test has not
    // opened. Both fail when the content size is measured, before a package is created.
    const int32_t fds[] = {-1, 999};
    for (int32_t fd : fds) {
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_PKG_SIZE, qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_FD, &fd, sizeof fd));
        EXPECT_TRUE(log_.has("[ERROR] Getting file content size is failed! (-702)")) << log_.dump();
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(ContentTest, BatchPoolFullDiscardsTheOpenBlob) {
    // An option value of 1 allows 1024 bytes. The first 1000 fit, but 100 more would make 1100.
    setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 1);
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, std::string(1000, 'b')));
    EXPECT_EQ(1000u, poolUsed());
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, add(h, QX_FB_DATA_BLOB, std::string(100, 'c')));
    EXPECT_TRUE(
        log_.has("[ERROR] Batch pool of feedback service is full! (-302)", QX_FB_LOG_ERROR));
    // The refused piece takes the open BLOB with it, including the 1000 bytes accepted before.
    // Their charge must be returned, or the pool would stay nearly full with no content to show
    // for it.
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, BatchPoolFullCreatesNothing) {
    setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 1);
    // The pool belongs to the context, so bytes held by one handle reduce what another can add.
    FbHandle *filler = newHandle();
    ASSERT_EQ(QX_FB_OK, add(filler, QX_FB_DATA_FILE_BY_CNT_END, std::string(1000, 'f')));
    FbHandle *h = newHandle();
    // With no content open yet, the refusal must come before anything is created: the handle stays
    // empty, and the single file counted below is the filler's.
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, add(h, QX_FB_DATA_BLOB, std::string(100, 'c')));
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, add(h, QX_FB_DATA_FILE_BY_CNT, std::string(100, 'c')));
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_EQ(1u, files().size());
    EXPECT_EQ(1000u, poolUsed());
    // Exactly at the limit is still allowed.
    EXPECT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, std::string(24, 'c')));
    // 1000 + 24 is exactly 1024, so the comparison with the limit must be inclusive.
    EXPECT_EQ(1024u, poolUsed());
}

TEST_F(ContentTest, BatchPoolFullDiscardsTheOpenFile) {
    setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 1);
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT, std::string(1000, 'f')));
    // 1000 + 25 = 1025 is one byte over. A refused END call discards the file instead of closing
    // it with what it had.
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, add(h, QX_FB_DATA_FILE_BY_CNT_END, std::string(25, 'f')));
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

// ---- Memory dumps ----------------------------------------------------------------

TEST_F(ContentTest, MemoryDumpRules) {
    const std::string filePart = pattern(5000, 3);
    const std::string path = writeTempFile("core.meta", filePart);
    const std::string dump = pattern(777, 4);

    FbHandle *h = newHandle();
    // A closed BLOB does not count as data that blocks a dump, whereas a file does, as the last
    // handle of this test shows.
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "blob first"));
    ASSERT_EQ(QX_FB_OK,
              qx_fb_addFbMemoryDump(h, 0, path.c_str(), static_cast<uint32_t>(path.size() + 1), 0,
                                    dump.data(), static_cast<uint32_t>(dump.size())))
        << log_.dump();
    ASSERT_NE(nullptr, h->dumps);
    EXPECT_EQ(nullptr, h->dumps->next);
    EXPECT_EQ(-1, h->dumps->fd);
    EXPECT_EQ(sha1Hex(dump), hexOf(h->dumps->digest));
    // The dump entry carries two hashes: its digest is of the dump bytes, while its dedup key is
    // the hex SHA-1 of the file part. Swapping them would go unnoticed if both parts had the same
    // content, hence the different patterns.
    EXPECT_EQ(sha1Hex(filePart), std::string(h->dumps->dedupKey));
    // One dump call charges both its parts: 10 bytes of BLOB text, 5000 of the file and 777 of the
    // dump.
    EXPECT_EQ(10u + 5000u + 777u, poolUsed());

    log_.clear();
    EXPECT_EQ(QX_FB_ERR_DUMP_HANDLE,
              qx_fb_addFbMemoryDump(h, 0, path.c_str(), static_cast<uint32_t>(path.size() + 1), 0,
                                    "d", 1));
    EXPECT_TRUE(log_.has("[ERROR] Memory dump content has already closed!", QX_FB_LOG_ERROR));
    log_.clear();
    // After a dump the handle takes no further content by pieces, by path or as internal data,
    // even though its own file part went into the contents list.
    EXPECT_EQ(QX_FB_ERR_DUMP_HANDLE, add(h, QX_FB_DATA_FILE_BY_CNT, "x"));
    EXPECT_TRUE(log_.has("[ERROR] Handle used for memory dump cannot add other data! (-532)"));
    EXPECT_EQ(QX_FB_ERR_DUMP_HANDLE, addPath(h, path));
    EXPECT_EQ(QX_FB_ERR_DUMP_HANDLE, add(h, QX_FB_DATA_INTERNAL, "x"));
    // The BLOB is closed: BLOB data reaches it and is refused for that.
    EXPECT_EQ(QX_FB_ERR_BLOB_CLOSED, add(h, QX_FB_DATA_BLOB, "x"));

    // The reverse order works too: a BLOB can still be opened after the dump was added.
    FbHandle *dumpFirst = newHandle();
    ASSERT_EQ(QX_FB_OK, qx_fb_addFbMemoryDump(dumpFirst, 0, path.c_str(),
                                              static_cast<uint32_t>(path.size() + 1), 0, "d", 1));
    EXPECT_EQ(QX_FB_OK, add(dumpFirst, QX_FB_DATA_BLOB, "still welcome"));

    FbHandle *withFile = newHandle();
    ASSERT_EQ(QX_FB_OK, add(withFile, QX_FB_DATA_FILE_BY_CNT_END, "file"));
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_HANDLE_HAS_DATA,
              qx_fb_addFbMemoryDump(withFile, 0, path.c_str(),
                                    static_cast<uint32_t>(path.size() + 1), 0, "d", 1));
    EXPECT_TRUE(
        log_.has("[ERROR] Handle already has data; Cannot add dump anymore.", QX_FB_LOG_ERROR));
    EXPECT_EQ(nullptr, withFile->dumps);
}

TEST_F(ContentTest, MemoryDumpTypesAndEmptyFilePart) {
    const std::string path = writeTempFile("core.meta", "meta");
    FbHandle *h = newHandle();
    // The file type is checked before anything is stored, so the handle remains empty and can be
    // used for the next call.
    EXPECT_EQ(QX_FB_ERR_DUMP_FILE_TYPE,
              qx_fb_addFbMemoryDump(h, 1, path.c_str(), static_cast<uint32_t>(path.size() + 1), 0,
                                    "d", 1));
    EXPECT_EQ(nullptr, h->contents);
    // The file part stays when the dump part is refused.
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_DUMP_DATA_TYPE,
              qx_fb_addFbMemoryDump(h, 0, path.c_str(), static_cast<uint32_t>(path.size() + 1), 1,
                                    "d", 1));
    EXPECT_TRUE(log_.has("[ERROR] Memory dump feedback dump data type is unknown! (-531)"));
    ASSERT_NE(nullptr, h->contents);
    EXPECT_EQ(nullptr, h->dumps);

    // A dump whose file part is empty would have no dedup key.
    FbHandle *empty = newHandle();
    const std::string emptyPath = writeTempFile("empty.meta", "");
    log_.clear();
    // Adding an empty file by path normally succeeds with a warning. As the file part of a dump
    // the same outcome becomes an error, and the dump part is not stored.
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE,
              qx_fb_addFbMemoryDump(empty, 0, emptyPath.c_str(),
                                    static_cast<uint32_t>(emptyPath.size() + 1), 0, "d", 1));
    EXPECT_TRUE(log_.has("[ERROR] Add file data for memory dump feedback failed! (-513)"));
    EXPECT_EQ(nullptr, empty->contents);
    EXPECT_EQ(nullptr, empty->dumps);
}

// ---- Failed writes ---------------------------------------------------------------

TEST_F(ContentTest, FailedWriteDiscardsTheBlob) {
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB, "start"));
    {
        FileSizeLimit limit(QXFB_PKG_TAG_BLOCK_SIZE + 4096);
        log_.clear();
        // Past the memory limit: the BLOB moves into a temporary, which
        // can not hold it.
        EXPECT_EQ(QX_FB_ERR_CONTENT_CREATE,
                  add(h, QX_FB_DATA_BLOB, pattern(QXFB_STORE_MEM_CONTENT_MAX + 4096)));
    }
    EXPECT_TRUE(log_.contains("[ERROR] Writing file of package (t.")) << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] Adding feedback data of type (0) is failed! (-507)"));
    EXPECT_EQ(nullptr, h->contents);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(ContentTest, FailedWriteDiscardsTheFile) {
    const std::string path = writeTempFile("big.bin", pattern(20000));
    FbHandle *h = newHandle();
    ASSERT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "kept"));
    {
        FileSizeLimit limit(8192);
        EXPECT_EQ(QX_FB_ERR_CONTENT_CREATE, addPath(h, path));
        // A tail that can not be written on close.
        FbHandle *tail = newHandle();
        ASSERT_EQ(QX_FB_OK, add(tail, QX_FB_DATA_FILE_BY_CNT, pattern(8192 - 64, 2)));
        EXPECT_EQ(QX_FB_ERR_CONTENT_CREATE, add(tail, QX_FB_DATA_FILE_BY_CNT_END, "xyz"));
        EXPECT_EQ(nullptr, tail->contents);
    }
    ASSERT_NE(nullptr, h->contents);
    EXPECT_EQ(nullptr, h->contents->next);
    EXPECT_TRUE(files().empty());  // the BLOB is held in memory
    EXPECT_EQ(4u, poolUsed());
}

// ---- Internal data import ----------------------------------------------------------

std::string g_internal;
// The engine takes a plain function pointer, which can't carry captured state, so the data goes to
// a global string. The explicit size matters because the buffer is binary and may contain zero
// bytes.
int captureAndTake(uint32_t, const uint8_t *data, uint32_t size) {
    g_internal.assign(reinterpret_cast<const char *>(data), size);
    return 1;  // taken over: the engine drops its packages
}

// A 64-byte tag block as a package file starts with.
std::string tagBlock(uint32_t kind, uint32_t size, const std::string &digestOf) {
    // The digest is made from a separate text and need not match the payload a caller appends, so
    // tags for deliberately wrong bodies can be built as well.
    FbPkgTag tag{};
    tag.kind = kind;
    tag.size = size;
    sha1(digestOf.data(), static_cast<uint32_t>(digestOf.size()), tag.digest);
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    EXPECT_EQ(0, _packFbPkgTag(&tag, block));
    return std::string(reinterpret_cast<const char *>(block), sizeof block);
}

// Internal data ends with the 20-byte SHA-1 of everything before it. A correct checksum lets a bad
// body get past that check, so the tests reach the later ones.
std::string withChecksum(const std::string &body) {
    uint8_t digest[20];
    sha1(body.data(), static_cast<uint32_t>(body.size()), digest);
    return body + std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

class InternalImport : public ContentTest {
protected:
    // Internal data of a BLOB and two files, composed by a send of this
    // context whose callback takes the feedback over.
    std::string composeSample() {
        // The callback must be set before the send, since the composed buffer is available only
        // through it. It is removed again at the end, so later sends of the test do not overwrite
        // the captured data.
        setSendFunc(&captureAndTake);
        FbHandle *h = newHandle();
        setRequiredProps(h);
        // The payloads are 25, 3001 and 17 bytes. With three 64-byte tags and the 20-byte checksum
        // the sample is 3043 + 192 + 20 = 3255 bytes long.
        EXPECT_EQ(QX_FB_OK, add(h, QX_FB_DATA_BLOB_END, "blob payload of the child"));
        EXPECT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(3001, 1)));
        EXPECT_EQ(QX_FB_OK, add(h, QX_FB_DATA_FILE_BY_CNT_END, pattern(17, 2)));
        g_internal.clear();
        EXPECT_EQ(QX_FB_OK, qx_fb_sendFbData(h, 0)) << log_.dump();
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(0u, poolUsed());
        setSendFunc(nullptr);
        return g_internal;
    }
    int32_t import(FbHandle *h, const std::string &data) {
        return qx_fb_addFbData(h, QX_FB_DATA_INTERNAL, data.data(),
                               static_cast<uint32_t>(data.size()));
    }
    // Nothing left behind by a refused import.
    void expectUntouched(FbHandle *h) {
        // The folder and the pool are shared by the whole context, so this check holds only while
        // no other handle has content.
        EXPECT_EQ(nullptr, h->contents);
        EXPECT_EQ(0u, h->flags & QX_FB_HANDLE_FLAG_INTERNAL);
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(0u, poolUsed());
    }
};

TEST_F(InternalImport, ImportRecreatesTheContents) {
    const std::string data = composeSample();
    ASSERT_FALSE(data.empty());
    FbHandle *h = newHandle();
    // A second handle imports the same buffer to show that each import creates its own packages
    // under new IDs instead of sharing them.
    FbHandle *twin = newHandle();
    ASSERT_EQ(QX_FB_OK, import(h, data)) << log_.dump();
    ASSERT_EQ(QX_FB_OK, import(twin, data));
    EXPECT_NE(0u, h->flags & QX_FB_HANDLE_FLAG_INTERNAL);

    // Walk the buffer: BLOB, file, file, checksum.
    std::vector<FbPkgTag> tags;
    size_t off = 0;
    // The loop ends when just the checksum is left. Starting at 0 the offset moves to 89, 3154 and
    // 3235, which is 3255 - 20.
    while (off + 20 < data.size()) {
        uint8_t block[64];
        std::memcpy(block, data.data() + off, 64);
        FbPkgTag tag;
        // ASSERT leaves the test here, because a tag that did not unpack would give a meaningless
        // size to advance by.
        ASSERT_EQ(0, _unpackFbPkgTag(block, &tag));
        tags.push_back(tag);
        off += 64 + tag.size;
    }
    ASSERT_EQ(data.size() - 20, off);
    ASSERT_EQ(3u, tags.size());
    EXPECT_EQ(0u, tags[0].kind);
    EXPECT_EQ(3001u, tags[1].size);
    EXPECT_EQ(17u, tags[2].size);
    EXPECT_EQ(sha1Hex(pattern(3001, 1)), hexOf(tags[1].digest));

    const FbContent *c = h->contents;
    const FbContent *t = twin->contents;
    // The list must follow the order of the buffer. Kind and digest are carried over from the
    // imported tag, both in the list entry and in the new package file, while the ID differs
    // between the handles.
    for (const auto &tag : tags) {
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(static_cast<int32_t>(tag.kind), c->type);
        EXPECT_EQ(hexOf(tag.digest), hexOf(c->digest));
        EXPECT_STRNE(c->pkgId, t->pkgId);
        const Package p = pkg(c->pkgId);
        EXPECT_EQ(tag.size, p.tag.size);
        EXPECT_EQ(hexOf(tag.digest), hexOf(p.tag.digest));
        c = c->next;
        t = t->next;
    }
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(6u, files("t.").size());
    // Tags and checksum are not charged: each import costs 3255 - 20 - 192 = 3043 bytes, and two
    // cost 6086.
    EXPECT_EQ(2 * (data.size() - 20 - 3 * 64), poolUsed());

    log_.clear();
    // Once internal data is in, the handle is closed to other kinds of data and to a second
    // import, and the two cases have separate codes.
    EXPECT_EQ(QX_FB_ERR_INTERNAL_ONLY, add(h, QX_FB_DATA_BLOB, "x"));
    EXPECT_TRUE(log_.has("[ERROR] The handle is for internal data only at this time! (-517)"));
    EXPECT_EQ(QX_FB_ERR_HANDLE_NOT_EMPTY, import(h, data));
    EXPECT_TRUE(log_.has("[ERROR] Internal data can not be added to a non-empty handle! (-518)"));
    destroy(h);
    destroy(twin);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(0u, poolUsed());
}

TEST_F(InternalImport, EveryChangedByteIsRefused) {
    const std::string data = composeSample();
    FbHandle *h = newHandle();
    // Steps of 37 bytes sample 88 positions across tags and payloads, which keeps the number of
    // checksum runs small.
    for (size_t i = 0; i < data.size(); i += 37) {
        std::string bad = data;
        bad[i] = static_cast<char>(bad[i] ^ 0x40);
        log_.clear();
        // The handle is reused, so each refusal must leave it empty; otherwise the next import
        // would fail with the non-empty code instead. The offset is printed to identify the byte.
        ASSERT_EQ(QX_FB_ERR_INTERNAL_INVALID, import(h, bad)) << i;
        EXPECT_TRUE(log_.has("[ERROR] Checksum for internal data is incorrect! (-527)"));
    }
    expectUntouched(h);
}

TEST_F(InternalImport, SizeBoundaries) {
    FbHandle *h = newHandle();
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_DATA_SIZE, qx_fb_addFbData(h, QX_FB_DATA_INTERNAL, nullptr, 0));
    EXPECT_TRUE(log_.has("[WARN] Imported internal data is empty! (-513)", QX_FB_LOG_WARN));
    log_.clear();
    // 20 bytes would be a checksum with no content, and they are refused for their size before any
    // checksum is compared.
    EXPECT_EQ(QX_FB_ERR_INTERNAL_INVALID, import(h, std::string(20, 'a')));
    EXPECT_TRUE(log_.has("[ERROR] Size of internal data is incorrect! (-527)", QX_FB_LOG_ERROR));
    log_.clear();
    // One more byte is enough for the size check, and the checksum is correct, but 1 byte can't
    // hold a 64-byte tag, so unpacking is what fails.
    EXPECT_EQ(QX_FB_ERR_PKG_TAG, import(h, withChecksum("z")));
    EXPECT_TRUE(log_.has("[ERROR] Unpacking package tag is failed! (-708)", QX_FB_LOG_ERROR));
    expectUntouched(h);
}

// The body is given without its checksum, which the test appends, so the expected code must come
// from a check of the content itself.
struct BadImport {
    const char *name;
    std::string body;  // before the checksum
    int32_t code;
    const char *message;
};
void PrintTo(const BadImport &c, std::ostream *os) { *os << c.name; }

class InternalRefusal : public InternalImport, public ::testing::WithParamInterface<BadImport> {};

TEST_P(InternalRefusal, LeavesNothingBehind) {
    const BadImport &c = GetParam();
    FbHandle *h = newHandle();
    log_.clear();
    EXPECT_EQ(c.code, import(h, withChecksum(c.body)));
    EXPECT_TRUE(log_.has(c.message, QX_FB_LOG_ERROR)) << log_.dump();
    expectUntouched(h);
}

std::string corruptedTag() {
    std::string t = tagBlock(1, 3, "f");
    // Flipping one bit inside the packed block makes the tag fail to unpack, although the 3
    // payload bytes that follow it match its size.
    t[10] = static_cast<char>(t[10] ^ 1);
    return t;
}

// The first three cases fail on the first package: a file where the BLOB must be, a size of 9 with
// 4 bytes left, and a size of 0. The others start with a valid BLOB and fail on what follows, so
// they also show that a package already accepted is undone. TrailingBytes has 30 bytes, too few
// for a tag; in the last two the tag is sound but its kind is not allowed after the BLOB.
INSTANTIATE_TEST_SUITE_P(
    Cases, InternalRefusal,
    ::testing::Values(
        BadImport{"FileFirst", tagBlock(1, 4, "f") + "file", QX_FB_ERR_INTERNAL_INVALID,
                  "[ERROR] No BLOB exists in internal data! (-527)"},
        BadImport{"SizePastEnd", tagBlock(0, 9, "b") + "blob", QX_FB_ERR_INTERNAL_INVALID,
                  "[ERROR] Content of internal data is invalid! (-527)"},
        BadImport{"EmptyPackage", tagBlock(0, 0, "b"), QX_FB_ERR_IMPORT,
                  "[ERROR] Importing package content is failed! (-524)"},
        BadImport{"SecondTagCorrupt", tagBlock(0, 4, "b") + "blob" + corruptedTag() + "fil",
                  QX_FB_ERR_PKG_TAG, "[ERROR] Unpacking package tag is failed! (-708)"},
        BadImport{"TrailingBytes", tagBlock(0, 4, "b") + "blob" + std::string(30, 'x'),
                  QX_FB_ERR_PKG_TAG, "[ERROR] Unpacking package tag is failed! (-708)"},
        BadImport{"SecondBlob", tagBlock(0, 4, "b") + "blob" + tagBlock(0, 4, "c") + "blob",
                  QX_FB_ERR_INTERNAL_INVALID,
                  "[ERROR] Content of internal data is invalid! (-527)"},
        BadImport{"DupHeaderKind", tagBlock(0, 4, "b") + "blob" + tagBlock(3, 4, "c") + "head",
                  QX_FB_ERR_INTERNAL_INVALID,
                  "[ERROR] Content of internal data is invalid! (-527)"}),
    [](const ::testing::TestParamInfo<BadImport> &tp) { return std::string(tp.param.name); });

TEST_F(InternalImport, BatchPoolLimitApplies) {
    const std::string data = composeSample();
    // The limit is lowered only after composing, because the sample needs 3043 bytes of the pool
    // itself. The import then can't fit into 1024 bytes, and nothing of it may remain, not even
    // the BLOB, which would fit alone.
    setOption(QX_FB_CTX_OPT_BATCH_POOL_SIZE, 1);
    FbHandle *h = newHandle();
    EXPECT_EQ(QX_FB_ERR_BATCH_POOL_FULL, import(h, data));
    expectUntouched(h);
}

TEST_F(InternalImport, FailedWriteLeavesNoTemporaryPackage) {
    const std::string data = composeSample();
    FbHandle *h = newHandle();
    {
        // The BLOB package needs 64 + 25 = 89 bytes and fits under the limit, but the first file
        // needs 64 + 3001 = 3065. The failure therefore comes partway through the import, and the
        // finished BLOB package has to be removed too.
        FileSizeLimit limit(1024);
        log_.clear();
        EXPECT_EQ(QX_FB_ERR_IMPORT, import(h, data));
    }
    EXPECT_TRUE(log_.has("[ERROR] Importing package content is failed! (-524)")) << log_.dump();
    expectUntouched(h);
}

}  // namespace
