// Package files for transfer tests and benchmarks, written through the
// package store as the send path writes them: created with
// qx_fb_openFbPkgForReadWrite, the payload encrypted as one stream, closed
// with its tag. Header-only and free of GoogleTest, so that benchmarks can
// use it too.
//
// A BLOB payload is the padding line (N spaces and a line feed), header
// lines "key=value\n" with a BSize line, the empty line and the BLOB data;
// what the server receives of it is the BLOB record: everything after the
// padding line.
#ifndef QXFB_TEST_PKG_MAKER_H
#define QXFB_TEST_PKG_MAKER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "qxfb_crypt.h"
#include "qxfb_ctx.h"
#include "qxfb_net.h"
#include "qxfb_pkg.h"
#include "qxfb_store.h"
#include "util/qxuf_io.h"

namespace qxfbtest {

inline std::string sha1Hex(const std::string &data) {
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(data.data(), static_cast<uint32_t>(data.size()), digest);
    char hex[QXFB_SHA1_HEX_SIZE];
    sha1ToHex(digest, hex);
    return hex;
}

// `prefix` ("b.", "f.", ...) and the SHA-1 text of `seed`.
inline std::string pkgIdFor(const char *prefix, const std::string &seed) {
    return prefix + sha1Hex(seed);
}

// The companion of `pkgId` with another prefix.
inline std::string companionId(const char *prefix, const std::string &pkgId) {
    return prefix + pkgId.substr(2);
}

// Writes a package file holding `plain` as its payload, with the given tag
// fields. false when the package store refuses.
inline bool writePackage(const QX_FB_CTX *ctx, const std::string &id, const std::string &plain,
                         uint32_t kind, uint8_t attempts = 0) {
    FbPkgTag tag;
    const int fd = qx_fb_openFbPkgForReadWrite(ctx, id.c_str(), 1, &tag);
    if (fd < 0) return false;
    std::string stored = plain;
    qx_fb_encryptInfo(&stored[0], static_cast<uint32_t>(stored.size()));
    const bool written = qxuf_writeFull(fd, stored.data(), stored.size());
    tag.attempts = attempts;
    tag.kind = kind;
    tag.size = static_cast<uint32_t>(plain.size());
    uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
    sha1(plain.data(), static_cast<uint32_t>(plain.size()), digest);
    if (kind != QXFB_PKG_DATA_DUP_HEADER) std::memcpy(tag.digest, digest, sizeof digest);
    return qx_fb_closeFbPkg(fd, &tag) == 0 && written;
}

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// The BLOB record of `data`: a BSize line, the extra lines, the empty line,
// the data.
inline std::string blobRecord(const std::string &data, const HeaderLines &lines = {}) {
    std::string record = "BSize=" + std::to_string(data.size()) + "\n";
    for (const auto &l : lines) record += l.first + "=" + l.second + "\n";
    return record + "\n" + data;
}

// A BLOB payload: `padding` spaces and a line feed, then the record.
inline std::string blobPayload(int padding, const std::string &record) {
    return std::string(static_cast<size_t>(padding), ' ') + "\n" + record;
}

// Loads the "b." packages `ids` (at most one group) through the store, as
// the service does (a package that is gone, bad, unreadable or over the
// group's byte limit is left out), and sends their records in one request.
// The transfer's result; 0 without a request when none could be loaded.
inline int32_t transferBlobs(QX_FB_CTX *ctx, const std::vector<std::string> &ids) {
    FbBlobGroup group;
    std::vector<FbPkgEntry> entries(ids.size());
    uint64_t freed = 0;
    for (size_t i = 0; i < ids.size() && group.count() < QXFB_STORE_GROUP_MAX; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        if (!qx_fb_storeSetEntryId(&entries[i], ids[i].c_str())) continue;
        entries[i].pkgType = QXFB_PKG_KIND_BLOB;
        (void)qx_fb_storeLoadBlob(ctx, &entries[i], &group, &freed);
    }
    if (group.count() == 0) return 0;
    return qx_fb_transferBlob(ctx, group.body(), group.bodyLen(), group.count());
}

// Attempt count in the tag of a package, -1 when its tag can not be read.
inline int attemptsOf(const QX_FB_CTX *ctx, const std::string &id) {
    FbPkgTag tag;
    if (qx_fb_dupFbPkgDataTag(ctx, id.c_str(), &tag) != 0) return -1;
    return tag.attempts;
}

// The decrypted payload of a package ("" when it can not be opened).
inline std::string readPayload(const QX_FB_CTX *ctx, const std::string &id) {
    FbPkgTag tag;
    FdGuard fd(qx_fb_openFbPkgForReadOnly(ctx, id.c_str(), &tag));
    if (fd.get() < 0) return "";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = qxuf_readFull(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    qx_fb_decryptInfo(&out[0], static_cast<uint32_t>(out.size()));
    return out;
}

// A file or memory-dump package with the companions the send path writes.
struct FilePackageSpec {
    std::string content;
    bool dump = false;
    bool header = true;   // "h." companion
    bool dupBlob = true;  // "d." companion
    bool dedupKey = false;  // "i." companion (dumps)
    std::string blobPayload;  // payload of the "d." companion; a default one when empty
    std::string key;          // dedup key text of a dump (40 hex digits)
    uint8_t attempts = 0;     // of the package and its "d." companion
};

inline FilePackageSpec fileSpec(const std::string &content) {
    FilePackageSpec spec;
    spec.content = content;
    return spec;
}

struct FilePackage {
    std::string id;       // "f." or "m." + SHA-1 of the content
    std::string headerId;
    std::string blobId;
    std::string keyId;
    std::string headerText;  // "FSize=...\nSha1Value=...\n"
    std::string record;      // the BLOB record of the "d." companion
};

inline bool writeFilePackage(const QX_FB_CTX *ctx, const FilePackageSpec &spec, FilePackage *out) {
    FilePackage p;
    const std::string digits = sha1Hex(spec.content);
    p.id = (spec.dump ? "m." : "f.") + digits;
    p.headerId = "h." + digits;
    p.blobId = "d." + digits;
    p.keyId = "i." + digits;
    p.headerText = "FSize=" + std::to_string(spec.content.size()) + "\nSha1Value=" + digits + "\n";
    std::string blob = spec.blobPayload;
    if (blob.empty()) {
        blob = blobPayload(5, blobRecord("dup blob of " + digits, {{"SID", "transfer-test"}}));
    }
    const size_t lf = blob.find('\n');
    p.record = lf == std::string::npos ? "" : blob.substr(lf + 1);
    if (!writePackage(ctx, p.id, spec.content, QXFB_PKG_DATA_FILE, spec.attempts)) return false;
    if (spec.header && !writePackage(ctx, p.headerId, p.headerText, QXFB_PKG_DATA_DUP_HEADER)) return false;
    if (spec.dupBlob && !writePackage(ctx, p.blobId, blob, QXFB_PKG_DATA_BLOB, spec.attempts)) return false;
    if (spec.dedupKey) {
        const std::string key = spec.key.empty() ? sha1Hex("key of " + digits) : spec.key;
        if (qx_fb_savePkgDedupKey(ctx, p.id.c_str(), key.c_str()) != 1) return false;
    }
    *out = p;
    return true;
}

// Content of `size` bytes that is not periodic in 8-byte blocks.
inline std::string patternContent(size_t size, uint32_t seed = 1) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace qxfbtest

#endif
