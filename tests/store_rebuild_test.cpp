// The package store's rebuild: one listing of the folder, one read of each
// tag, the queue records it makes, and companions judged by that listing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "pkg_maker.h"
#include "qxfb_ctx.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "sys_fault.h"

namespace {

using qxfbtest::FilePackage;
using qxfbtest::Sys;
using qxfbtest::SysFault;

// A listing that shows every entry with the given d_type (DT_UNKNOWN: as
// file systems without types in their folders do), and hides the names that
// begin with `hidden` (a listing taken before they were placed).
struct ListingShape {
    static unsigned char type;
    static std::string hidden;
    static struct dirent *readdir(DIR *d) {
        for (;;) {
            struct dirent *de = qxuf_defaultSys().readdir(d);
            if (de == nullptr) return nullptr;
            if (!hidden.empty() && std::strncmp(de->d_name, hidden.c_str(), hidden.size()) == 0) continue;
            if (type != DT_REG) de->d_type = type;
            return de;
        }
    }
};
unsigned char ListingShape::type = DT_REG;
std::string ListingShape::hidden;

class StoreRebuildTest : public qxfbtest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ctx_ = allocCtx();
    }
    void TearDown() override {
        _freeList(&list_);
        qxuf_setSys(nullptr);
        ListingShape::type = DT_REG;
        ListingShape::hidden.clear();
        EngineTest::TearDown();
    }

    std::string putBlob(const std::string &seed, size_t size) {
        const std::string id = qxfbtest::pkgIdFor(QXFB_PKG_PREFIX_BLOB, seed);
        EXPECT_TRUE(qxfbtest::writePackage(ctx_, id, "X\n" + qxfbtest::patternContent(size),
                                           QXFB_PKG_DATA_BLOB));
        return id;
    }
    FilePackage putFile(const std::string &content, bool dump) {
        qxfbtest::FilePackageSpec spec = qxfbtest::fileSpec(content);
        spec.dump = dump;
        spec.dedupKey = dump;
        FilePackage p;
        EXPECT_TRUE(qxfbtest::writeFilePackage(ctx_, spec, &p));
        return p;
    }
    uint32_t payloadOf(const std::string &id) const {
        struct stat st;
        EXPECT_EQ(0, stat(dir_.file(id).c_str(), &st)) << id;
        return static_cast<uint32_t>(st.st_size) - QXFB_PKG_TAG_BLOCK_SIZE;
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        if (d != nullptr) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::map<std::string, const FbPkgEntry *> records() const {
        std::map<std::string, const FbPkgEntry *> byId;
        for (const FbPkgEntry *e = list_.head; e != nullptr; e = e->next) {
            byId[qx_fb_storeEntryId(e).s] = e;
        }
        return byId;
    }

    FbPkgList list_{};
    FbRebuildTally tally_{};
};

// Each file of the folder is opened once, read once and closed (stat'ed
// through its descriptor only where the listing does not tell its type);
// nothing is stat'ed by path and the folder is listed once. The records
// carry the sizes the tags give.
TEST_F(StoreRebuildTest, ListsTheFolderOnceAndReadsEachFileOnce) {
    for (const unsigned char type : {static_cast<unsigned char>(DT_REG), static_cast<unsigned char>(DT_UNKNOWN)}) {
        SCOPED_TRACE(type == DT_REG ? "typed listing" : "listing without types");
        _freeList(&list_);
        std::vector<std::string> blobs;
        for (int i = 0; i < 20; ++i) blobs.push_back(putBlob("blob " + std::to_string(i) + std::to_string(type), 100 + i));
        const FilePackage file = putFile("a file with companions " + std::to_string(type), false);
        const FilePackage dump = putFile("a dump with its key " + std::to_string(type), true);
        const std::vector<std::string> before = folder();
        ListingShape::type = type;
        SysFault counter;  // counts every call; fails none
        QxufSysCalls table = qxuf_sys();
        table.readdir = ListingShape::readdir;
        qxuf_setSys(&table);
        qx_fb_storeScanFolder(ctx_, &list_, true, &tally_);
        qxuf_setSys(nullptr);

        EXPECT_EQ(before, folder()) << log_.dump();
        const uint64_t files = blobs.size() + 3 + 4;  // f./h./d., m./h./d./i.
        EXPECT_EQ(1u, counter.calls(Sys::Opendir));
        EXPECT_EQ(files, counter.calls(Sys::Open));
        // A typed listing says what is a regular file, and a read of a small
        // package tells its size: only the key file is stat'ed.
        EXPECT_EQ(type == DT_REG ? 1u : files, counter.calls(Sys::Fstat));
        EXPECT_EQ(files, counter.calls(Sys::Pread) + counter.calls(Sys::Read));
        EXPECT_EQ(files, counter.calls(Sys::Close));
        EXPECT_EQ(0u, counter.calls(Sys::Lstat));
        EXPECT_EQ(0u, counter.calls(Sys::Lseek));

        ASSERT_TRUE(tally_.opened && tally_.complete);
        EXPECT_EQ(blobs.size() + 2, tally_.entries);
        const auto byId = records();
        ASSERT_EQ(blobs.size() + 2, byId.size());
        uint64_t bytes = 0;
        for (const std::string &id : blobs) {
            ASSERT_EQ(1u, byId.count(id)) << id;
            EXPECT_EQ(payloadOf(id), byId.at(id)->nPayloadSize) << id;
            EXPECT_EQ(QXFB_PKG_KIND_BLOB, byId.at(id)->pkgType) << id;
            bytes += payloadOf(id);
        }
        for (const FilePackage *p : {&file, &dump}) {
            ASSERT_EQ(1u, byId.count(p->id)) << p->id;
            const FbPkgEntry *e = byId.at(p->id);
            EXPECT_EQ(QXFB_PKG_KIND_UNKNOWN, e->pkgType) << p->id;
            EXPECT_EQ(payloadOf(p->id), e->nPayloadSize) << p->id;
            EXPECT_EQ(payloadOf(p->headerId), e->nHeaderSize) << p->id;
            EXPECT_EQ(payloadOf(p->blobId), e->nDupBlobSize) << p->id;
            bytes += payloadOf(p->id) + payloadOf(p->headerId) + payloadOf(p->blobId);
        }
        EXPECT_EQ(qxfbtest::readFile(dir_.file(dump.keyId)), qx_fb_storeEntryKey(byId.at(dump.id)).s);
        EXPECT_EQ("", std::string(qx_fb_storeEntryKey(byId.at(file.id)).s));
        EXPECT_EQ(bytes, tally_.bytes);
        for (const std::string &name : before) ASSERT_EQ(0, unlink(dir_.file(name).c_str()));
    }
}

// A read may return less than asked before the end of the file (a network
// or user-space file system): that is no proof of a torn package. Every
// package stays, with the sizes its file has.
TEST_F(StoreRebuildTest, ShortReadsProveNothing) {
    std::vector<std::string> blobs;
    for (int i = 0; i < 3; ++i) blobs.push_back(putBlob("short reads " + std::to_string(i), 500 + 300 * i));
    const FilePackage file = putFile(qxfbtest::patternContent(9000), false);
    const std::vector<std::string> before = folder();
    QxufSysCalls table = qxuf_defaultSys();
    table.pread = [](int fd, void *buf, size_t len, off_t offset) {
        return qxuf_defaultSys().pread(fd, buf, len < 70 ? len : 70, offset);
    };
    qxuf_setSys(&table);
    qx_fb_storeScanFolder(ctx_, &list_, true, &tally_);
    qxuf_setSys(nullptr);
    EXPECT_EQ(before, folder()) << log_.dump();
    EXPECT_EQ(0u, tally_.badTags) << log_.dump();
    const auto byId = records();
    ASSERT_EQ(blobs.size() + 1, byId.size());
    for (const std::string &id : blobs) {
        ASSERT_EQ(1u, byId.count(id)) << id;
        EXPECT_EQ(payloadOf(id), byId.at(id)->nPayloadSize) << id;
        EXPECT_EQ(0, byId.at(id)->pkgType & QXFB_PKG_UNVERIFIED) << id;
    }
    EXPECT_EQ(payloadOf(file.id), byId.at(file.id)->nPayloadSize);
    EXPECT_EQ(payloadOf(file.blobId), byId.at(file.id)->nDupBlobSize);
}

// What is no regular file under a package's name goes as it did, whether
// or not the listing tells the types: a FIFO, a link, an empty folder.
TEST_F(StoreRebuildTest, NonRegularEntriesGoWithoutATypedListing) {
    for (const unsigned char type : {static_cast<unsigned char>(DT_REG), static_cast<unsigned char>(DT_UNKNOWN)}) {
        SCOPED_TRACE(type == DT_REG ? "typed listing" : "listing without types");
        _freeList(&list_);
        const std::string good = putBlob("good " + std::to_string(type), 50);
        const std::string fifo = qxfbtest::pkgIdFor("b.", "fifo" + std::to_string(type));
        ASSERT_EQ(0, mkfifo(dir_.file(fifo).c_str(), 0600));
        qxfbtest::TempDir elsewhere;
        qxfbtest::writeFile(elsewhere.file("target"), "someone else's file");
        const std::string link = qxfbtest::pkgIdFor("f.", "link" + std::to_string(type));
        ASSERT_EQ(0, symlink(elsewhere.file("target").c_str(), dir_.file(link).c_str()));
        const std::string emptyDir = qxfbtest::pkgIdFor("m.", "folder" + std::to_string(type));
        ASSERT_EQ(0, mkdir(dir_.file(emptyDir).c_str(), 0700));
        ListingShape::type = type;
        QxufSysCalls table = qxuf_defaultSys();
        table.readdir = ListingShape::readdir;
        qxuf_setSys(&table);
        qx_fb_storeScanFolder(ctx_, &list_, true, &tally_);
        qxuf_setSys(nullptr);
        EXPECT_EQ(std::vector<std::string>{good}, folder()) << log_.dump();
        EXPECT_EQ("someone else's file", qxfbtest::readFile(elsewhere.file("target")));
        EXPECT_EQ(1u, records().size());
        ASSERT_EQ(0, unlink(dir_.file(good).c_str()));
    }
}

// A companion whose package the listing did not show (placed by a sender
// after the listing passed its name) is asked of the folder before it is
// judged an orphan: it stays, counted.
TEST_F(StoreRebuildTest, CompanionWhosePackageTheListingMissedStays) {
    const FilePackage file = putFile("placed while the folder was listed", false);
    const FilePackage orphan = putFile("an orphan's package is gone", false);
    ASSERT_EQ(0, unlink(dir_.file(orphan.id).c_str()));
    ListingShape::hidden = "f.";
    QxufSysCalls table = qxuf_defaultSys();
    table.readdir = ListingShape::readdir;
    qxuf_setSys(&table);
    qx_fb_storeScanFolder(ctx_, &list_, true, &tally_);
    qxuf_setSys(nullptr);
    const std::vector<std::string> expected = {file.blobId, file.id, file.headerId};
    EXPECT_EQ(expected, folder()) << log_.dump();
    EXPECT_EQ(0u, tally_.entries);
    EXPECT_EQ(uint64_t{payloadOf(file.headerId)} + payloadOf(file.blobId), tally_.bytes);
}

}  // namespace
