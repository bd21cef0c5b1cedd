// Package files: the files of the batch pool in a context's working folder.
//
// A package file is a 64-byte encrypted tag block followed by the payload,
// which is stored through the info encryption as one stream counted from
// offset 64 (whole 8-byte blocks encrypted, a final partial block in clear).
// The tag block is the packed package tag (36 bytes), the SHA-1 of those 36
// bytes (offset 36, 20 bytes) and 8 zero bytes, all encrypted; the SHA-1 is
// the only integrity check. Only proof deletes a package: a tag block read
// whole that fails the check, a tag whose size is not the file's payload,
// the all-zero tag of a package under construction, or a file that ends
// within its tag block. Whichever open operation finds such a package
// deletes it. A package that can not be opened, stat'ed or read for any
// other reason (EIO, EMFILE, ENFILE, ENOMEM, EACCES, ESTALE, ...) is left as
// it is, for a later try.
//
// The operations that look at an existing package can tell the caller why
// they failed through an optional `pErr`: 0 on success, ENOENT when there
// is no such file, QXFB_PKG_BAD or QXFB_PKG_BAD_DIGEST when the package was
// proved bad (and has been deleted), any other errno when it could not be read now and stays.
// qx_fb_isPkgGone() tells the first two from the rest.
//
// Package IDs are bare file names in the working folder, held in 43-byte
// buffers: a two-character prefix and a 36-character UUID text ("t." only)
// or 40 lower-case hex digits. Companions share the 40 digits of their
// package. Full paths are "<working folder>/<ID>" and must stay below 1024
// characters.
//
// Every operation uses only the context's working folder path, takes no lock
// and keeps no state: callers order their accesses to one package (in
// shared-context mode through the Blob transaction mutex) and do the batch
// pool accounting themselves. Files are created with mode 0600 (less the
// umask) and every descriptor is close-on-exec. Any thread.
#ifndef QXFB_PKG_H
#define QXFB_PKG_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "qxfb_ctx.h"

constexpr uint32_t QXFB_PKG_TAG_SIZE = 36;        // packed package tag
constexpr uint32_t QXFB_PKG_TAG_BLOCK_SIZE = 64;  // tag block at offset 0
constexpr uint32_t QXFB_PKG_ID_MAX_LEN = QXFB_PKG_ID_SIZE - 1;  // 42
constexpr uint32_t QXFB_DEDUP_KEY_LEN = QXFB_DEDUP_KEY_SIZE - 1;  // 40
// *pErr of a package proved bad (EBADMSG), and of one whose tag block did
// not decrypt to a tag with its digest (EILSEQ; written with another info
// key, or damaged there): both are deleted.
constexpr int QXFB_PKG_BAD = EBADMSG;
constexpr int QXFB_PKG_BAD_DIGEST = EILSEQ;

// Payload kinds (FbPkgTag::kind).
constexpr uint32_t QXFB_PKG_DATA_BLOB = 0;        // BLOB content
constexpr uint32_t QXFB_PKG_DATA_FILE = 1;        // file or memory-dump content
constexpr uint32_t QXFB_PKG_DATA_DUP_HEADER = 3;  // duplicate-blob header

// Package ID prefixes.
constexpr char QXFB_PKG_PREFIX_TEMP[] = "t.";      // content still being collected
constexpr char QXFB_PKG_PREFIX_BLOB[] = "b.";      // BLOB package
constexpr char QXFB_PKG_PREFIX_FILE[] = "f.";      // file package
constexpr char QXFB_PKG_PREFIX_DUMP[] = "m.";      // memory-dump package
constexpr char QXFB_PKG_PREFIX_HEADER[] = "h.";    // duplicate-blob header of f./m.
constexpr char QXFB_PKG_PREFIX_DUPBLOB[] = "d.";   // duplicate blob of f./m.
constexpr char QXFB_PKG_PREFIX_DEDUPKEY[] = "i.";  // dedup key of m., no tag block

// The package tag in memory. On disk it is 36 bytes, little-endian:
// reserved u32 @0, attempts u8 @4, three zero bytes, kind u32 @8, size u32
// @12, digest @16.
struct FbPkgTag {
    uint32_t reserved;   // always 0 on disk; a non-zero value is refused on read
    uint8_t attempts;    // transfer attempts; wraps after 255
    uint32_t kind;       // QXFB_PKG_DATA_*
    uint32_t size;       // plain payload bytes after the tag block
    uint8_t digest[20];  // SHA-1 of the content (kind 1), of the temporary
                         // package's 16 UUID bytes (kind 0), zero (kind 3)
};

// Size of the file (withTag non-zero) or of its payload (file size - 64,
// withTag 0). -1 when the ID is null, the path too long, the file can not be
// queried or is not a regular file (links are not followed; a missing
// package is logged at INFO only) or larger than
// INT32_MAX bytes (packages are far smaller; the value is never wrapped).
// A file shorter than 64 bytes measured with withTag 0 gives a negative
// value (-64..-1), which callers must treat as a failed query.
// *pErr: 0, or the errno of the failed query (EINVAL: not a regular file).
[[nodiscard]] int32_t qx_fb_getFbPkgSize(const QX_FB_CTX *ctx, const char *pkgId, int withTag,
                                         int *pErr = nullptr);

// A folder found read-only is said once (an ERROR at the first refused
// write, count or deletion); this makes the next refusal for `ctx` say it
// again. Called when a service starts.
void qx_fb_forgetReadOnlyNote(const QX_FB_CTX *ctx);

// true for a *pErr that means the package is no more: ENOENT or
// QXFB_PKG_BAD. Any other failure leaves the package queued.
bool qx_fb_isPkgGone(int err);

// Unlinks the file of the package. 0, -700 (null ID), -701 (path too long)
// or -6 (unlink failed).
int32_t qx_fb_deleteFbPkg(const QX_FB_CTX *ctx, const char *pkgId);

// Renames a package without ever replacing one: when the destination
// exists already, the source file is deleted, the destination left as it
// is, and -706 returned: this is how a second copy of content-addressed data
// is dropped. The check and the rename are one step, so of two writers
// racing for one name exactly one succeeds: a no-replace rename; where the
// file system has none, a hard link; where it has neither (vfat, exFAT), a
// check that the name is free and a plain rename, both under a lock that
// every writer of the folder holds (shared mode: the caller holds the Blob
// transaction mutex, as every placement of a send does; private mode: a
// lock of this module). The first placement in a folder finds which of the
// three the file system offers, and the folder keeps it. 0, -700, -701,
// -706 or -7.
[[nodiscard]] int32_t qx_fb_renameFbPkg(QX_FB_CTX *ctx, const char *srcId, const char *dstId);

// Renames `srcId` over `dstId`, replacing it: for a companion whose name
// is already owned by the caller. 0, -701 or -7.
[[nodiscard]] int32_t qx_fb_replaceFbPkg(const QX_FB_CTX *ctx, const char *srcId,
                                         const char *dstId);

// Opens a package read-only, reads and checks its tag into *tag. Returns a
// descriptor positioned at offset 64 that the caller owns, or -1. A file
// shorter than 64 bytes, a tag block that fails its check, a tag whose size
// is not the file's payload size and the all-zero tag of a package under
// construction are bad tags: the package is deleted (*pErr QXFB_PKG_BAD).
// Any other failure keeps it (*pErr its errno). Only regular files are
// opened; links are not followed and a FIFO does not block.
[[nodiscard]] int qx_fb_openFbPkgForReadOnly(const QX_FB_CTX *ctx, const char *pkgId,
                                             FbPkgTag *tag, int *pErr = nullptr);

// Opens a package read-write, positioned at offset 64; the caller owns the
// descriptor and gives it back with qx_fb_closeFbPkg. With `create`
// non-zero the file is created or truncated, *tag is zero-filled and a zero
// tag block is written (if that write fails, the file is deleted and -1
// returned). With `create` 0 the existing tag is read and checked into *tag,
// and a bad tag deletes the package as for read-only opens. -1 on failure,
// *pErr as for read-only opens.
[[nodiscard]] int qx_fb_openFbPkgForReadWrite(const QX_FB_CTX *ctx, const char *pkgId,
                                              int create, FbPkgTag *tag, int *pErr = nullptr);

// Creates a new file under a fresh temporary name "t." + GUID (`tmpId`,
// `guid` its 16 bytes), exclusively: a name that exists already is never
// opened, another GUID is tried. Returns the descriptor (read-write, at
// offset 0) or -1. Every package is written under such a name and renamed
// into place once complete, so that a package name only ever shows a whole
// package.
[[nodiscard]] int qx_fb_createTempFile(const QX_FB_CTX *ctx, char tmpId[QXFB_PKG_ID_SIZE],
                                       uint8_t guid[16]);
// The same with a zero tag block written, descriptor at offset 64, *tag
// zero-filled: a package under construction, finished by qx_fb_commitFbPkg.
[[nodiscard]] int qx_fb_createTempFbPkg(const QX_FB_CTX *ctx, char tmpId[QXFB_PKG_ID_SIZE],
                                        uint8_t guid[16], FbPkgTag *tag);

// qx_fb_closeFbPkg with the file synced to storage before it is closed:
// for a package about to be renamed into place.
[[nodiscard]] int32_t qx_fb_commitFbPkg(int fd, FbPkgTag *tag);

// Syncs the working folder, so that the names created, renamed or deleted
// in it so far survive a power cut. 0, or -704 (logged).
[[nodiscard]] int32_t qx_fb_syncWorkDir(const QX_FB_CTX *ctx);

// true when the `len` characters of `text` are lower-case hex digits and
// `text[len]` ends the string.
bool qx_fb_isPkgHexText(const char *text, size_t len);

// Writes *tag (its `reserved` field cleared in the caller's record first)
// as the tag block at offset 0 and closes the descriptor. 0 when the whole
// block was written and the close succeeded; -1 otherwise, in which case the
// package must be treated as not written (its tag on disk is stale or
// torn). The descriptor is closed in every case except a null tag, which
// writes nothing and leaves the descriptor to the caller. A negative
// descriptor is refused (-1, WARN).
[[nodiscard]] int32_t qx_fb_closeFbPkg(int fd, FbPkgTag *tag);

// Adds one transfer attempt to the tag of a package (an 8-bit count). 0, or
// -1 when it can not be opened (a bad tag deletes it) or the tag not written;
// 1 when the folder is read-only (the count is not written, said once per
// service start, like every write and deletion a read-only folder refuses).
int32_t qx_fb_countFbPkgAttempt(const QX_FB_CTX *ctx, const char *pkgId);

// Reads and checks the tag of a package into *tag without changing the file.
// 0, or -1 (a package with a bad tag block has been deleted by then; *pErr
// as for the opens).
[[nodiscard]] int32_t qx_fb_dupFbPkgDataTag(const QX_FB_CTX *ctx, const char *pkgId,
                                            FbPkgTag *tag, int *pErr = nullptr);

// Writes the 40 key bytes (no terminator needed) into the "i." companion of
// the "m." package `pkgId`: under a temporary name, synced, then renamed
// over it. 1 on success, 0 on failure.
[[nodiscard]] int qx_fb_savePkgDedupKey(const QX_FB_CTX *ctx, const char *pkgId,
                                        const char *key);

// Reads the dedup key of the "m." package `pkgId` into `key` (41 bytes,
// NUL-terminated). 1 with the 40-character key; 0 when the key file is
// missing or can not be opened, and also when it holds fewer than 40 bytes
// or anything but lower-case hex digits: such a key file counts as missing
// (*pErr QXFB_PKG_BAD) and `key` is left empty. *pErr ENOENT for a missing
// key file, any other errno when it could not be read now.
[[nodiscard]] int qx_fb_getPkgDedupKey(const QX_FB_CTX *ctx, const char *pkgId,
                                       char key[QXFB_DEDUP_KEY_SIZE], int *pErr = nullptr);

// The names the engine gives the entries of a working folder, and nothing
// else, are its own: the clean-ups touch no other entry. One table in
// qxfb_pkg.cpp lists the dot files it owns (lock file, configuration cache
// files, state files); extend it there.
enum class FbFolderName {
    kForeign,    // not a name the engine makes: never touched
    kPackage,    // "b.", "f." or "m." and 40 lower-case hex digits
    kCompanion,  // "h.", "d." or "i." and 40 lower-case hex digits
    kTemp,       // "t." and a lower-case GUID text (8-4-4-4-12 hex digits)
    kEngineDot,  // one of the engine's dot files
    kOtherDot,   // any other name beginning with "." (left alone, not reported)
};
FbFolderName qx_fb_classifyFolderName(const char *name);

// "m." (dumpFlag 1) or "f." (any other value) followed by `hexText`, cut to
// 42 characters.
void qx_fb_genFbPkgId(char out[QXFB_PKG_ID_SIZE], int dumpFlag, const char *hexText);

// The ID of the dedup key file of `pkgId`: its characters (at most 42) with
// the first two replaced by "i.".
void qx_fb_genDedupKeyFileId(char out[QXFB_PKG_ID_SIZE], const char *pkgId);

// 1 when the ID begins with "f." or "m." (resp. "m."), else 0 (also for null).
int qx_fb_isFilePkg(const char *pkgId);
int qx_fb_isDumpPkg(const char *pkgId);

// ---------------------------------------------------------------------------
// Building blocks of the operations above, declared here for their tests.

// "<working folder>/<pkgId>" into `out`. *pSize is the capacity of `out` on
// entry and the bytes needed (length + 1) on return, also when it is too
// small. Returns `out`, or null.
char *_genFbPkgPath(const QX_FB_CTX *ctx, const char *pkgId, char *out, uint32_t *pSize);

// Opens the package's file with `flags` | O_CLOEXEC, mode 0600. -1 on failure.
int _openFbPkg(const QX_FB_CTX *ctx, const char *pkgId, int flags);

// Packs *tag as it is (reserved included) with its SHA-1 into the 64-byte
// block and encrypts it. 0, or -1 for a null pointer.
int _packFbPkgTag(const FbPkgTag *tag, uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE]);

// Checks a tag block read whole from a package file of `fileSize` bytes:
// decrypts it in place and unpacks it into *tag. 0; QXFB_PKG_BAD_DIGEST when
// it does not decrypt to a tag with its digest; QXFB_PKG_BAD when the tag's
// size is not the file's payload or it is the all-zero tag of a package
// under construction. *tag is written only on success. Pure: the caller has
// made the file calls and deletes what this proves bad.
int qx_fb_checkFbPkgTagBlock(uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE], int64_t fileSize,
                             FbPkgTag *tag);

// Decrypts the block in place and unpacks it into *tag. -1 (tag untouched)
// for a null pointer, a SHA-1 mismatch or a non-zero reserved field.
int _unpackFbPkgTag(uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE], FbPkgTag *tag);

#endif  // QXFB_PKG_H
