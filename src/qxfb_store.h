// The package store: the one owner of the working folder's packages.
//
// Every file-system call on a package, a companion ("h.", "d.", "i."), a
// key file or a temporary is made here, through the system-call table of
// src/util/qxuf_sys. The store also keeps the queue in memory (one index
// record per package: ID, kind, sizes, attempts, dedup key), the batch
// pool counters and the queue lists. The package module keeps the pure tag
// codec, the names and the IDs; the send path asks the store for writers,
// placement and registration; the service asks it for the next group and
// settles outcomes with it; the transport is handed loaded payloads and
// open upload sources, never a package ID to open.
#ifndef QXFB_STORE_H
#define QXFB_STORE_H

#include <cstddef>
#include <cstdint>

#include "qxfb_ctx.h"
#include "qxfb_pkg.h"

// ---------------------------------------------------------------------------
// Queue index: records, lists and batch pool counters.
//
// One record per queued package, in the heap of the process that owns the
// list it is on (shared-context mode: the process that runs the service;
// the counters live in the shared context record). A record holds what the
// service and the send path need without touching the file: the ID (its
// prefix letter and the 20 bytes its 40 hex digits stand for, from which the
// name is made again exactly), the kind bits, the payload sizes of the
// package and its "h."/"d." companions, the attempts and a dump's dedup key
// (20 bytes). Records come from a pool of fixed-size blocks: no allocation
// of its own per package.

constexpr uint32_t QXFB_PKG_DIGITS_SIZE = 20;  // bytes of an ID's 40 hex digits

struct FbPkgEntry {
    FbPkgEntry *next;
    uint32_t nPayloadSize;  // payload bytes of the package (0: not known yet)
    uint32_t nHeaderSize;   // payload bytes of its "h." companion (0: none known)
    uint32_t nDupBlobSize;  // payload bytes of its "d." companion (0: none known)
    uint8_t idDigits[QXFB_PKG_DIGITS_SIZE];   // the 40 hex digits of the ID
    uint8_t keyDigits[QXFB_PKG_DIGITS_SIZE];  // the dedup key's 40 hex digits
    char cPrefix;      // 'b', 'f' or 'm'; 0 for a record without an ID
    uint8_t pkgType;   // low two bits: 1 blob, 2 file/dump, 0 found in folder
    uint8_t nAttempts;  // transfer attempts as the tag counts them
    uint8_t nFlags;     // QXFB_ENTRY_* below
};

// pkgType bits.
constexpr uint8_t QXFB_PKG_KIND_MASK = 0x3;
constexpr uint8_t QXFB_PKG_KIND_UNKNOWN = 0;
constexpr uint8_t QXFB_PKG_KIND_BLOB = 1;
constexpr uint8_t QXFB_PKG_KIND_FILE = 2;
constexpr uint8_t QXFB_PKG_HAS_HEADER = 4;   // "h." companion
constexpr uint8_t QXFB_PKG_HAS_DUPBLOB = 8;  // "d." companion
constexpr uint8_t QXFB_PKG_HAS_DEDUPKEY = 16;  // "i." companion
// Found in the folder, but its tag (or a dump's key) could not be read yet:
// read again before the package goes in a group.
constexpr uint8_t QXFB_PKG_UNVERIFIED = 32;
// Its payload is not in the batch pool's used size yet (its file could not
// be stat'ed at the rebuild): added once it is known.
constexpr uint8_t QXFB_PKG_UNCOUNTED = 64;

// nFlags bits.
constexpr uint8_t QXFB_ENTRY_KEY_SET = 1;  // keyDigits holds a dedup key

// Texts made from a record, by value (a temporary lives to the end of the
// full expression: `qx_fb_storeEntryId(e).s` can go straight into a call).
struct FbPkgIdText {
    char s[QXFB_PKG_ID_SIZE];
};
struct FbDedupKeyText {
    char s[QXFB_DEDUP_KEY_SIZE];
};

// A zero-filled record from the pool, or null when memory is exhausted.
// Any thread; the pool has its own lock (held across fork by the fork
// handlers, so a child never finds it taken).
FbPkgEntry *qx_fb_storeNewEntry();
// Gives a record from qx_fb_storeNewEntry back (null: nothing). The
// pool's blocks go back to the system once no record is in use.
void qx_fb_storeFreeEntry(FbPkgEntry *e);
// Bytes of heap the pool holds now, its blocks included (for tests and
// benchmarks).
uint64_t qx_fb_storePoolHeapBytes();

// Sets the record's ID from a package name: "b.", "f." or "m." and 40
// lower-case hex digits. false (logged: "Package ID (...) can not be
// identified!") for anything else, which never goes into a request path;
// the record is left as it was.
[[nodiscard]] bool qx_fb_storeSetEntryId(FbPkgEntry *e, const char *pkgId);
// The package name of the record ("" for a record without an ID).
FbPkgIdText qx_fb_storeEntryId(const FbPkgEntry *e);
// The name of a file that belongs to the record's package: `prefix` (two
// characters, such as QXFB_PKG_PREFIX_HEADER) and the package's 40 digits.
FbPkgIdText qx_fb_storeEntryFileId(const FbPkgEntry *e, const char *prefix);
// Kind of the ID: "b."; "f." or "m."; "m.".
inline bool qx_fb_storeEntryIsBlob(const FbPkgEntry *e) { return e->cPrefix == 'b'; }
inline bool qx_fb_storeEntryIsFile(const FbPkgEntry *e) {
    return e->cPrefix == 'f' || e->cPrefix == 'm';
}
inline bool qx_fb_storeEntryIsDump(const FbPkgEntry *e) { return e->cPrefix == 'm'; }
// Sets the dedup key from its 40 lower-case hex digits; "" or null clears
// it. false (the record unchanged) for any other text.
[[nodiscard]] bool qx_fb_storeSetEntryKey(FbPkgEntry *e, const char *key);
// The dedup key's 40 digits, "" when the record has none.
FbDedupKeyText qx_fb_storeEntryKey(const FbPkgEntry *e);

// The package lists of the queue (FbPkgList of FbPkgEntry): records carry
// their own links, a list keeps head and tail. No function here takes a
// lock: whoever owns the list guards it.
//
// Appends `e` (its link is cleared).
void _listAppend(FbPkgList *list, FbPkgEntry *e);
// Moves every record of `src` to the end of `dst`; `src` is left empty.
void _listConcat(FbPkgList *dst, FbPkgList *src);
// Moves every record of `src` in front of `dst`; `src` is left empty.
void _listPrepend(FbPkgList *dst, FbPkgList *src);
// Takes the first record off (its link cleared), nullptr when empty.
FbPkgEntry *_listPop(FbPkgList *list);
uint32_t _listCount(const FbPkgList *list);
// Gives every record back to the pool and leaves the list empty.
void _freeList(FbPkgList *list);

// The batch pool counters of the context record: the used size (payload
// bytes of the queued packages, their "h."/"d." companions and the
// temporaries of contents being collected) and the batch entry count. Each
// call takes the batch pool lock (the caller must not hold it); sums
// saturate at UINT32_MAX and differences at 0.
void qx_fb_storeChargePool(QX_FB_CTX *ctx, uint64_t bytes);
void qx_fb_storeReleasePool(QX_FB_CTX *ctx, uint64_t bytes);
uint32_t qx_fb_storePoolUsed(QX_FB_CTX *ctx);
uint32_t qx_fb_storeEntryCount(QX_FB_CTX *ctx);
// Takes the bytes and (shared-context mode) the entries of deleted packages
// off the pool in one step. Returns the used size left.
uint32_t qx_fb_storeSettleDeleted(QX_FB_CTX *ctx, uint64_t freed, uint32_t deleted);
// Registers the records of one send: `entries` more batch entries and, in
// private mode, the records appended to the incoming list (`list` is left
// empty). Shared-context mode: the service finds the packages in the
// folder, and `list` stays the caller's.
void qx_fb_storeQueueIncoming(QX_FB_CTX *ctx, FbPkgList *list, uint32_t entries);
// Sums without the lock, for callers that hold it.
uint32_t qx_fb_storeAddSaturated(uint32_t used, uint64_t bytes);
uint32_t qx_fb_storeSubSaturated(uint32_t used, uint64_t bytes);

// ---------------------------------------------------------------------------
// Rebuild: the index made afresh from one listing of the folder.

// The rebuild lists the folder once and reads each package's tag once (one
// open, one fstat, one read of the tag block, one close; a dump's key file
// likewise), so that a start over 10^6 queued packages costs little more
// than a scan that opens each and reads its tag. Only proof deletes: a tag
// block read whole that fails its check, a tag whose size is not the file's
// payload, the all-zero tag of a package under construction, a file that
// ends within its tag block, a dump without a readable key, a companion
// whose package is known to be missing. A package that can not be opened,
// stat'ed or read now (EIO, EMFILE, EACCES, ...) is queued unverified (and,
// when not even its size is known, uncounted) and read again before it goes
// in a group. Only the engine's own names (qx_fb_classifyFolderName) are
// touched; anything else under them that is not a regular file (a link, a
// FIFO, a folder) is removed where that is possible.

// Size of a file of the folder (a bare name) with its tag block, by path;
// -1 when it does not exist or is not a regular file (a folder or a link is
// no package, and owns no companions), QXFB_STORE_SIZE_UNKNOWN when it could
// not be queried now. Quiet: used where a missing file is the normal case.
constexpr int64_t QXFB_STORE_SIZE_UNKNOWN = -2;
int64_t qx_fb_storeFileSize(const QX_FB_CTX *ctx, const char *name);
// Payload bytes of a package file of `fileSize` bytes (0 for a file shorter
// than the tag block, or of unknown size).
uint64_t qx_fb_storePayloadOfFile(int64_t fileSize);

// What one listing found, for the counters and the log.
struct FbRebuildTally {
    bool opened;    // the folder could be listed
    bool complete;  // the listing was read to its end and every record allocated
    uint32_t entries;
    uint64_t bytes;  // payload bytes of the entries and their h./d. companions
    uint32_t foreign;  // entries whose names are not the engine's (left alone)
    char firstForeign[256];
    uint32_t tagsRead;    // tag blocks read whole, good or bad
    uint32_t badTags;     // of them, failed their check: deleted
    uint32_t badDigests;  // of those, failed the digest (another info key?)
};

// Lists the working folder into `into` (appended): a record for every
// package ("b.", "f.", "m."), with its companions' sizes; companions whose
// package is missing and dumps without their key are removed, and so are
// temporaries when `removeStrays`. The caller holds the Blob transaction
// mutex (shared-context mode) and owns `into`. On a failed allocation or
// a failed read of the listing it stops (tally->complete false), nothing is
// judged against the part listed, and what was found stays in `into`.
void qx_fb_storeScanFolder(QX_FB_CTX *ctx, FbPkgList *into, bool removeStrays,
                           FbRebuildTally *tally);

// The counting part of a rebuild, after the scan (no lock held; takes the
// batch pool lock). `first`: the first rebuild of this process for the
// context (always in private mode): the used size gains the bytes found
// (unless `keepUsed`), and in shared-context mode the batch entry count
// becomes the number of entries found and the rebuilt-once mark is set.
void qx_fb_storeFinishRebuild(QX_FB_CTX *ctx, bool first, const FbRebuildTally &tally,
                              bool keepUsed = false);

// The rebuilt-once mark, per process and per context: set once this process
// has built the lists of a shared context from its folder. A child forked
// afterwards has not rebuilt anything itself, so a mark counts only in the
// process that set it. Reserve makes sure the context has a cleared mark
// (false when memory is exhausted), so that setting it later can not fail.
[[nodiscard]] bool qx_fb_storeReserveRebuiltMark(const QX_FB_CTX *ctx);
bool qx_fb_storeIsRebuiltOnce(const QX_FB_CTX *ctx);
void qx_fb_storeDropRebuiltMark(const QX_FB_CTX *ctx);

// Removes every temporary ("t." and a GUID, nothing else) in the folder
// and gives the payload bytes they held back to the batch pool. Called
// while no live process has a handle (so none is being written) and with
// the Blob transaction mutex held (so no send moves one into place).
void qx_fb_storeRemoveOrphanTemps(QX_FB_CTX *ctx);

// ---------------------------------------------------------------------------
// Send side: writers, placement, registration, shared folder syncs.
//
// A send writes each of its files whole under a fresh temporary name
// (staging), makes all of them durable together (writeback of every one is
// started before the first is synced, so that one journal commit carries
// them), renames them into place and then waits for a folder sync that
// began after its renames. Folder syncs are shared: one covers every rename
// made in this process before it started, so that concurrent senders of a
// process pay for one between them.

// Contents of a handle up to this many stored bytes stay in the handle's
// memory until the send, which writes them once into their package; larger
// ones are written into a temporary as they are added.
constexpr uint32_t QXFB_STORE_MEM_CONTENT_MAX = 32768;

// A file of a send written under a temporary name, not yet in place.
struct FbStagedFile {
    char tmpId[QXFB_PKG_ID_SIZE];  // empty: nothing staged
    int32_t fd;                    // open until committed, else -1
};

// Creates a fresh temporary "t." file (exclusively) and writes the `len`
// bytes of `image` into it: a whole package, tag block first, or a key
// file. 0, or -704 (logged) with nothing left behind.
[[nodiscard]] int32_t qx_fb_storeStage(const QX_FB_CTX *ctx, FbStagedFile *out, const void *image,
                                       size_t len);

// Makes the `n` staged files durable together: writeback of all of them is
// started, then each is synced and closed. 0, or -704 (logged) when any of
// them could not be synced or closed; every staged file is then deleted.
// Entries with nothing staged are skipped.
[[nodiscard]] int32_t qx_fb_storeCommitStaged(const QX_FB_CTX *ctx, FbStagedFile *files, size_t n);

// Closes and deletes whatever of the `n` entries is still staged.
void qx_fb_storeDropStaged(const QX_FB_CTX *ctx, FbStagedFile *files, size_t n);

// Waits for the first sync of the working folder that begins after this
// call, made by this thread or shared with another sender of this process.
// 0, or -704 (logged once, by the thread that ran the sync) when that sync
// failed: whatever was renamed into the folder before the call may then be
// lost, and must not be reported as stored.
[[nodiscard]] int32_t qx_fb_storeSyncFolder(QX_FB_CTX *ctx);

// For tests: the senders of this process registered for a folder sync that
// has not begun yet.
size_t _storeFolderSyncWaiting();

// ---------------------------------------------------------------------------
// Delivery side: the next group loaded, outcomes settled.
//
// Runs on the service thread, the one owner of the tag reads and rewrites
// of queued packages: a tag is read when its package is loaded for a step
// and written back only by qx_fb_storeCountAttempt, so no read can meet a
// rewrite half done. A BLOB package costs one open, one fstat, one read of
// tag and payload and one close to load, and one unlink once delivered;
// its attempt count is written only when a request that the server
// answered failed and the package stays.

// BLOB packages in one group, and the payload bytes of a group of several
// (a single package may be larger).
constexpr uint32_t QXFB_STORE_GROUP_MAX = 16;
constexpr uint32_t QXFB_STORE_GROUP_BYTES = 16384;

// What loading a package found.
enum class FbLoad : uint8_t {
    kLoaded,  // read whole and checked: it is in the group
    kNoRoom,  // its payload would take the group past QXFB_STORE_GROUP_BYTES: not read
    kGone,    // no more, or proved bad (deleted)
    kLater,   // could not be opened, stat'ed or read now (logged): it stays queued
};

// The BLOB packages of one request, loaded: the records of their decrypted
// payloads (each less its padding line) back to back, which is both what
// PRE_FEEDBACK_FUNC is shown and the request body, and each package's tag
// as read. Holds up to QXFB_STORE_GROUP_BYTES of payload without heap
// memory; a single larger package takes a heap buffer of its size.
class FbBlobGroup {
public:
    FbBlobGroup() = default;
    ~FbBlobGroup();
    FbBlobGroup(const FbBlobGroup &) = delete;
    FbBlobGroup &operator=(const FbBlobGroup &) = delete;

    uint32_t count() const { return count_; }
    uint8_t *body() { return heap_ != nullptr ? heap_ : fixed_; }
    uint32_t bodyLen() const { return bodyLen_; }
    // The tag of the i-th package loaded (its attempts as on disk).
    FbPkgTag &tag(uint32_t i) { return tags_[i]; }
    // The i-th package had no line feed among the first 8 bytes of its
    // payload: its record is not in the body.
    bool malformed(uint32_t i) const { return (malformed_ & (1U << i)) != 0; }

private:
    friend FbLoad qx_fb_storeLoadBlob(QX_FB_CTX *ctx, FbPkgEntry *entry, FbBlobGroup *group,
                                      uint64_t *freed);
    uint32_t count_ = 0;
    uint32_t bodyLen_ = 0;
    uint32_t payloadTotal_ = 0;
    uint32_t malformed_ = 0;
    uint8_t *heap_ = nullptr;
    FbPkgTag tags_[QXFB_STORE_GROUP_MAX] = {};
    alignas(8) uint8_t fixed_[QXFB_STORE_GROUP_BYTES + QXFB_PKG_TAG_BLOCK_SIZE];
};

// Loads the "b." package of `entry` into `group` (which must have room for
// one more): one open, one fstat, one read of the whole file, one close;
// tag checked, payload decrypted, padding line dropped. A package found bad
// is deleted, and the payload bytes its file held are added to *freed for
// the caller to take off the batch pool. An entry not yet in the pool's
// used size (QXFB_PKG_UNCOUNTED) is counted once its size is known; its
// QXFB_PKG_UNVERIFIED bit is cleared once its tag has been read. The entry
// stays the caller's.
[[nodiscard]] FbLoad qx_fb_storeLoadBlob(QX_FB_CTX *ctx, FbPkgEntry *entry, FbBlobGroup *group,
                                         uint64_t *freed);

// Writes *tag, its attempts increased by one, back into the package `id`
// (open, fstat, write of the tag block, close). 0, 1 when the folder is
// read-only (nothing written, said once per service start), -1 when it
// could not be written (logged; the count on disk stays as it was).
[[nodiscard]] int32_t qx_fb_storeCountAttempt(const QX_FB_CTX *ctx, const char *id, FbPkgTag *tag);

// Deletes a delivered or dropped BLOB package whose payload of
// `payloadSize` bytes is in the pool (added to *freed) and frees `entry`.
// A failed unlink is logged; the file is then found again at the next
// start and sent once more.
void qx_fb_storeDropBlob(QX_FB_CTX *ctx, FbPkgEntry *entry, uint32_t payloadSize, uint64_t *freed);

#endif  // QXFB_STORE_H
