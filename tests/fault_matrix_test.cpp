// Faults of the working folder's file calls, through the public functions
// only: the Nth call of one kind (open, write, pwrite, fsync, the renames,
// link, unlink, mkdir, the folder listing, the stats and the reads) fails
// with ENOSPC, EIO, EXDEV, EACCES or EROFS, once, during a send (calls of
// the sending thread), during a delivery (calls of the service thread) or
// during a start that rebuilds the queue from a folder holding feedback,
// in private and in shared-context mode, for every N until no call of that
// kind is left to fail; then every call of the kind fails for a whole send
// or drain. After each fault:
// - a send or add that failed returned one of its documented codes, and
//   the folder holds nothing of that feedback once its handle is gone;
// - no send whose file or folder sync failed returned 0;
// - every acknowledged feedback reaches the server byte for byte, and
//   nothing the host was not told was queued arrives;
// - the service that met the fault goes on and delivers the rest, and the
//   batch pool is empty again once the folder is.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "fbs_server.h"
#include "log_capture.h"
#include "process_helpers.h"
#include "qxfbeng.h"
#include "sys_fault.h"
#include "temp_dir.h"

using qxfbtest::FbsServer;
using qxfbtest::Sys;
using qxfbtest::SysFault;
using qxfbtest::Threads;

namespace {

constexpr int kWaitSeconds = 60;       // bound of every wait for a condition
constexpr uint32_t kPoolKiB = 256;     // BATCH_POOL_SIZE of the matrix
constexpr uint32_t kEntryNum = 4;      // a file and a dump feedback wake the service
constexpr uint64_t kMaxSweep = 400;    // bound of N, far above any kind's count

enum class Phase { Send, Delivery, Start };

struct MatrixCase {
    const char *name;
    Sys kind;
    Phase phase;
    bool shared;
};

void PrintTo(const MatrixCase &c, std::ostream *os) { *os << c.name; }

std::vector<MatrixCase> allCases() {
    static const struct {
        const char *name;
        Sys kind;
    } kKinds[] = {{"Open", Sys::Open},       {"Write", Sys::Write},
                  {"Pwrite", Sys::Pwrite},   {"Fsync", Sys::Fsync},
                  {"RenameNoReplace", Sys::RenameNoReplace},
                  {"Rename", Sys::Rename},   {"Link", Sys::Link},
                  {"Unlink", Sys::Unlink},   {"Mkdir", Sys::Mkdir},
                  {"Opendir", Sys::Opendir}, {"Readdir", Sys::Readdir},
                  {"Fstat", Sys::Fstat},     {"Lstat", Sys::Lstat},
                  {"Read", Sys::Read},       {"Pread", Sys::Pread}};
    static std::vector<std::string> names;  // owns the case names
    std::vector<MatrixCase> cases;
    names.reserve(2 * 3 * (sizeof kKinds / sizeof kKinds[0]));
    for (bool shared : {false, true}) {
        for (Phase phase : {Phase::Send, Phase::Delivery, Phase::Start}) {
            for (const auto &k : kKinds) {
                names.push_back(std::string(shared ? "Shared" : "Private") +
                                (phase == Phase::Send       ? "Send"
                                 : phase == Phase::Delivery ? "Delivery"
                                                            : "Start") +
                                k.name);
                cases.push_back({names.back().c_str(), k.kind, phase, shared});
            }
        }
    }
    return cases;
}

std::string sha1Hex(const std::string &data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

// Bytes that differ from one feedback to the next (so that no file is a
// duplicate of an earlier one).
std::string content(const std::string &seed, size_t size) {
    std::string out;
    out.reserve(size + 64);
    for (uint32_t i = 0; out.size() < size; ++i) out += seed + ":" + std::to_string(i * 2654435761u) + "\n";
    out.resize(size);
    return out;
}

// What the server must receive for one acknowledged feedback.
struct Expected {
    std::string seq;                   // its "X-Seq" header line
    std::string blobSha;               // of its BLOB
    std::vector<std::string> files;    // SHA-1s of files (and of a dump's file part)
    std::vector<std::string> dumps;    // SHA-1s of dump parts
};

enum class Shape { File, Dump, Flush };

// Documented failures of QX_FB_addFbData / QX_FB_addFbMemoryDump and of
// QX_FB_sendFbData for a folder whose calls fail.
const std::set<int32_t> kAddCodes = {QX_FB_ERR_CONTENT_CREATE, QX_FB_ERR_PKG_SIZE,
                                     QX_FB_ERR_RCM_INIT};
const std::set<int32_t> kSendCodes = {
    QX_FB_ERR_PKG_OPEN_READ, QX_FB_ERR_PKG_OPEN_RW,   QX_FB_ERR_NO_MEMORY,
    QX_FB_ERR_CONTENT_CREATE, QX_FB_ERR_INTERNAL_COMPOSE, QX_FB_ERR_HEADER_BLOCK_FULL,
    QX_FB_ERR_DATA_SIZE,     QX_FB_ERR_PKG_SIZE,      QX_FB_ERR_FILE_RENAME,
    QX_FB_ERR_EXTRA_HEADERS, QX_FB_ERR_HEADER_BACKUP};

// An engine on a fresh folder against the shared reference server, with
// the helpers that send and check feedback.
class FolderFaultTest : public ::testing::Test {
protected:
    void setUpEngine(bool shared) {
        ASSERT_EQ(QX_FB_OK, QX_FB_initEng(shared ? QX_FB_INIT_TYPE_SHARED : QX_FB_INIT_TYPE_PRIVATE,
                                          nullptr));
        ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(dir_.path().c_str(), &ctx_)) << log_.dump();
        ASSERT_NO_FATAL_FAILURE(qxfbtest::useSharedServer(ctx_, &server_));
        setU32(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, kEntryNum);
        setU32(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 0);
        setU32(QX_FB_CTX_OPT_BATCH_POOL_SIZE, kPoolKiB);
        setU32(QX_FB_CTX_OPT_RATE_LIMIT, 0);
    }
    void TearDown() override {
        if (ctx_ != nullptr) {
            (void)QX_FB_stopService(ctx_);
            EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_)) << log_.dump();
        }
        QX_FB_uninitEng();
    }

    void setU32(uint32_t opt, uint32_t value) {
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, opt, &value, sizeof value));
    }

    // The folder's entries, dot files (lock file, back-off state) left out.
    std::vector<std::string> folder() const {
        std::vector<std::string> out;
        DIR *d = opendir(dir_.path().c_str());
        if (d == nullptr) return out;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    // One feedback of the given shape, sent on this thread. 0 when it was
    // acknowledged (and `*out` says what the server must get), else the
    // code of the call that failed, checked against that call's documented
    // codes. `syncFailed` tells whether a fault was injected into a sync
    // during the send.
    int32_t sendOne(Shape shape, const std::string &seq, const SysFault *fault, Expected *out,
                    bool *syncFailed) {
        *syncFailed = false;
        FbHandle *h = nullptr;
        EXPECT_EQ(QX_FB_OK, QX_FB_createHandle(ctx_, &h)) << log_.dump();
        if (h == nullptr) return QX_FB_ERR_FAILURE;
        const std::string xSeq = "Seq=" + seq;
        const std::pair<uint32_t, std::string> props[] = {
            {QX_FB_HANDLE_PROP_SID, "fault-matrix"}, {QX_FB_HANDLE_PROP_PID, "matrix"},
            {QX_FB_HANDLE_PROP_PVER, "1.0"},         {QX_FB_HANDLE_PROP_PLC, "en-US"},
            {QX_FB_HANDLE_PROP_PPF, "Linux"},        {QX_FB_HANDLE_PROP_X_HEADER, xSeq}};
        for (const auto &p : props) {
            EXPECT_EQ(QX_FB_OK, QX_FB_setHandleProp(h, p.first, p.second.c_str(),
                                                    static_cast<uint32_t>(p.second.size() + 1)));
        }
        Expected e;
        e.seq = seq;
        const std::string blob = content("blob " + seq, 700);
        e.blobSha = sha1Hex(blob);
        auto failed = [&](int32_t rc, const std::set<int32_t> &codes, const char *what) {
            EXPECT_TRUE(codes.count(rc) == 1) << what << " returned " << rc << "\n" << log_.dump();
            EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
            return rc;
        };
        int32_t rc = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, blob.data(),
                                     static_cast<uint32_t>(blob.size()));
        if (rc != QX_FB_OK) return failed(rc, kAddCodes, "BLOB add");
        if (shape == Shape::Dump) {
            const std::string part = content("dump file part " + seq, 1500);
            const std::string dump = content("dump " + seq, 2600);
            const std::string path = src_.file("part-" + seq);
            qxfbtest::writeFile(path, part);
            rc = QX_FB_addFbMemoryDump(h, QX_FB_DUMP_FILE_BY_PATH, path.c_str(),
                                       static_cast<uint32_t>(path.size() + 1),
                                       QX_FB_DUMP_DATA_BY_CNT, dump.data(),
                                       static_cast<uint32_t>(dump.size()));
            if (rc != QX_FB_OK) return failed(rc, kAddCodes, "dump add");
            e.files.push_back(sha1Hex(part));
            e.dumps.push_back(sha1Hex(dump));
        } else {
            const int count = shape == Shape::File ? 1 : 3;
            for (int i = 0; i < count; ++i) {
                const std::string file = content("file " + seq + "/" + std::to_string(i), 2500 + 100 * i);
                rc = QX_FB_addFbData(h, QX_FB_DATA_FILE_BY_CNT_END, file.data(),
                                     static_cast<uint32_t>(file.size()));
                if (rc != QX_FB_OK) return failed(rc, kAddCodes, "file add");
                e.files.push_back(sha1Hex(file));
            }
        }
        const uint64_t syncsBefore = fault != nullptr ? fault->injected() : 0;
        const bool syncKind = syncFaults_;
        rc = QX_FB_sendFbData(h, 0);
        *syncFailed = syncKind && fault != nullptr && fault->injected() > syncsBefore;
        if (rc != QX_FB_OK) return failed(rc, kSendCodes, "send");
        EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
        *out = e;
        return QX_FB_OK;
    }

    // Whether everything of `e` is on the server.
    static bool arrived(const Expected &e, const std::vector<std::string> &index) {
        bool blob = false;
        std::multiset<std::string> files;
        std::multiset<std::string> dumps;
        for (const std::string &line : index) {
            const std::string endpoint = qxfbtest::jsonField(line, "endpoint");
            if (endpoint == "fb_blob" && line.find("[\"X-Seq\", \"" + e.seq + "\"]") != std::string::npos &&
                qxfbtest::jsonField(line, "data_sha1") == e.blobSha) {
                blob = true;
            } else if (endpoint == "fb_blend" && qxfbtest::jsonField(line, "ok") == "true") {
                files.insert(qxfbtest::jsonField(line, "data_sha1"));
            } else if (endpoint == "fb_dump" && qxfbtest::jsonField(line, "ok") == "true") {
                dumps.insert(qxfbtest::jsonField(line, "data_sha1"));
            }
        }
        if (!blob) return false;
        for (const std::string &f : e.files) {
            if (files.count(f) == 0) return false;
        }
        for (const std::string &d : e.dumps) {
            if (dumps.count(d) == 0) return false;
        }
        return true;
    }

    // The Seq values of every BLOB the server got.
    static std::set<std::string> seqsOf(const std::vector<std::string> &index) {
        std::set<std::string> out;
        const std::string key = "[\"X-Seq\", \"";
        for (const std::string &line : index) {
            const size_t at = line.find(key);
            if (at == std::string::npos) continue;
            const size_t start = at + key.size();
            out.insert(line.substr(start, line.find('"', start) - start));
        }
        return out;
    }

    // The batch pool holds nothing: a BLOB of the whole capacity fits.
    bool poolEmpty() {
        FbHandle *h = nullptr;
        if (QX_FB_createHandle(ctx_, &h) != QX_FB_OK) return false;
        const std::string whole(kPoolKiB * 1024u, 'p');
        const int32_t rc = QX_FB_addFbData(h, QX_FB_DATA_BLOB_END, whole.data(),
                                           static_cast<uint32_t>(whole.size()));
        EXPECT_EQ(QX_FB_OK, QX_FB_destroyHandle(&h));
        return rc == QX_FB_OK;
    }

    // A feedback of four entries: it wakes the service however many are
    // counted already.
    void trySendFlush() {
        Expected e;
        bool syncFailed = false;
        EXPECT_EQ(QX_FB_OK, sendOne(Shape::Flush, "flush", nullptr, &e, &syncFailed)) << log_.dump();
    }

    qxfbtest::LogCapture log_;
    qxfbtest::TempDir dir_;
    qxfbtest::TempDir src_;  // the dumps' file parts, outside the working folder
    QX_FB_CTX *ctx_ = nullptr;
    FbsServer *server_ = nullptr;
    bool syncFaults_ = false;  // the faults of sendOne's SysFault are fsync faults
};

class FaultMatrixTest : public FolderFaultTest, public ::testing::WithParamInterface<MatrixCase> {
protected:
    void SetUp() override {
        syncFaults_ = GetParam().kind == Sys::Fsync;
        setUpEngine(GetParam().shared);
    }

    // One run with the Nth call failing (with `sticky` that call and every
    // later one of the kind, until the fault is cleared): the number of
    // faults injected (0 once N is past the last call of the kind).
    uint64_t runOnce(uint64_t n, int err, bool sticky = false) {
        const MatrixCase &c = GetParam();
        const std::string round =
            std::to_string(n) + "-" + std::to_string(err) + (sticky ? "s" : "");  // unique per run
        server_->control(R"({"reset": true, "clear": true})");
        log_.clear();
        EXPECT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
        // A restart removes the temporaries of an earlier run. Packages stay
        // only where a run could not delete them after their delivery; this
        // run delivers them again.
        for (const std::string &name : folder()) {
            EXPECT_TRUE(name.compare(0, 2, "t.") != 0) << name;
        }
        std::vector<Expected> acked;
        std::set<std::string> attempted;
        uint64_t injected = 0;
        auto trySend = [&](Shape shape, const std::string &seq, const SysFault *fault) {
            const std::vector<std::string> before = folder();
            Expected e;
            bool syncFailed = false;
            attempted.insert(seq);
            const int32_t rc = sendOne(shape, seq, fault, &e, &syncFailed);
            if (rc == QX_FB_OK) {
                acked.push_back(e);
                EXPECT_FALSE(syncFailed) << "a send whose sync failed returned 0\n" << log_.dump();
                return;
            }
            // Nothing of the failed feedback is left: at most what was there.
            const std::vector<std::string> after = folder();
            std::vector<std::string> added;
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                                std::back_inserter(added));
            EXPECT_EQ(std::vector<std::string>{}, added) << "send " << seq << " failed with " << rc;
        };
        bool running = true;
        {
            if (c.phase != Phase::Send) trySend(Shape::File, round + "a", nullptr);
            if (c.phase == Phase::Start) {
                EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
            }
            SysFault fault;
            fault.failNth(c.kind, n, err, sticky, "",
                          c.phase == Phase::Delivery ? Threads::Others : Threads::Arming);
            if (c.phase == Phase::Start) {
                // The rebuild meets the fault: what it can not read now stays.
                const int32_t rc = QX_FB_startService(ctx_);
                running = rc == QX_FB_OK;
                EXPECT_TRUE(rc == QX_FB_OK || rc == QX_FB_ERR_FOLDER_ACCESS) << rc << "\n" << log_.dump();
            }
            if (c.phase == Phase::Send) trySend(Shape::File, round + "a", &fault);
            if (c.phase != Phase::Start) trySend(Shape::Dump, round + "b", &fault);
            if (c.phase == Phase::Delivery) {
                // The service has met the fault (a lasting one: for a whole
                // drain), or has delivered everything without reaching the
                // Nth call.
                EXPECT_TRUE(qxfbtest::waitFor(
                    [&] {
                        if (fault.injected() > 0) {
                            return !sticky ||
                                   log_.contains("] No package is waiting to transfer now!") ||
                                   log_.contains("] Feedback service waits ");
                        }
                        const auto index = server_->index();
                        return folder().empty() &&
                               std::all_of(acked.begin(), acked.end(),
                                           [&](const Expected &e) { return arrived(e, index); });
                    },
                    kWaitSeconds))
                    << log_.dump();
            }
            injected = fault.injected();
        }
        if (!running) {
            EXPECT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
        }
        // With the fault gone, a feedback of four entries wakes the service
        // however many are counted already.
        trySend(Shape::Flush, round + "c", nullptr);
        EXPECT_EQ(c.phase == Phase::Start ? 2u : 3u, attempted.size());
        // A file that could not be deleted stays: a temporary until the next
        // start, a delivered package until it is delivered again then.
        const bool leftovers = c.kind == Sys::Unlink && injected > 0;
        const bool delivered = qxfbtest::waitFor(
            [&] {
                const auto index = server_->index();
                return std::all_of(acked.begin(), acked.end(),
                                   [&](const Expected &e) { return arrived(e, index); }) &&
                       (leftovers || folder().empty());
            },
            kWaitSeconds);
        const std::vector<std::string> index = server_->index();
        for (const Expected &e : acked) {
            ackedSeqs_.insert(e.seq);
            if (!arrived(e, index)) {
                ++lost_;
                ADD_FAILURE() << "acknowledged feedback " << e.seq << " did not arrive";
            }
        }
        EXPECT_TRUE(delivered) << ::testing::PrintToString(folder()) << "\n" << log_.dump();
        for (const std::string &seq : attempted) {
            if (ackedSeqs_.count(seq) == 0) failedSeqs_.insert(seq);
        }
        // Duplicates of earlier runs may come; nothing whose send failed.
        for (const std::string &seq : seqsOf(index)) {
            EXPECT_TRUE(ackedSeqs_.count(seq) == 1)
                << "feedback " << seq << " arrived though its send failed";
        }
        if (!leftovers) {
            EXPECT_TRUE(qxfbtest::waitFor([&] { return poolEmpty(); }, kWaitSeconds))
                << "the batch pool is not empty with an empty folder\n" << log_.dump();
        }
        EXPECT_EQ(QX_FB_OK, QX_FB_stopService(ctx_)) << log_.dump();
        acked_ += acked.size();
        failedSends_ = failedSeqs_.size();
        return injected;
    }

    std::set<std::string> ackedSeqs_;  // of every run: later runs may bring duplicates
    std::set<std::string> failedSeqs_;
    size_t acked_ = 0;
    size_t failedSends_ = 0;
    size_t lost_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Calls, FaultMatrixTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<MatrixCase> &tp) {
                             return std::string(tp.param.name);
                         });

// Calls that a medium mounted read-only refuses with EROFS.
bool changesFolder(Sys kind) {
    switch (kind) {
        case Sys::Open: case Sys::Write: case Sys::Pwrite: case Sys::Fsync:
        case Sys::RenameNoReplace: case Sys::Rename: case Sys::Link: case Sys::Unlink:
        case Sys::Mkdir:
            return true;
        default:
            return false;
    }
}

// N runs from the first call of the kind to the first N that no run
// reaches. Each N fails once with one of ENOSPC, EIO, EXDEV and EACCES,
// which take turns, and, for a call that changes the folder, once with
// EROFS (the error the engine tells apart: a read-only folder). QXFB_FAULT_MATRIX_FROM=N
// starts the sweep at N, to reproduce one run.
TEST_P(FaultMatrixTest, OneFailureAtEachCallLosesNothing) {
    static const int kOthers[] = {ENOSPC, EIO, EXDEV, EACCES};
    const char *from = std::getenv("QXFB_FAULT_MATRIX_FROM");
    uint64_t runs = 0;
    for (uint64_t n = from != nullptr ? std::strtoull(from, nullptr, 10) : 1; n <= kMaxSweep; ++n) {
        uint64_t injected = 0;
        std::vector<int> errs = {kOthers[(n - 1) % (sizeof kOthers / sizeof kOthers[0])]};
        if (changesFolder(GetParam().kind)) errs.push_back(EROFS);
        for (int err : errs) {
            SCOPED_TRACE(std::string(qxfbtest::sysName(GetParam().kind)) + " #" +
                         std::to_string(n) + " " + std::strerror(err));
            injected += runOnce(n, err);
            ++runs;
            if (HasFailure()) break;
        }
        if (injected == 0 || HasFailure()) break;
    }
    // A lasting fault (a full disk, a medium gone read-only, a failing
    // card): every call of the kind fails for a whole send, or for a whole
    // drain of the service.
    for (int err : {ENOSPC, EIO, EXDEV, EACCES, EROFS}) {
        if (HasFailure()) break;
        SCOPED_TRACE(std::string("every ") + qxfbtest::sysName(GetParam().kind) + " " +
                     std::strerror(err));
        (void)runOnce(1, err, true);
        ++runs;
    }
    std::printf("%s: %llu runs, %zu acknowledged, %zu sends failed, %zu lost\n", GetParam().name,
                static_cast<unsigned long long>(runs), acked_, failedSends_, lost_);
}

// ---------------------------------------------------------------------------
// Concurrent senders and failing folder syncs: the renames that name the
// packages of a send and the syncs of the folder, in one order. A send
// that returned 0 must have had a sync of the folder begin after its last
// rename and succeed before the send returned; a failed sync covers
// nothing, whoever else waited for it.

class SyncLedger {
public:
    // Every `failEvery`th folder sync fails with EIO.
    explicit SyncLedger(uint64_t failEvery) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state() = State{};
        state().failEvery = failEvery;
        // Static: the service thread may still be inside a call through it
        // when the ledger goes.
        static const QxufSysCalls kTable = [] {
            QxufSysCalls t = qxuf_defaultSys();
            t.rename = [](const char *a, const char *b) {
                return placed(qxuf_defaultSys().rename(a, b));
            };
            t.renameNoReplace = [](const char *a, const char *b) {
                return placed(qxuf_defaultSys().renameNoReplace(a, b));
            };
            t.link = [](const char *a, const char *b) {
                return placed(qxuf_defaultSys().link(a, b));
            };
            t.fsync = sync;
            return t;
        }();
        qxuf_setSys(&kTable);
    }
    ~SyncLedger() { qxuf_setSys(nullptr); }
    SyncLedger(const SyncLedger &) = delete;
    SyncLedger &operator=(const SyncLedger &) = delete;

    static uint64_t now() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().clock;
    }
    // The last name given by this thread within (from, to], 0 when none.
    static uint64_t lastPlacement(uint64_t from, uint64_t to) {
        std::lock_guard<std::mutex> lock(state().mutex);
        uint64_t last = 0;
        for (const Placement &p : state().placements) {
            if (p.thread == std::this_thread::get_id() && p.at > from && p.at <= to) last = p.at;
        }
        return last;
    }
    // Whether a folder sync began after `after` and succeeded by `by`.
    static bool covered(uint64_t after, uint64_t by) {
        std::lock_guard<std::mutex> lock(state().mutex);
        for (const DirSync &d : state().syncs) {
            if (d.ok && d.begin > after && d.end <= by) return true;
        }
        return false;
    }
    static uint64_t failedSyncs() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().failed;
    }

private:
    struct Placement {
        uint64_t at;
        std::thread::id thread;
    };
    struct DirSync {
        uint64_t begin;
        uint64_t end;
        bool ok;
    };
    struct State {
        std::mutex mutex;
        uint64_t clock = 0;
        uint64_t failEvery = 0;
        uint64_t dirSyncs = 0;
        uint64_t failed = 0;
        std::vector<Placement> placements;
        std::vector<DirSync> syncs;
        State &operator=(State &&o) noexcept {
            clock = o.clock;
            failEvery = o.failEvery;
            dirSyncs = o.dirSyncs;
            failed = o.failed;
            placements = std::move(o.placements);
            syncs = std::move(o.syncs);
            return *this;
        }
    };
    static State &state() {
        static State s;
        return s;
    }
    static int placed(int rc) {
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().placements.push_back({++state().clock, std::this_thread::get_id()});
        }
        return rc;
    }
    static int sync(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return qxuf_defaultSys().fsync(fd);
        uint64_t begin;
        bool fail;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            begin = ++state().clock;
            fail = state().failEvery != 0 && ++state().dirSyncs % state().failEvery == 0;
            if (fail) ++state().failed;
        }
        const int rc = fail ? -1 : qxuf_defaultSys().fsync(fd);
        const int err = fail ? EIO : errno;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().syncs.push_back({begin, ++state().clock, rc == 0});
        }
        errno = err;
        return rc;
    }
};

class ConcurrentSyncTest : public FolderFaultTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { setUpEngine(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentSyncTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &tp) {
                             return std::string(tp.param ? "Shared" : "Private");
                         });

TEST_P(ConcurrentSyncTest, NoSendIsAcknowledgedOnAFailedFolderSync) {
    constexpr int kThreads = 4;
    constexpr int kSends = 12;
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(ctx_)) << log_.dump();
    std::mutex mutex;
    std::vector<Expected> acked;
    size_t failed = 0;
    size_t uncovered = 0;
    {
        SyncLedger ledger(2);  // every other folder sync fails
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kSends; ++i) {
                    const std::string seq = std::to_string(t) + "." + std::to_string(i);
                    Expected e;
                    bool syncFailed = false;
                    const uint64_t from = SyncLedger::now();
                    const int32_t rc =
                        sendOne(i % 3 == 0 ? Shape::File : Shape::Dump, seq, nullptr, &e, &syncFailed);
                    const uint64_t to = SyncLedger::now();
                    std::lock_guard<std::mutex> lock(mutex);
                    if (rc != QX_FB_OK) {
                        ++failed;
                        continue;
                    }
                    acked.push_back(e);
                    const uint64_t last = SyncLedger::lastPlacement(from, to);
                    if (last == 0 || !SyncLedger::covered(last, to)) ++uncovered;
                }
            });
        }
        for (std::thread &th : threads) th.join();
        EXPECT_GT(SyncLedger::failedSyncs(), 0u);
    }
    EXPECT_EQ(0u, uncovered) << "sends acknowledged without a successful folder sync after them";
    EXPECT_GT(failed, 0u);
    EXPECT_FALSE(acked.empty());
    // What was acknowledged is delivered; nothing of the failed sends is.
    trySendFlush();
    const bool delivered = qxfbtest::waitFor(
        [&] {
            const auto index = server_->index();
            return std::all_of(acked.begin(), acked.end(),
                               [&](const Expected &e) { return arrived(e, index); }) &&
                   folder().empty();
        },
        kWaitSeconds);
    EXPECT_TRUE(delivered) << ::testing::PrintToString(folder()) << "\n" << log_.dump();
    std::set<std::string> ackedSeqs;
    for (const Expected &e : acked) ackedSeqs.insert(e.seq);
    ackedSeqs.insert("flush");
    for (const std::string &seq : seqsOf(server_->index())) {
        EXPECT_EQ(1u, ackedSeqs.count(seq)) << "feedback " << seq << " arrived though its send failed";
    }
    std::printf("%d senders: %zu acknowledged, %zu failed, %llu folder syncs failed\n", kThreads,
                acked.size(), failed, static_cast<unsigned long long>(SyncLedger::failedSyncs()));
}

}  // namespace
