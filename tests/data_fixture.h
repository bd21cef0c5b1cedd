// Shared pieces of the handle, content and send tests: a context with its
// required options, handles made through the internal operations, and
// readers that decrypt the package files of the working folder.
#ifndef QXFB_TEST_DATA_FIXTURE_H
#define QXFB_TEST_DATA_FIXTURE_H

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "qxfb_crypt.h"
#include "qxfb_ctx.h"
#include "qxfb_store.h"
#include "qxfb_data.h"
#include "qxfb_handle.h"
#include "qxfb_pkg.h"
#include "qxfb_service.h"

namespace qxfbtest {

inline std::vector<std::string> withPrefix(const std::vector<std::string> &names,
                                           const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &n : names) {
        if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
    }
    return out;
}

// A package file taken apart: its tag and its payload, decrypted (whole
// blocks from the payload start; a final partial block is clear anyway).
struct Package {
    bool ok = false;
    FbPkgTag tag{};
    std::string stored;  // payload as on disk
    std::string plain;   // payload decrypted
    std::string raw;     // whole file
};

inline Package readPackage(const std::string &path) {
    Package p;
    p.raw = readFile(path);
    if (p.raw.size() < QXFB_PKG_TAG_BLOCK_SIZE) return p;
    uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
    std::memcpy(block, p.raw.data(), sizeof block);
    if (_unpackFbPkgTag(block, &p.tag) != 0) return p;
    p.stored = p.raw.substr(QXFB_PKG_TAG_BLOCK_SIZE);
    p.plain = p.stored;
    qx_fb_decryptInfo(&p.plain[0], static_cast<uint32_t>(p.plain.size()));
    p.ok = true;
    return p;
}

// Bytes 0..n-1 with a pattern that differs in every block.
inline std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return s;
}

inline std::string hexOf(const uint8_t digest[20]) {
    char text[41];
    sha1ToHex(digest, text);
    return text;
}

inline std::string sha1Hex(const std::string &data) {
    uint8_t digest[20];
    sha1(data.data(), static_cast<uint32_t>(data.size()), digest);
    return hexOf(digest);
}

// An initialised engine with one context whose required options are set.
// Handles are made with the internal operations (no service needed) and
// destroyed afterwards; entries left in the incoming list are freed.
class DataTest : public EngineTest {
protected:
    explicit DataTest(uint32_t initType = QX_FB_INIT_TYPE_PRIVATE) : EngineTest(initType) {}

    void SetUp() override {
        EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
        setRequiredOptions(ctx_);
    }
    void TearDown() override {
        for (FbHandle *&h : handles_) {
            if (h != nullptr) (void)qx_fb_destroyHandle(&h);
        }
        if (ctx_ != nullptr) {
            freeList(&ctx_->incomingList);
            ctx_->nOptFlags &= ~QXFB_FLAG_SERVICE_STARTED;
        }
        EngineTest::TearDown();
    }

    static void freeList(FbPkgList *list) { _freeList(list); }

    FbHandle *newHandle(QX_FB_CTX *ctx = nullptr) {
        FbHandle *h = nullptr;
        EXPECT_EQ(QX_FB_OK, qx_fb_createHandle(ctx != nullptr ? ctx : ctx_, &h)) << log_.dump();
        handles_.push_back(h);
        return h;
    }
    // Destroys a handle made by newHandle.
    void destroy(FbHandle *h) {
        for (FbHandle *&slot : handles_) {
            if (slot == h) {
                EXPECT_EQ(QX_FB_OK, qx_fb_destroyHandle(&slot));
                EXPECT_EQ(nullptr, slot);
            }
        }
    }

    static int32_t setProp(FbHandle *h, uint32_t id, const std::string &value) {
        return qx_fb_setHandleProp(h, id, value.c_str(), static_cast<uint32_t>(value.size() + 1));
    }
    static void setRequiredProps(FbHandle *h) {
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_SID, "sid-1"));
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PID, "pid-2"));
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PVER, "1.0"));
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PLC, "en-US"));
        ASSERT_EQ(QX_FB_OK, setProp(h, QX_FB_HANDLE_PROP_PPF, "arm"));
    }
    static int32_t add(FbHandle *h, uint32_t type, const std::string &data) {
        return qx_fb_addFbData(h, type, data.data(), static_cast<uint32_t>(data.size()));
    }
    static int32_t addPath(FbHandle *h, const std::string &path) {
        return qx_fb_addFbData(h, QX_FB_DATA_FILE_BY_PATH, path.c_str(),
                               static_cast<uint32_t>(path.size() + 1));
    }

    uint32_t poolUsed(QX_FB_CTX *ctx = nullptr) {
        QX_FB_CTX *c = ctx != nullptr ? ctx : ctx_;
        BatchPoolLock lock(c);
        return c->nBatchPoolUsed;
    }
    uint32_t entryCount(QX_FB_CTX *ctx = nullptr) {
        QX_FB_CTX *c = ctx != nullptr ? ctx : ctx_;
        BatchPoolLock lock(c);
        return c->nBatchEntryCount;
    }
    void setOption(uint32_t id, uint32_t value, QX_FB_CTX *ctx = nullptr) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx != nullptr ? ctx : ctx_, id, &value, sizeof value))
            << log_.dump();
    }

    void setSendFunc(QX_FB_SEND_FEEDBACK_FUNC fn, QX_FB_CTX *ctx = nullptr) {
        ASSERT_EQ(QX_FB_OK,
                  QX_FB_setCtxOpt(ctx != nullptr ? ctx : ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC,
                                  reinterpret_cast<const void *>(fn), sizeof(void *)))
            << log_.dump();
    }

    std::vector<std::string> files(const std::string &prefix = "") const {
        return withPrefix(listFolder(dir_.path()), prefix);
    }
    Package pkg(const std::string &id) const { return readPackage(dir_.file(id)); }

    // Payload bytes of every tagged package file in the folder: what the
    // batch pool used size must equal once no content is open.
    uint64_t folderPayload() const {
        uint64_t total = 0;
        for (const auto &n : files()) {
            if (n.compare(0, 2, "i.") == 0) continue;
            const std::string raw = readFile(dir_.file(n));
            if (raw.size() >= QXFB_PKG_TAG_BLOCK_SIZE)
                total += raw.size() - QXFB_PKG_TAG_BLOCK_SIZE;
        }
        return total;
    }

    std::vector<FbHandle *> handles_;
};

}  // namespace qxfbtest

#endif
