// Package files: tag blocks, IDs, dedup key files and the file operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "log_capture.h"
#include "qxfb_crypt.h"
#include "qxfb_ctx.h"
#include "qxfb_pkg.h"
#include "sys_fault.h"
#include "temp_dir.h"
#include "util/qxuf_sys.h"

using qxfbtest::fileExists;
using qxfbtest::readFile;
using qxfbtest::writeFile;
using qxfbtest::FileSizeLimit;

namespace {

// Forty hex digits, the length of a SHA-1 digest written as text; with a two-character prefix they
// make the 42-character IDs below. The IDs share these digits on purpose: a key file's name is the
// package's ID with its first letter replaced by i, so kKeyFileId belongs to kDumpId and to
// kFileId alike.
const std::string kHex = "0123456789abcdef0123456789abcdef01234567";
const std::string kFileId = "f." + kHex;
const std::string kDumpId = "m." + kHex;
const std::string kKeyFileId = "i." + kHex;
const std::string kTempId = "t.0f8fad5b-d9cb-469f-a165-70867728950e";
// Also 40 characters but different from kHex, so a key mixed up with the digits of an ID would
// fail the comparison.
const std::string kKey = "fedcba9876543210fedcba9876543210fedcba98";

// A tag for a payload of `size` bytes (the opens refuse a tag whose size is
// not the file's payload size).
FbPkgTag sampleTag(uint32_t size = 7) {
    FbPkgTag tag;
    // Clears padding and the reserved field too; the opens refuse a tag whose reserved field is
    // not zero.
    std::memset(&tag, 0, sizeof tag);
    tag.attempts = 7;
    tag.kind = QXFB_PKG_DATA_FILE;
    tag.size = size;
    // Digest bytes run from 0xA0 to 0xB3, all different, so a shifted or swapped byte shows up in
    // a comparison.
    for (int i = 0; i < 20; ++i) tag.digest[i] = static_cast<uint8_t>(0xA0 + i);
    return tag;
}

// Compares field by field instead of the whole struct, because padding bytes between the fields
// may differ in two equal tags.
bool sameTag(const FbPkgTag &a, const FbPkgTag &b) {
    return a.reserved == b.reserved && a.attempts == b.attempts && a.kind == b.kind &&
           a.size == b.size && std::memcmp(a.digest, b.digest, sizeof a.digest) == 0;
}

// Returns the 20 raw digest bytes, not hex text, so the result can be compared directly with bytes
// taken from a tag block.
std::string sha1Of(const uint8_t *data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EXPECT_EQ(1, EVP_Digest(data, len, md, &mdLen, EVP_sha1(), nullptr));
    return std::string(reinterpret_cast<char *>(md), mdLen);
}

// A working folder, a context that names it and a log capture.
class PackageFiles : public ::testing::Test {
protected:
    // The body may use dir_ and ctx_ because members are initialised before it runs. Tests that
    // need another folder call setWorkDir again; path() keeps pointing into dir_ whatever the
    // context says.
    PackageFiles() : ctx_(new QX_FB_CTX()) { setWorkDir(dir_.path()); }

    void setWorkDir(const std::string &path) {
        std::snprintf(ctx_->szWorkDir, sizeof ctx_->szWorkDir, "%s", path.c_str());
    }
    std::string path(const std::string &id) const { return dir_.file(id); }

    // A package written the way writers do it: create, payload, tag, close.
    void makePackage(const std::string &id, const std::string &payload, FbPkgTag tag) {
        // Receives the zero tag of the new file and is not used again; the real tag reaches the
        // file only through the close below.
        FbPkgTag created;
        int fd = qx_fb_openFbPkgForReadWrite(ctx_.get(), id.c_str(), 1, &created);
        ASSERT_GE(fd, 0) << log_.dump();
        // The open leaves the position just behind the 64-byte tag block, so a plain write puts
        // the payload in its place.
        ASSERT_EQ(static_cast<ssize_t>(payload.size()), write(fd, payload.data(), payload.size()));
        // The close rewrites the tag block at the start of the file. It may clear the reserved
        // field of the record it is given, which is why tag is taken by value here. A failed
        // ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(0, qx_fb_closeFbPkg(fd, &tag)) << log_.dump();
    }

    // Declaration order counts: members are destroyed in reverse, so the log capture outlives the
    // folder and the context.
    qxfbtest::LogCapture log_;
    qxfbtest::TempDir dir_;
    std::unique_ptr<QX_FB_CTX> ctx_;  // value-initialised: all zero
};

// ---------------------------------------------------------------------------
// Opening, closing, the tag block

TEST_F(PackageFiles, CreatedPackageRoundTripsTagAndPayload) {
    // The size must be the length of "hello", or the opens further down would refuse the package
    // and delete it.
    const FbPkgTag tag = sampleTag(5);
    makePackage(kFileId, "hello", tag);
    EXPECT_TRUE(log_.contains("has been successfully closed!"));
    // 64 bytes of tag block plus 5 bytes of payload.
    EXPECT_EQ(69u, readFile(path(kFileId)).size());

    FbPkgTag readTag;
    int fd = qx_fb_openFbPkgForReadOnly(ctx_.get(), kFileId.c_str(), &readTag);
    ASSERT_GE(fd, 0) << log_.dump();
    EXPECT_TRUE(sameTag(tag, readTag));
    // Reading the tag must leave the descriptor at the first payload byte, since callers go
    // straight on to read the payload.
    EXPECT_EQ(64, lseek(fd, 0, SEEK_CUR));
    // Without close-on-exec, a child program started while a package is open would inherit the
    // descriptor.
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Eight zeroed bytes for a five-byte payload: the read stops at the end of the file and the
    // rest terminates the string for the comparison below.
    char payload[8] = {};
    EXPECT_EQ(5, read(fd, payload, sizeof payload));
    EXPECT_STREQ("hello", payload);
    close(fd);
    EXPECT_TRUE(log_.has("[DEBUG] File of package (" + kFileId +
                             ") has been successfully opened for reading!",
                         QX_FB_LOG_DEBUG));

    // Read-write without create: same tag, positioned after it; a changed
    // attempt count reaches the file on close.
    fd = qx_fb_openFbPkgForReadWrite(ctx_.get(), kFileId.c_str(), 0, &readTag);
    ASSERT_GE(fd, 0) << log_.dump();
    EXPECT_TRUE(sameTag(tag, readTag));
    EXPECT_EQ(64, lseek(fd, 0, SEEK_CUR));
    EXPECT_TRUE(log_.has("[DEBUG] File of package (" + kFileId +
                         ") has been successfully opened for writing!"));
    readTag.attempts = 255;
    // 255 + 1 wraps to 0, and the check after the close expects exactly that 0 in the file, with
    // no carry into the neighbouring bytes.
    ++readTag.attempts;  // an 8-bit counter
    ASSERT_EQ(0, qx_fb_closeFbPkg(fd, &readTag));
    // The number still identifies the message although the descriptor itself is closed by now.
    EXPECT_TRUE(log_.has("[DEBUG] Package file (" + std::to_string(fd) +
                         ") has been successfully closed!"));
    ASSERT_EQ(0, qx_fb_dupFbPkgDataTag(ctx_.get(), kFileId.c_str(), &readTag));
    EXPECT_EQ(0, readTag.attempts);
    EXPECT_EQ(tag.size, readTag.size);
    // Rewriting the tag must leave everything from byte 64 onwards alone.
    EXPECT_EQ("hello", readFile(path(kFileId)).substr(64));
}

TEST_F(PackageFiles, TagBlockOnDiskIsEncryptedTagWithDigest) {
    // Four different bytes make the byte order of the size visible. The size does not fit the
    // empty payload, so this test reads the raw file and calls the unpacking directly; the opens
    // would refuse such a package.
    const FbPkgTag tag = sampleTag(0x11223344u);
    makePackage(kFileId, "", tag);
    const std::string raw = readFile(path(kFileId));
    ASSERT_EQ(64u, raw.size());
    std::vector<uint8_t> block(raw.begin(), raw.end());
    // Decrypts in place, so raw keeps the stored bytes for the comparison that follows.
    qx_fb_decryptInfo(block.data(), 64);
    EXPECT_NE(raw, std::string(block.begin(), block.end()));  // stored encrypted

    const std::vector<uint8_t> expectTag = {
        0, 0, 0, 0,                // reserved
        7, 0, 0, 0,                // attempts, three zero bytes
        1, 0, 0, 0,                // kind, little-endian
        0x44, 0x33, 0x22, 0x11,    // size, little-endian
    };
    EXPECT_EQ(expectTag, std::vector<uint8_t>(block.begin(), block.begin() + 16));
    EXPECT_EQ(0, std::memcmp(block.data() + 16, tag.digest, 20));
    // The check digest covers the first 36 bytes in plain form, 16 bytes of fields plus the
    // 20-byte digest, and is stored right behind them in bytes 36 to 55.
    EXPECT_EQ(sha1Of(block.data(), 36),
              std::string(reinterpret_cast<char *>(block.data()) + 36, 20));
    // Bytes 56 to 63 only fill the block up to 64 and are written as zero; the check digest does
    // not cover them.
    EXPECT_EQ(std::vector<uint8_t>(8, 0), std::vector<uint8_t>(block.begin() + 56, block.end()));

    // The building blocks agree with the file.
    uint8_t packed[64];
    ASSERT_EQ(0, _packFbPkgTag(&tag, packed));
    // Packing the same tag twice gives the same 64 bytes, so the encryption adds nothing random
    // and the blocks can be compared as they are.
    EXPECT_EQ(raw, std::string(reinterpret_cast<char *>(packed), 64));
    FbPkgTag unpacked;
    // Unpacking succeeds although the size fits no payload here: it sees only the block, and
    // comparing the size with the file is left to the opens.
    ASSERT_EQ(0, _unpackFbPkgTag(packed, &unpacked));
    EXPECT_TRUE(sameTag(tag, unpacked));
    EXPECT_EQ(-1, _packFbPkgTag(nullptr, packed));
    EXPECT_EQ(-1, _packFbPkgTag(&tag, nullptr));
    EXPECT_EQ(-1, _unpackFbPkgTag(nullptr, &unpacked));
    EXPECT_EQ(-1, _unpackFbPkgTag(packed, nullptr));
}

// Each way of opening an existing package checks its tag and deletes the
// package when the tag is unusable. `open` closes what it opened and tells
// whether it succeeded.
struct Opener {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table below capture nothing.
    bool (*open)(const QX_FB_CTX *, const char *, FbPkgTag *);
    // A printf format with one %s for the package ID, filled in by expectRefused.
    const char *failure;  // the extra message of the operation, or null
};
// GoogleTest calls this to print the parameter in failure messages; without it the struct would be
// dumped as raw bytes.
void PrintTo(const Opener &o, std::ostream *os) { *os << o.name; }

// Turns a descriptor into success or failure and closes it, so that looping tests do not collect
// open descriptors.
bool closeIfOpen(int fd) {
    if (fd < 0) return false;
    close(fd);
    return true;
}

const Opener kOpeners[] = {
    {"ReadOnly",
     [](const QX_FB_CTX *c, const char *id, FbPkgTag *t) {
         return closeIfOpen(qx_fb_openFbPkgForReadOnly(c, id, t));
     },
     nullptr},
    {"ReadWrite",
     [](const QX_FB_CTX *c, const char *id, FbPkgTag *t) {
         // The 0 means do not create: with 1 the open would truncate the package to a zero tag
         // instead of checking the one it has.
         return closeIfOpen(qx_fb_openFbPkgForReadWrite(c, id, 0, t));
     },
     nullptr},
    {"DupDataTag",
     [](const QX_FB_CTX *c, const char *id, FbPkgTag *t) {
         // This operation returns a status, with 0 for success, and hands out no descriptor, so
         // there is nothing to close here.
         return qx_fb_dupFbPkgDataTag(c, id, t) == 0;
     },
     "[ERROR] Opening file of package (%s) for reading is failed!"},
};

// Runs each TEST_P below once for every entry of kOpeners, with a fresh folder, context and log
// each time, so the three ways of opening are held to the same rules.
class UnusableTag : public PackageFiles, public ::testing::WithParamInterface<Opener> {
protected:
    // Opens the package with the operation under test: -1, file gone, the
    // message logged. The caller's tag is not filled in.
    void expectRefused(const std::string &id, const std::string &message) {
        // Drops the messages of the setup and of earlier loop rounds, so the checks below can be
        // met only by this call.
        log_.clear();
        FbPkgTag tag = sampleTag();
        // 99 differs from the 7 that sampleTag stores in packages, so it survives only if the
        // refused open writes nothing to the caller's record.
        tag.attempts = 99;
        EXPECT_FALSE(GetParam().open(ctx_.get(), id.c_str(), &tag));
        EXPECT_FALSE(fileExists(path(id)));
        EXPECT_TRUE(log_.has(message, QX_FB_LOG_ERROR)) << log_.dump();
        EXPECT_TRUE(log_.has("[DEBUG] File of package ID (" + id +
                             ") has been successfully deleted!"));
        EXPECT_EQ(99, tag.attempts);
        // DupDataTag adds a message of its own after the common one; the other two openers have
        // null here and nothing more to check.
        if (GetParam().failure != nullptr) {
            char text[256];
            std::snprintf(text, sizeof text, GetParam().failure, id.c_str());
            EXPECT_TRUE(log_.has(text, QX_FB_LOG_ERROR)) << log_.dump();
        }
    }
};

TEST_P(UnusableTag, ShortFileIsDeleted) {
    writeFile(path(kFileId), "0123456789");
    expectRefused(kFileId, "[ERROR] Retrieving tag of package (" + kFileId + ") is failed!");
    // 63 bytes are still too short.
    writeFile(path(kFileId), std::string(63, 'x'));
    expectRefused(kFileId, "[ERROR] Retrieving tag of package (" + kFileId + ") is failed!");
}

// Only a tag read whole proves a package bad: an open, read or stat that
// fails for any other reason leaves the package as it is, and the caller
// hears why. The dedup key file obeys the same rule.
TEST_P(UnusableTag, FailureToReadIsNoProof) {
    using qxfbtest::Sys;
    // Covers the open, the tag read, the status query and the seek, since each of them can fail
    // for reasons that say nothing about the package itself.
    const struct {
        Sys kind;
        int err;
    } faults[] = {{Sys::Open, EMFILE}, {Sys::Open, ENFILE}, {Sys::Open, EACCES},
                  {Sys::Open, ENOMEM}, {Sys::Pread, EIO},   {Sys::Pread, EINTR},
                  {Sys::Fstat, ESTALE}, {Sys::Lseek, EIO}};
    makePackage(kFileId, "payload", sampleTag());
    // Taken once before the loop: the same file has to survive every fault in turn unchanged, so a
    // single wrong deletion also breaks the rounds after it.
    const std::string before = readFile(path(kFileId));
    for (const auto &f : faults) {
        SCOPED_TRACE(std::string(qxfbtest::sysName(f.kind)) + " " + std::strerror(f.err));
        // Declared inside the loop so that each round starts with a fault of its own and the
        // previous one does not carry over.
        qxfbtest::SysFault fault;
        // EINTR is retried: only a second one in a row would fail the read.
        fault.failNth(f.kind, 1, f.err, f.err != EINTR);
        log_.clear();
        FbPkgTag tag = sampleTag();
        const bool opened = GetParam().open(ctx_.get(), kFileId.c_str(), &tag);
        // EINTR is the one error of the table after which the open must succeed, because the read
        // is repeated; the others have to end in failure.
        EXPECT_EQ(f.err == EINTR, opened) << log_.dump();
        EXPECT_EQ(before, readFile(path(kFileId)));
        if (!opened) {
            EXPECT_TRUE(log_.contains(std::strerror(f.err))) << log_.dump();
        }
    }
    int err = 0;
    qxfbtest::SysFault fault;
    fault.failNth(Sys::Pread, 1, EIO, true);
    FbPkgTag tag;
    // The optional last argument receives the errno of the failure, which lets a caller tell a
    // passing fault from a package that is really gone.
    EXPECT_NE(0, qx_fb_dupFbPkgDataTag(ctx_.get(), kFileId.c_str(), &tag, &err));
    EXPECT_EQ(EIO, err);
    // EIO says only that the read failed. Had it counted as gone, a caller could give up a package
    // that is still in the folder.
    EXPECT_FALSE(qx_fb_isPkgGone(err));
}

TEST_F(PackageFiles, DedupKeyThatCanNotBeReadIsNoProof) {
    writeFile(path(kKeyFileId), kKey);
    char key[QXFB_DEDUP_KEY_SIZE];
    int err = 0;
    {
        // The inner block ends the faults before the next read of the key, which has to succeed on
        // the same file.
        qxfbtest::SysFault fault;
        fault.failNth(qxfbtest::Sys::Pread, 1, EIO, true);
        // The key functions return 1 for success and 0 for failure, the reverse of
        // qx_fb_dupFbPkgDataTag, so the reason can be learned only from err.
        EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key, &err));
        EXPECT_EQ(EIO, err);
        // The file must be opened before it can be read, so this fault decides the result even if
        // the read fault set above is still in force.
        fault.failNth(qxfbtest::Sys::Open, 1, EMFILE, true);
        EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key, &err));
        EXPECT_EQ(EMFILE, err);
    }
    EXPECT_EQ(1, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key, &err));
    EXPECT_EQ(kKey, std::string(key));
    // Four of the 40 characters: the file was read whole and is too short, which proves the key
    // unusable. That counts as gone, just like the absent file below, while EIO and EMFILE above
    // do not.
    writeFile(path(kKeyFileId), "0123");
    EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key, &err));
    EXPECT_TRUE(qx_fb_isPkgGone(err));
    ASSERT_EQ(0, unlink(path(kKeyFileId).c_str()));
    EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key, &err));
    EXPECT_EQ(ENOENT, err);
}

TEST_P(UnusableTag, AlteredByteInCheckedPartIsDeleted) {
    // Bytes 0 to 55 are the 36 tag bytes and the 20-byte check digest. The 8 filler bytes behind
    // them have a test of their own.
    for (size_t i = 0; i < 56; ++i) {
        // Made anew in each round because the refusal at the end of the round deletes the file.
        makePackage(kFileId, "payload", sampleTag());
        std::string raw = readFile(path(kFileId));
        // Flipping a single bit of the encrypted byte must be enough for the check digest to no
        // longer match.
        raw[i] = static_cast<char>(raw[i] ^ 0x01);
        writeFile(path(kFileId), raw);
        SCOPED_TRACE("byte " + std::to_string(i));
        expectRefused(kFileId, "[ERROR] Unpacking tag of package (" + kFileId + ") is failed!");
    }
}

TEST_P(UnusableTag, ForeignNonZeroReservedIsRefused) {
    FbPkgTag foreign = sampleTag();
    foreign.reserved = 5;
    uint8_t block[64];
    // Packed directly because qx_fb_closeFbPkg would clear the reserved field. The check digest is
    // right for this content and "payload" has the 7 bytes the tag names, so only the non-zero
    // field can cause the refusal.
    ASSERT_EQ(0, _packFbPkgTag(&foreign, block));
    writeFile(path(kFileId), std::string(reinterpret_cast<char *>(block), 64) + "payload");
    expectRefused(kFileId, "[ERROR] Unpacking tag of package (" + kFileId + ") is failed!");
}

// A tag that passes its check but does not describe its file is as bad: the
// zero tag a package has while it is written, and a size that is not the
// payload's (a file cut short, or grown past its tag).
TEST_P(UnusableTag, TagNotDescribingItsFileIsDeleted) {
    const FbPkgTag zero{};
    // For "zero tag alone" the size 0 does match the empty payload, so comparing sizes is not
    // enough and the zero tag has to be refused for itself. The other rows have sizes that differ
    // from the payload: 0 against 5000, 400 against 100, and 7 against 8, which is one byte too
    // many.
    const struct {
        const char *name;
        FbPkgTag tag;
        size_t payload;
    } cases[] = {
        {"zero tag with payload", zero, 5000},
        {"zero tag alone", zero, 0},
        {"payload cut short", sampleTag(400), 100},
        {"payload longer than its tag", sampleTag(7), 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t block[64];
        // Each block carries a correct check digest, so the refusal must come from comparing the
        // tag with its file and not from a damaged block.
        ASSERT_EQ(0, _packFbPkgTag(&c.tag, block));
        writeFile(path(kFileId),
                  std::string(reinterpret_cast<char *>(block), 64) + std::string(c.payload, 'p'));
        expectRefused(kFileId, "[ERROR] Unpacking tag of package (" + kFileId + ") is failed!");
    }
}

TEST_P(UnusableTag, FillerBytesAreNotChecked) {
    const FbPkgTag tag = sampleTag();
    // Starts where the altered-byte test stops, so the two loops together go through all 64 bytes
    // of the block.
    for (size_t i = 56; i < 64; ++i) {
        makePackage(kFileId, "payload", tag);
        std::string raw = readFile(path(kFileId));
        raw[i] = static_cast<char>(raw[i] ^ 0x80);
        writeFile(path(kFileId), raw);
        FbPkgTag readTag;
        EXPECT_TRUE(GetParam().open(ctx_.get(), kFileId.c_str(), &readTag))
            << "byte " << i << "\n" << log_.dump();
        // The tag must come out unchanged as well: the flipped filler byte may not disturb the
        // decryption of the fields in front of it.
        EXPECT_TRUE(sameTag(tag, readTag)) << "byte " << i;
    }
}

// The entry's name becomes the end of the test name, as in ShortFileIsDeleted/ReadOnly, so it may
// hold only letters, digits and underscores and has to be unique in the table.
INSTANTIATE_TEST_SUITE_P(Openers, UnusableTag, ::testing::ValuesIn(kOpeners),
                         [](const ::testing::TestParamInfo<Opener> &tp) { return tp.param.name; });

TEST_F(PackageFiles, CloseNeverWritesReservedField) {
    FbPkgTag tag = sampleTag(0);
    FbPkgTag created;
    int fd = qx_fb_openFbPkgForReadWrite(ctx_.get(), kFileId.c_str(), 1, &created);
    ASSERT_GE(fd, 0);
    // Set after the create, which fills only its own record, so the value reaches the engine
    // through the close alone.
    tag.reserved = 0xDEADBEEFu;
    ASSERT_EQ(0, qx_fb_closeFbPkg(fd, &tag));
    EXPECT_EQ(0u, tag.reserved);  // cleared in the caller's record
    std::string raw = readFile(path(kFileId));
    std::vector<uint8_t> block(raw.begin(), raw.begin() + 64);
    qx_fb_decryptInfo(block.data(), 64);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), std::vector<uint8_t>(block.begin(), block.begin() + 4));
    FbPkgTag readTag;
    // The read succeeds, so the check digest was computed after the field was cleared; one
    // computed over 0xDEADBEEF would not match the stored zeros.
    EXPECT_EQ(0, qx_fb_dupFbPkgDataTag(ctx_.get(), kFileId.c_str(), &readTag));
}

TEST_F(PackageFiles, CreateTruncatesExistingFileToZeroTag) {
    writeFile(path(kTempId), std::string(200, 'z'));
    // Filled with sample values first, so the zero tag expected below proves that the create
    // writes to the caller's record.
    FbPkgTag tag = sampleTag();
    int fd = qx_fb_openFbPkgForReadWrite(ctx_.get(), kTempId.c_str(), 1, &tag);
    ASSERT_GE(fd, 0) << log_.dump();
    FbPkgTag zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_TRUE(sameTag(zero, tag));
    EXPECT_EQ(64, lseek(fd, 0, SEEK_CUR));
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Of the 200 old bytes none is left behind the new tag block; a remainder would be taken for
    // payload.
    EXPECT_EQ(64u, readFile(path(kTempId)).size());
    close(fd);  // no tag written back: the zero tag stays
    // A package under construction is no package: whoever reads it first
    // finds a bad tag and deletes it.
    FbPkgTag readTag = sampleTag();
    EXPECT_EQ(-1, qx_fb_dupFbPkgDataTag(ctx_.get(), kTempId.c_str(), &readTag));
    EXPECT_TRUE(log_.has("[ERROR] Unpacking tag of package (" + kTempId + ") is failed!"));
    EXPECT_FALSE(qxfbtest::fileExists(path(kTempId)));
}

TEST_F(PackageFiles, DupDataTagLeavesFileUnchanged) {
    // 12 is the length of "some payload"; with another size the read below would delete the
    // package.
    makePackage(kFileId, "some payload", sampleTag(12));
    const std::string before = readFile(path(kFileId));
    struct stat st1;
    ASSERT_EQ(0, stat(path(kFileId).c_str(), &st1));
    FbPkgTag tag;
    ASSERT_EQ(0, qx_fb_dupFbPkgDataTag(ctx_.get(), kFileId.c_str(), &tag));
    EXPECT_TRUE(sameTag(sampleTag(12), tag));
    EXPECT_EQ(before, readFile(path(kFileId)));
    struct stat st2;
    ASSERT_EQ(0, stat(path(kFileId).c_str(), &st2));
    EXPECT_EQ(st1.st_mtim.tv_sec, st2.st_mtim.tv_sec);
    // The modification time would reveal a tag written back with identical bytes, which comparing
    // the content can not show. Nanoseconds are needed because the whole test may run within one
    // second.
    EXPECT_EQ(st1.st_mtim.tv_nsec, st2.st_mtim.tv_nsec);
    EXPECT_FALSE(log_.contains("[ERROR]")) << log_.dump();
}

TEST_F(PackageFiles, FilesAreOwnerReadWriteOnly) {
    const mode_t old = umask(0);  // the mode must come from the engine
    makePackage(kFileId, "x", sampleTag());
    EXPECT_EQ(1, qx_fb_savePkgDedupKey(ctx_.get(), kDumpId.c_str(), kKey.c_str()));
    // The mask belongs to the whole process, so it is put back before the first ASSERT in this
    // body, which could leave the test early.
    umask(old);
    for (const std::string &id : {kFileId, kKeyFileId}) {
        struct stat st;
        ASSERT_EQ(0, stat(path(id).c_str(), &st)) << id;
        // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so none of
        // these may be set either.
        EXPECT_EQ(0600u, st.st_mode & 07777) << id;
    }
}

TEST_F(PackageFiles, OpenArgumentAndMissingFileFailures) {
    FbPkgTag tag;
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadOnly(ctx_.get(), nullptr, &tag));
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadWrite(ctx_.get(), nullptr, 1, &tag));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID is invalid!", QX_FB_LOG_ERROR));
    log_.clear();
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadOnly(ctx_.get(), kFileId.c_str(), nullptr));
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadWrite(ctx_.get(), kFileId.c_str(), 1, nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input data tag is invalid!", QX_FB_LOG_ERROR));
    // The create flag was 1, so this shows that the arguments are checked before the file is
    // touched: a null tag leaves no empty package behind.
    EXPECT_FALSE(fileExists(path(kFileId)));

    log_.clear();
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadOnly(ctx_.get(), kFileId.c_str(), &tag));
    EXPECT_TRUE(log_.has("[ERROR] Opening file of package (" + kFileId +
                         ") is failed!ErrorCode(2 " + std::strerror(ENOENT) + ")"))
        << log_.dump();
    EXPECT_TRUE(log_.has("[ERROR] Opening file of package (" + kFileId +
                         ") for reading is failed!"));
    log_.clear();
    // With the create flag 0 an absent package is a failure, and the check below makes sure the
    // attempt did not create the file.
    EXPECT_EQ(-1, qx_fb_openFbPkgForReadWrite(ctx_.get(), kFileId.c_str(), 0, &tag));
    EXPECT_TRUE(log_.has("[ERROR] Opening file of package (" + kFileId +
                         ") for reading and writing is failed!"));
    EXPECT_FALSE(fileExists(path(kFileId)));
}

TEST_F(PackageFiles, CloseArgumentChecks) {
    FbPkgTag tag = sampleTag();
    EXPECT_EQ(-1, qx_fb_closeFbPkg(-1, &tag));
    EXPECT_TRUE(log_.has("[WARN] Input file descriptor (-1) is invalid!", QX_FB_LOG_WARN));

    makePackage(kFileId, "x", sampleTag());
    const std::string before = readFile(path(kFileId));
    // Opened directly, so the descriptor is valid and writable and the null tag is the only reason
    // for the close to fail.
    int fd = open(path(kFileId).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-1, qx_fb_closeFbPkg(fd, nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input package tag is invalid!", QX_FB_LOG_ERROR));
    // After a null tag the descriptor stays open and the caller has to close it. This differs from
    // a failed tag write, where it is closed before the call returns.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));  // still the caller's
    close(fd);
    EXPECT_EQ(before, readFile(path(kFileId)));
}

TEST_F(PackageFiles, CloseReportsFailedTagWrite) {
    FbPkgTag tag = sampleTag();
    makePackage(kFileId, "payload", tag);
    const std::string before = readFile(path(kFileId));

    // A descriptor that can not write.
    int fd = qx_fb_openFbPkgForReadOnly(ctx_.get(), kFileId.c_str(), &tag);
    ASSERT_GE(fd, 0);
    // Changed so that a tag that did reach the file would show in the comparison with before.
    tag.attempts = 8;
    log_.clear();
    EXPECT_EQ(-1, qx_fb_closeFbPkg(fd, &tag));
    EXPECT_TRUE(log_.has("[ERROR] Writing tag of package file (" + std::to_string(fd) +
                             ") is failed!ErrorCode(9 " + std::strerror(EBADF) + ")",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_FALSE(log_.contains("successfully closed"));
    // The call returns -1 yet has released the descriptor. A caller that closed it again could hit
    // an unrelated file that has been given the same number since.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed all the same
    EXPECT_EQ(before, readFile(path(kFileId)));

    // A short write tears the tag block: reported, and the package is then
    // refused as it must be.
    fd = qx_fb_openFbPkgForReadWrite(ctx_.get(), kFileId.c_str(), 0, &tag);
    ASSERT_GE(fd, 0);
    // The size sits in bytes 12 to 15 of the block, inside the half that still gets written, so
    // the first 32 bytes must differ from the old ones.
    tag.size = 1234;
    log_.clear();
    {
        // The limit falls in the middle of the 64-byte block: the first 32 bytes are written and
        // the rest fails with EFBIG. The inner scope ends the limit before the file is used again.
        FileSizeLimit limit(32);
        EXPECT_EQ(-1, qx_fb_closeFbPkg(fd, &tag));
    }
    EXPECT_TRUE(log_.has("[ERROR] Writing tag of package file (" + std::to_string(fd) +
                             ") is failed!ErrorCode(27 " + std::strerror(EFBIG) + ")",
                         QX_FB_LOG_ERROR))
        << log_.dump();
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    EXPECT_NE(before.substr(0, 32), readFile(path(kFileId)).substr(0, 32));
    // The front half is new and the back half old, so the check digest, which lies in bytes 36 to
    // 55, belongs to the former tag and no longer matches.
    EXPECT_EQ(before.substr(32), readFile(path(kFileId)).substr(32));
    EXPECT_EQ(-1, qx_fb_dupFbPkgDataTag(ctx_.get(), kFileId.c_str(), &tag));
    EXPECT_FALSE(fileExists(path(kFileId)));
}

TEST_F(PackageFiles, CreateWhoseTagCannotBeWrittenFails) {
    FbPkgTag tag;
    {
        // Half a tag block: the file can be created but its zero tag does not fit.
        FileSizeLimit limit(32);
        EXPECT_EQ(-1, qx_fb_openFbPkgForReadWrite(ctx_.get(), kTempId.c_str(), 1, &tag));
    }
    EXPECT_TRUE(log_.has("[ERROR] Writing tag of package (" + kTempId +
                         ") is failed!ErrorCode(27 " + std::strerror(EFBIG) + ")"))
        << log_.dump();
    // A failed create has to remove the file it made, since the caller gets no descriptor and
    // would not know of the torn remainder.
    EXPECT_FALSE(fileExists(path(kTempId)));
}

// ---------------------------------------------------------------------------
// Sizes, deleting, renaming

TEST_F(PackageFiles, SizeWithAndWithoutTag) {
    // Plain filler instead of a valid tag is enough here, because the size query looks at the
    // file's length and does not check the tag.
    writeFile(path("b.64"), std::string(64, 'x'));
    writeFile(path("b.69"), std::string(69, 'x'));
    writeFile(path("b.10"), std::string(10, 'x'));
    EXPECT_EQ(0, qx_fb_getFbPkgSize(ctx_.get(), "b.64", 0));
    EXPECT_EQ(64, qx_fb_getFbPkgSize(ctx_.get(), "b.64", 1));
    EXPECT_EQ(5, qx_fb_getFbPkgSize(ctx_.get(), "b.69", 0));
    // Any flag other than 0 counts the tag block in, so 7 gives the same answer as 1 would: the
    // full 69 bytes.
    EXPECT_EQ(69, qx_fb_getFbPkgSize(ctx_.get(), "b.69", 7));
    // A file shorter than a tag block has no payload size; taking 64 from 10 is below zero.
    // Callers therefore have to treat every negative result as a failure, not just -1.
    EXPECT_LT(qx_fb_getFbPkgSize(ctx_.get(), "b.10", 0), 0);  // a failed query to callers
    EXPECT_EQ(10, qx_fb_getFbPkgSize(ctx_.get(), "b.10", 1));

    // An absent file is logged as information and not as an error, unlike the null ID below.
    EXPECT_EQ(-1, qx_fb_getFbPkgSize(ctx_.get(), "b.none", 1));
    EXPECT_TRUE(log_.has("[INFO] Retrieving status of package (b.none) is failed! ErrorCode(2 " +
                             std::string(std::strerror(ENOENT)) + ")",
                         QX_FB_LOG_INFO))
        << log_.dump();
    EXPECT_EQ(-1, qx_fb_getFbPkgSize(ctx_.get(), nullptr, 1));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID is invalid!"));
}

TEST_F(PackageFiles, SizeAboveInt32IsNeverWrapped) {
    struct Case {
        off_t fileSize;
        int32_t withTag;
        int32_t payload;
    };
    // The range check applies to the whole file, not to the payload: a file of INT32_MAX + 1 bytes
    // has a payload that would fit into 32 bits, yet it is refused with the flag 0 as well.
    const Case cases[] = {
        {INT32_MAX, INT32_MAX, INT32_MAX - 64},
        {static_cast<off_t>(INT32_MAX) + 1, -1, -1},
        {static_cast<off_t>(5) << 30, -1, -1},  // 5 GiB: would wrap to 1 GiB
    };
    for (const Case &c : cases) {
        int fd = open(path("b.big").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data, so even the 5 GiB file takes next to no space
        // where the file system supports holes.
        ASSERT_EQ(0, ftruncate(fd, c.fileSize));  // sparse
        close(fd);
        EXPECT_EQ(c.withTag, qx_fb_getFbPkgSize(ctx_.get(), "b.big", 1)) << c.fileSize;
        EXPECT_EQ(c.payload, qx_fb_getFbPkgSize(ctx_.get(), "b.big", 0)) << c.fileSize;
    }
    EXPECT_TRUE(log_.has("[ERROR] Size of package (b.big) is out of range!"));
}

TEST_F(PackageFiles, DeleteResults) {
    writeFile(path(kFileId), "x");
    EXPECT_EQ(QX_FB_OK, qx_fb_deleteFbPkg(ctx_.get(), kFileId.c_str()));
    EXPECT_FALSE(fileExists(path(kFileId)));
    EXPECT_TRUE(log_.has("[DEBUG] File of package ID (" + kFileId +
                         ") has been successfully deleted!"));
    // Deleting twice is an error for the second caller: the file is gone, so the system answers
    // ENOENT and the result is the delete failure, not QX_FB_OK.
    EXPECT_EQ(QX_FB_ERR_FILE_DELETE, qx_fb_deleteFbPkg(ctx_.get(), kFileId.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Deleting file of package (" + kFileId +
                         ") is failed! (-6) ErrorCode(2 " + std::strerror(ENOENT) + ")"));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_deleteFbPkg(ctx_.get(), nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID is invalid! (-700)"));
}

TEST_F(PackageFiles, RenameOntoExistingIdDropsSource) {
    // The size 7 in these two tags fits neither "first" nor "second". Renaming does not check it,
    // and the files are compared here only as raw bytes.
    makePackage(kFileId, "first", sampleTag());
    const std::string existing = readFile(path(kFileId));
    makePackage(kTempId, "second", sampleTag());
    EXPECT_EQ(QX_FB_ERR_PKG_EXISTS,
              qx_fb_renameFbPkg(ctx_.get(), kTempId.c_str(), kFileId.c_str()));
    // The source is removed although the call reports QX_FB_ERR_PKG_EXISTS, so a writer that loses
    // to a duplicate has no temporary file to clean up.
    EXPECT_FALSE(fileExists(path(kTempId)));
    EXPECT_EQ(existing, readFile(path(kFileId)));
    EXPECT_TRUE(log_.has("[WARN] Package ID (" + kFileId + ") exists already! (-706)",
                         QX_FB_LOG_WARN));
}

TEST_F(PackageFiles, RenameResults) {
    makePackage(kTempId, "content", sampleTag());
    const std::string content = readFile(path(kTempId));
    EXPECT_EQ(QX_FB_OK, qx_fb_renameFbPkg(ctx_.get(), kTempId.c_str(), kFileId.c_str()));
    EXPECT_FALSE(fileExists(path(kTempId)));
    // The tag block moves along with the payload byte for byte; a rename changes the name only.
    EXPECT_EQ(content, readFile(path(kFileId)));
    EXPECT_TRUE(log_.has("[DEBUG] Package has been successfully renamed from (" + kTempId +
                         ") to (" + kFileId + ")!"));

    // Uses the source name a second time: the first rename took the file away, so this one fails
    // with ENOENT, and kDumpId is free and can not be the cause.
    EXPECT_EQ(QX_FB_ERR_FILE_RENAME,
              qx_fb_renameFbPkg(ctx_.get(), kTempId.c_str(), kDumpId.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Renaming package from (" + kTempId + ") to (" + kDumpId +
                         ") is failed! (-7) ErrorCode(2 " + std::strerror(ENOENT) + ")"));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_renameFbPkg(ctx_.get(), nullptr, kDumpId.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Input source package ID is invalid! (-700)"));
    EXPECT_EQ(QX_FB_ERR_PKG_ID, qx_fb_renameFbPkg(ctx_.get(), kFileId.c_str(), nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input destination package ID is invalid! (-700)"));
    // The rejected calls with a null ID must not have touched the package named by the other
    // argument.
    EXPECT_TRUE(fileExists(path(kFileId)));
}

// Where the folder has neither a no-replace rename nor hard links, writers
// racing for one name still get exactly one winner, whose file stays; the
// way is found by the first placement and kept for the folder.
//
// The file system of vfat or exFAT: a no-replace rename answers EINVAL and
// a hard link EPERM; each rename takes a moment, so that racing writers
// overlap between looking at a name and taking it.
std::atomic<int> gNoReplaceTries{0};
// Both counters are atomic because racing threads may enter the replaced calls at the same time.
std::atomic<int> gLinkTries{0};

// Has to set errno besides returning -1, since the caller tells an unsupported call from a real
// failure by the error number.
int noReplaceMissing(const char *, const char *) {
    gNoReplaceTries.fetch_add(1);
    errno = EINVAL;
    return -1;
}
int linkMissing(const char *, const char *) {
    gLinkTries.fetch_add(1);
    errno = EPERM;
    return -1;
}
int slowRename(const char *from, const char *to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Takes the rename from the default table: going through the installed one would lead back
    // into this function without end.
    return qxuf_defaultSys().rename(from, to);
}

TEST_F(PackageFiles, WithoutNoReplaceRenameOrLinksOneRacingWriterWins) {
    // Copies the default calls and replaces three, so everything else still works on the real
    // folder. The destructor puts the default back even when an ASSERT ends the test early. The
    // table is installed by address, so this object has to outlive the threads, which are joined
    // in each round.
    struct FatCalls {
        FatCalls() : table(qxuf_defaultSys()) {
            table.renameNoReplace = noReplaceMissing;
            table.link = linkMissing;
            table.rename = slowRename;
            qxuf_setSys(&table);
        }
        ~FatCalls() { qxuf_setSys(nullptr); }
        QxufSysCalls table;
    } fat;
    // The first placement in the folder finds the way; the races use it.
    makePackage(kTempId, "first", sampleTag(5));
    // Placed under the key file's name so that kFileId, the name the writers race for, is still
    // free in the first round.
    ASSERT_EQ(QX_FB_OK, qx_fb_renameFbPkg(ctx_.get(), kTempId.c_str(), kKeyFileId.c_str()));
    // One try of each call is enough to learn that the folder supports neither.
    EXPECT_EQ(1, gNoReplaceTries.load());
    EXPECT_EQ(1, gLinkTries.load());
    constexpr int kWriters = 6;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> temps;
        for (int w = 0; w < kWriters; ++w) {
            temps.push_back("t." + std::to_string(round) + "-" + std::to_string(w));
            // "writer 0" to "writer 5" are 8 bytes long, which is the size named in the tag.
            makePackage(temps.back(), "writer " + std::to_string(w), sampleTag(8));
        }
        std::vector<std::string> contents;
        // Read before the race, because afterwards every temporary file is gone and the winner's
        // content could not be identified.
        for (const std::string &t : temps) contents.push_back(readFile(path(t)));
        // Threads start one after another; each waits until all six have counted themselves in, so
        // that the renames begin at nearly the same moment.
        std::atomic<int> ready{0};
        // Sized in advance: each thread writes only its own element and the results are read after
        // the join, so no lock is needed.
        std::vector<int32_t> results(kWriters);
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                ready.fetch_add(1);
                while (ready.load() < kWriters) std::this_thread::yield();
                results[w] = qx_fb_renameFbPkg(ctx_.get(), temps[w].c_str(), kFileId.c_str());
            });
        }
        for (std::thread &t : threads) t.join();
        int winner = -1;
        for (int w = 0; w < kWriters; ++w) {
            // Holds for the winner, whose file was moved, and for the losers, whose files are
            // dropped as duplicates.
            EXPECT_FALSE(fileExists(path(temps[w])));
            if (results[w] == QX_FB_OK) {
                EXPECT_EQ(-1, winner) << "a second writer took the name";
                winner = w;
            } else {
                EXPECT_EQ(QX_FB_ERR_PKG_EXISTS, results[w]) << log_.dump();
            }
        }
        ASSERT_NE(-1, winner) << log_.dump();
        // A loser that replaced the file after the winner had been told QX_FB_OK would show up
        // here, even though the results alone look right.
        EXPECT_EQ(contents[static_cast<size_t>(winner)], readFile(path(kFileId)));
        // Frees the name, otherwise all six writers of the next round would find it taken.
        ASSERT_EQ(0, unlink(path(kFileId).c_str()));
    }
    // Still one try each after the first placement and 5 rounds of 6 writers, 31 renames in all:
    // what was learned about the folder is kept and not probed again.
    EXPECT_EQ(1, gNoReplaceTries.load());
    EXPECT_EQ(1, gLinkTries.load());

    // Something else under the name is no duplicate, and stays.
    ASSERT_EQ(0, mkdir(path(kDumpId).c_str(), 0700));
    makePackage(kTempId, "content", sampleTag());
    // A folder under the target name gives the rename failure and not QX_FB_ERR_PKG_EXISTS,
    // because that result would tell the writer that its package is already stored.
    EXPECT_EQ(QX_FB_ERR_FILE_RENAME, qx_fb_renameFbPkg(ctx_.get(), kTempId.c_str(), kDumpId.c_str()));
    struct stat st;
    EXPECT_EQ(0, lstat(path(kDumpId).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---------------------------------------------------------------------------
// Paths

TEST_F(PackageFiles, PathGenerationLimits) {
    char out[QXFB_PATH_MAX];
    const std::string id = kFileId;  // 42 characters
    struct Case {
        size_t dirLen;
        uint32_t capacity;
        bool ok;
    };
    // The space needed is folder + slash + ID + terminating zero. For the first row that is 980 +
    // 1 + 42 + 1 = 1024, which just fits; one more folder character does not. For the short folder
    // it is 10 + 1 + 42 + 1 = 54, so 53 fails.
    const Case cases[] = {
        {980, 1024, true},    // 1023 characters: the longest path
        {981, 1024, false},   // 1024 characters
        {1020, 1024, false},  // far too long
        {10, 54, true},       // exactly the capacity needed
        {10, 53, false},
    };
    for (const Case &c : cases) {
        // The slash counts as one character, hence dirLen - 1. The folder does not exist and need
        // not, because generating a path only builds a string.
        setWorkDir("/" + std::string(c.dirLen - 1, 'w'));
        const uint32_t needed = static_cast<uint32_t>(c.dirLen + 1 + id.size() + 1);
        // Used in both directions: the capacity goes in, and the space needed including the
        // terminating zero comes out, also when the call fails.
        uint32_t size = c.capacity;
        log_.clear();
        char *result = _genFbPkgPath(ctx_.get(), id.c_str(), out, &size);
        EXPECT_EQ(c.ok, result == out) << c.dirLen << "/" << c.capacity;
        EXPECT_EQ(needed, size) << c.dirLen << "/" << c.capacity;
        if (c.ok) {
            EXPECT_EQ(std::string(ctx_->szWorkDir) + "/" + id, out);
        } else {
            EXPECT_TRUE(log_.has("[ERROR] Buffer size for path string is too small!",
                                 QX_FB_LOG_ERROR));
        }
    }
    uint32_t size = sizeof out;
    EXPECT_EQ(nullptr, _genFbPkgPath(ctx_.get(), nullptr, out, &size));
    EXPECT_EQ(nullptr, _genFbPkgPath(ctx_.get(), id.c_str(), nullptr, &size));
    EXPECT_EQ(nullptr, _genFbPkgPath(ctx_.get(), id.c_str(), out, nullptr));
    EXPECT_TRUE(log_.has("[ERROR] Input arguments are invalid!"));
}

TEST_F(PackageFiles, OverlongWorkingFolderFailsEveryOperation) {
    // 1020 characters of folder need 1020 + 1 + 42 + 1 = 1064 bytes for a path, more than the 1024
    // available, so each operation stops before it reaches the file system.
    setWorkDir("/" + std::string(1019, 'w'));
    const char *id = kFileId.c_str();
    const std::string gen = "[ERROR] Generating path of package (" + kFileId + ") is failed!";
    FbPkgTag tag = sampleTag();
    char key[QXFB_DEDUP_KEY_SIZE];
    struct Case {
        const char *name;
        // Wraps calls with different signatures into one form. The lambdas capture by reference,
        // so tag, key and id have to stay alive while the table is used.
        std::function<int32_t()> op;
        int32_t result;
        std::string message;
    };
    // How failure is reported depends on the operation: size and the opens return -1, delete and
    // rename return the error code -701, and the key functions return 0. The key operations are
    // given a file package's ID here and name the key file in their messages.
    const Case cases[] = {
        {"size", [&] { return qx_fb_getFbPkgSize(ctx_.get(), id, 1); }, -1, gen},
        {"delete", [&] { return qx_fb_deleteFbPkg(ctx_.get(), id); }, -701, gen + " (-701)"},
        {"rename", [&] { return qx_fb_renameFbPkg(ctx_.get(), id, kDumpId.c_str()); }, -701,
         "[ERROR] Generating path of source package (" + kFileId + ") is failed! (-701)"},
        {"openRead", [&] { return qx_fb_openFbPkgForReadOnly(ctx_.get(), id, &tag); }, -1, gen},
        {"openWrite", [&] { return qx_fb_openFbPkgForReadWrite(ctx_.get(), id, 1, &tag); }, -1,
         gen},
        {"dupTag", [&] { return qx_fb_dupFbPkgDataTag(ctx_.get(), id, &tag); }, -1, gen},
        {"saveKey", [&] { return qx_fb_savePkgDedupKey(ctx_.get(), id, kKey.c_str()); }, 0,
         "[ERROR] Opening file of package (" + kKeyFileId + ") for reading and writing is failed!"},
        {"getKey", [&] { return qx_fb_getPkgDedupKey(ctx_.get(), id, key); }, 0,
         "[ERROR] Generating path of package (" + kKeyFileId + ") is failed!"},
    };
    for (const Case &c : cases) {
        log_.clear();
        EXPECT_EQ(c.result, c.op()) << c.name;
        EXPECT_TRUE(log_.has("[ERROR] Buffer size for path string is too small!")) << c.name;
        EXPECT_TRUE(log_.has(c.message, QX_FB_LOG_ERROR)) << c.name << "\n" << log_.dump();
    }
    // A destination path that is too long.
    setWorkDir("/" + std::string(978, 'w'));
    log_.clear();
    // 44 characters in a folder of 979 need 979 + 1 + 44 + 1 = 1025 bytes, one too many, while the
    // short source "t.a" still fits. So the source path succeeds and only the destination can
    // fail.
    const std::string longId = kFileId + "xx";
    EXPECT_EQ(-701, qx_fb_renameFbPkg(ctx_.get(), "t.a", longId.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Generating path of destination package (" + longId +
                         ") is failed! (-701)"));
}

// ---------------------------------------------------------------------------
// IDs and dedup key files

TEST(PackageIds, GeneratedIds) {
    char out[QXFB_PKG_ID_SIZE];
    qx_fb_genFbPkgId(out, 1, kHex.c_str());
    EXPECT_EQ("m." + kHex, out);
    qx_fb_genFbPkgId(out, 0, kHex.c_str());
    EXPECT_EQ("f." + kHex, out);
    // Only the value 1 gave the dump prefix m; a 2 falls back to f, so the flag is not a plain
    // true or false.
    qx_fb_genFbPkgId(out, 2, kHex.c_str());
    EXPECT_EQ("f." + kHex, out);
    // Fifty digits go in and 40 are kept; copying them all would write past a buffer made for an
    // ID.
    qx_fb_genFbPkgId(out, 1, (kHex + "0123456789").c_str());
    EXPECT_EQ("m." + kHex, out);  // cut to 42 characters

    qx_fb_genDedupKeyFileId(out, kDumpId.c_str());
    EXPECT_EQ(kKeyFileId, out);
    // Extra characters behind a full ID are cut here too, so the long form leads to the same key
    // file.
    qx_fb_genDedupKeyFileId(out, (kDumpId + "zz").c_str());
    EXPECT_EQ(kKeyFileId, out);

    struct Case {
        const char *id;
        int file;
        int dump;
    };
    // A dump package is a file package as well, so "m.ab" gives 1 for both questions. The letter
    // alone is not enough: "m" has no dot, and in "fm." the dot is not the second character. An
    // empty string and null are answered with 0.
    const Case cases[] = {{"f.ab", 1, 0}, {"m.ab", 1, 1}, {"b.ab", 0, 0}, {"t.ab", 0, 0},
                          {"i.ab", 0, 0}, {"m", 0, 0},    {"", 0, 0},     {"fm.", 0, 0},
                          {nullptr, 0, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.file, qx_fb_isFilePkg(c.id)) << (c.id ? c.id : "null");
        EXPECT_EQ(c.dump, qx_fb_isDumpPkg(c.id)) << (c.id ? c.id : "null");
    }
}

TEST_F(PackageFiles, DedupKeyRoundTrip) {
    writeFile(path(kKeyFileId), std::string(100, 'q'));  // truncated by the save
    ASSERT_EQ(1, qx_fb_savePkgDedupKey(ctx_.get(), kDumpId.c_str(), kKey.c_str()));
    EXPECT_EQ(kKey, readFile(path(kKeyFileId)));  // plain, exactly 40 bytes
    // Key files carry no tag block, so their size has to be asked for with the flag 1; with 0 the
    // 64 tag bytes would be taken off the 40.
    EXPECT_EQ(40, qx_fb_getFbPkgSize(ctx_.get(), kKeyFileId.c_str(), 1));

    char key[QXFB_DEDUP_KEY_SIZE];
    // Filled with x so that the string comparison can succeed only if the call itself writes the
    // terminating zero.
    std::memset(key, 'x', sizeof key);
    ASSERT_EQ(1, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key));
    EXPECT_EQ(kKey, std::string(key));

    // A longer file gives its first 40 bytes.
    writeFile(path(kKeyFileId), kKey + "tail");
    ASSERT_EQ(1, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key));
    EXPECT_EQ(kKey, std::string(key));
    EXPECT_FALSE(log_.contains("[ERROR]")) << log_.dump();
}

TEST_F(PackageFiles, ShortOrMissingDedupKeyCountsAsMissing) {
    char key[QXFB_DEDUP_KEY_SIZE];
    // Lengths 0, 10 and 39: nothing, a part, and one character short of a whole key.
    for (const std::string &content : {std::string(), std::string("0123456789"), kKey.substr(1)}) {
        writeFile(path(kKeyFileId), content);
        log_.clear();
        std::memset(key, 'x', sizeof key);
        EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key)) << content.size();
        // A failed read leaves an empty string and not a partial key or the old x characters, so a
        // caller that misses the result does not compare with leftovers.
        EXPECT_STREQ("", key);
        EXPECT_TRUE(log_.has("[ERROR] Reading dedup key file of package (" + kDumpId +
                                 ") failed!",
                             QX_FB_LOG_ERROR))
            << log_.dump();
    }
    ASSERT_EQ(0, unlink(path(kKeyFileId).c_str()));
    log_.clear();
    EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key));
    EXPECT_TRUE(log_.has("[ERROR] Opening dedup key file of package (" + kDumpId +
                         ") for reading failed!"));
    // A null ID is refused by both key functions with their usual failure value 0.
    EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), nullptr, key));
    EXPECT_EQ(0, qx_fb_savePkgDedupKey(ctx_.get(), nullptr, kKey.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Input package ID is invalid!"));
}

TEST_F(PackageFiles, DedupKeySaveFailures) {
    // The key file can not be put in place: its name is taken by a folder.
    ASSERT_EQ(0, mkdir(path(kKeyFileId).c_str(), 0700));
    // Saving ends in putting a finished file in place, and a file can not replace a folder, so the
    // step fails after the key has been written.
    EXPECT_EQ(0, qx_fb_savePkgDedupKey(ctx_.get(), kDumpId.c_str(), kKey.c_str()));
    EXPECT_TRUE(log_.has("[ERROR] Write dedup key of package (" + kDumpId + ") failed!"));
    ASSERT_EQ(0, rmdir(path(kKeyFileId).c_str()));
    EXPECT_EQ(0u, qxfbtest::listFolder(dir_.path()).size());  // its temporary file is gone

    log_.clear();
    {
        // Room for 20 of the 40 key characters, so the write itself fails this time and not the
        // placement.
        FileSizeLimit limit(20);
        EXPECT_EQ(0, qx_fb_savePkgDedupKey(ctx_.get(), kDumpId.c_str(), kKey.c_str()));
    }
    EXPECT_TRUE(log_.has("[ERROR] Write dedup key of package (" + kDumpId + ") failed!"))
        << log_.dump();
    char key[QXFB_DEDUP_KEY_SIZE];
    // After a failed save there must be no key to read: half a key taken for a whole one would be
    // compared with those of other packages.
    EXPECT_EQ(0, qx_fb_getPkgDedupKey(ctx_.get(), kDumpId.c_str(), key));  // the short key
}

}  // namespace
