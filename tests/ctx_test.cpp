// Working folders, context records and context options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <new>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "process_helpers.h"
#include "qxfb_ctx.h"
#include "qxfb_pkg.h"
#include "qxfbeng.h"

using qxfbtest::EngineTest;
using qxfbtest::SharedEngineTest;
using qxfbtest::TempDir;

namespace {

// Makes nested folders below `base` so that the result is exactly `len`
// characters long.
std::string makeDeepDir(const std::string &base, size_t len) {
    // Builds the path one component at a time, because a single file name is limited to 255 bytes
    // on common Linux file systems. A `base` already `len` characters or longer comes back
    // unchanged. Callers compare the size of the result, which also catches the empty string
    // returned when a folder can not be made.
    std::string path = base;
    while (path.size() < len) {
        size_t room = len - path.size() - 1;  // minus the '/'
        size_t part = room > 200 ? 200 : room;
        // Example: base of 20 characters and len 222 give room 201 and part 200. Lowered to 199,
        // the path grows to 220, and the next pass adds "/d" to reach 222. Without this step the
        // path would stop at 221 and the next pass could add only a bare '/', which a resolved
        // path does not keep.
        if (room - part == 1) --part;  // leave room for a last component
        path += "/" + std::string(part, 'd');
        // EEXIST is accepted because PathLengthLimits calls this twice on the same base, and the
        // second, longer path shares its leading folders with the first.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
    }
    return path;
}

// ---------------------------------------------------------------------------
// Working folders

class WorkingFolder : public EngineTest {};

// Follows one context through its whole life and checks three traces of it together: the lock file
// on disk, the record's fields and the registry of working folders. Allocation must set them up,
// and freeing must take the file and the registration away again.
TEST_F(WorkingFolder, AllocFreeCreatesAndRemovesLockFile) {
    ctx_ = allocCtx();
    ASSERT_NE(nullptr, ctx_);
    EXPECT_TRUE(qxfbtest::fileExists(dir_.file(".inuse")));
    struct stat st;
    ASSERT_EQ(0, stat(dir_.file(".inuse").c_str(), &st));
    // The mask drops the file type bits of st_mode, so just the permissions are compared: read and
    // write for the owner, nothing for others.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_TRUE(log_.has("[INFO] Context has been successfully allocated!"));
    EXPECT_TRUE(log_.has("[DEBUG] Full path of working folder: '" + dir_.path() + "'"));
    // A fresh record: nothing set, defaults in place.
    EXPECT_EQ(nullptr, ctx_->pCert);
    EXPECT_EQ(0u, ctx_->nOptFlags);
    // 5242880 is 5 * 1024 * 1024.
    EXPECT_EQ(5242880u, ctx_->nSizeLimit);
    EXPECT_EQ(0xFFFFFFFFu, ctx_->nProxyAuthMask);
    EXPECT_STREQ(dir_.path().c_str(), ctx_->szWorkDir);
    EXPECT_TRUE(qx_fb_isWorkDirRegistered(dir_.path().c_str()));
    // Freeing takes the address of the pointer and sets it to null, so the caller is not left with
    // a stale context.
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_));
    EXPECT_EQ(nullptr, ctx_);
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file(".inuse")));
    EXPECT_FALSE(qx_fb_isWorkDirRegistered(dir_.path().c_str()));
    EXPECT_TRUE(log_.has("[INFO] Context has been successfully freed!"));
}

// The folder is held once and then asked for under six spellings: plain, with a trailing slash,
// through "..", through a symlink, and two relative names. A comparison of the strings as given
// would miss five of them, so the refusal has to rest on the folder they lead to.
TEST_F(WorkingFolder, SameFolderByOtherNamesIsInUse) {
    ctx_ = allocCtx();
    ASSERT_EQ(0, mkdir(dir_.file("sub").c_str(), 0700));
    ASSERT_EQ(0, symlink(dir_.path().c_str(), dir_.file("sub/link").c_str()));
    // The relative names ".." and "link" are read from the current folder, so the process has to
    // stand in "sub" while the loop runs.
    ASSERT_EQ(0, chdir(dir_.file("sub").c_str()));
    const std::string names[] = {dir_.path(), dir_.path() + "/", dir_.file("sub/.."), "..",
                                 dir_.file("sub/link"), "link"};
    for (const std::string &name : names) {
        // Emptied for each name, so that the message found below belongs to this attempt and not
        // to an earlier one.
        log_.clear();
        QX_FB_CTX *other = nullptr;
        EXPECT_EQ(QX_FB_ERR_FOLDER_IN_USE, QX_FB_allocCtx(name.c_str(), &other)) << name;
        EXPECT_EQ(nullptr, other);
        EXPECT_TRUE(log_.has("[FATAL] Working folder is in use by another context! (-212)"));
    }
    // The current folder belongs to the whole process. Going back to "/" keeps later tests from
    // starting inside a temporary folder.
    ASSERT_EQ(0, chdir("/"));
    // Freed, the folder can be used again.
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_));
    ctx_ = allocCtx();
    EXPECT_NE(nullptr, ctx_);
}

// Two pipes put the processes in step: the child allocates and sends a byte, the parent tries the
// folder and sends a byte back, and only then does the child free its context. The parent has no
// context of its own here, so the refusal must come from the lock on disk and not from its own
// registry.
TEST_F(WorkingFolder, FolderLockedByAnotherProcess) {
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    pid_t pid = fork();
    if (pid == 0) {
        // The child holds the folder until the parent has tried it.
        QX_FB_CTX *ctx = nullptr;
        // A failure is kept in rc instead of ending the child at once, so that the byte is still
        // sent and the parent does not wait for it in vain. The exit status then tells which step
        // failed.
        int rc = QX_FB_allocCtx(dir_.path().c_str(), &ctx) == QX_FB_OK ? 0 : 10;
        char c = 'r';
        if (write(toParent[1], &c, 1) != 1) rc = 11;
        if (read(toChild[0], &c, 1) != 1) rc = 12;
        if (rc == 0 && QX_FB_freeCtx(&ctx) != QX_FB_OK) rc = 13;
        // _exit skips the exit handlers and the flushing of stdio buffers copied by fork, so the
        // child does not write the test program's pending output a second time.
        _exit(rc);
    }
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    QX_FB_CTX *ctx = nullptr;
    EXPECT_EQ(QX_FB_ERR_FOLDER_IN_USE, QX_FB_allocCtx(dir_.path().c_str(), &ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_TRUE(log_.has("[FATAL] Working folder is in use by another context! (-212)"));
    // The engine function named in the record shows where the refusal was made: records that speak
    // of "in use" must come from the step that locks the folder.
    for (const qxfbtest::LogRecord &r : log_.records()) {
        if (r.text.find("in use") != std::string::npos) {
            EXPECT_EQ("_lockWorkDir", r.function);
        }
    }
    // A refused attempt must not leave the folder registered in this process, or the allocation at
    // the end of the test would be refused although the other process has let go.
    EXPECT_FALSE(qx_fb_isWorkDirRegistered(dir_.path().c_str()));
    EXPECT_TRUE(qxfbtest::fileExists(dir_.file(".inuse")));  // left in place
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    int status = 0;
    // Waiting for the child's end, and not just for a byte, makes sure that its context is freed
    // before the folder is allocated again.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    // Released by the other process, the folder is free again.
    ctx_ = allocCtx();
    EXPECT_NE(nullptr, ctx_);
}

// One way for a folder to be refused. A row checks a single log message, so a failure that writes
// two messages takes two rows.
struct FolderCase {
    const char *name;
    // A function and not a string: the rows are built before a test runs, while the temporary
    // folder the path depends on exists only inside the test.
    std::string (*path)(const TempDir &);
    int32_t expected;
    const char *message;
    const char *function;  // the operation its record names
};

// GoogleTest finds this by argument lookup and uses it to show a parameter. Without it the struct
// would be printed as raw bytes.
void PrintTo(const FolderCase &c, std::ostream *os) { *os << c.name; }

std::string missingFolder(const TempDir &d) { return d.file("missing"); }
// sysfs refuses new files even to root, so the lock file can not be made there. Removing
// permissions from a temporary folder would not stop a test run as root.
std::string refusingFileSystem(const TempDir &) { return "/sys"; }
// The trailing "/." makes path resolution treat "plain" as a folder, so it fails while resolving.
// regularFile() names the same file without it: that path resolves, and the failure comes later,
// when the lock file is opened below it.
std::string fileNotFolder(const TempDir &d) {
    qxfbtest::writeFile(d.file("plain"), "x");
    return d.file("plain/.");
}
std::string regularFile(const TempDir &d) {
    qxfbtest::writeFile(d.file("plain"), "x");
    return d.file("plain");
}

class FolderFailure : public EngineTest, public ::testing::WithParamInterface<FolderCase> {};

// Runs one row: the error code, the null context, the message and the function that logged it. The
// log may hold other records too, so those without the message are skipped, and `named` makes sure
// that at least one had it.
TEST_P(FolderFailure, IsRefusedAndLeavesNothingRegistered) {
    const FolderCase &c = GetParam();
    const std::string path = c.path(dir_);
    QX_FB_CTX *ctx = nullptr;
    EXPECT_EQ(c.expected, QX_FB_allocCtx(path.c_str(), &ctx)) << log_.dump();
    EXPECT_EQ(nullptr, ctx);
    bool named = false;
    for (const qxfbtest::LogRecord &r : log_.records()) {
        if (r.text.find(c.message) == std::string::npos) continue;
        EXPECT_EQ(c.function, r.function) << r.text;
        named = true;
    }
    EXPECT_TRUE(named) << log_.dump();
    char resolved[4096];
    // The registry is asked with a resolved path. Where the path can not be resolved, as for the
    // rows that expect QX_FB_ERR_PATH_RESOLVE, there is no such name to look up and the check is
    // left out.
    if (realpath(path.c_str(), resolved) != nullptr) {
        EXPECT_FALSE(qx_fb_isWorkDirRegistered(resolved));
    }
}

// The two RegularFile rows provoke the same failure and differ in the message they look for: the
// detailed one with errno 20 (ENOTDIR on Linux) and the general one with the returned code.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderFailure,
    ::testing::Values(
        FolderCase{"Missing", missingFolder, QX_FB_ERR_PATH_RESOLVE, "[ERROR] Resolve path '",
                   "qx_fb_allocCtx"},
        FolderCase{"NotAFolder", fileNotFolder, QX_FB_ERR_PATH_RESOLVE, "[ERROR] Resolve path '",
                   "qx_fb_allocCtx"},
        FolderCase{"RegularFile", regularFile, QX_FB_ERR_FOLDER_ACCESS,
                   "[ERROR]Fail to open lockFile ErrorCode(20 Not a directory)", "_lockWorkDir"},
        FolderCase{"RegularFileNotAccessible", regularFile, QX_FB_ERR_FOLDER_ACCESS,
                   "[FATAL] Working folder is not accessible! (-4)", "_lockWorkDir"},
        FolderCase{"LockFileRefused", refusingFileSystem, QX_FB_ERR_FOLDER_ACCESS,
                   "[FATAL] Working folder is not accessible! (-4)", "_lockWorkDir"}),
    [](const ::testing::TestParamInfo<FolderCase> &tp) { return tp.param.name; });

// Tests two separate limits: one on the name as given, which has its own error code, and one on
// the path it resolves to. Both are tried on each side of the boundary, so a limit moved by one
// character fails here.
TEST_F(WorkingFolder, PathLengthLimits) {
    // The name itself: 1023 characters pass the frame's check, 1024 do not.
    const std::string name1023 = "/" + std::string(1022, 'n');
    QX_FB_CTX *ctx = nullptr;
    // This name passes the length check and then fails to resolve, which is why the error differs
    // from the one for a name that is one character longer.
    EXPECT_EQ(QX_FB_ERR_PATH_RESOLVE, QX_FB_allocCtx(name1023.c_str(), &ctx));
    EXPECT_EQ(QX_FB_ERR_STRING_TOO_LONG, QX_FB_allocCtx((name1023 + "n").c_str(), &ctx));

    // A resolved path is never cut, and the folder must hold packages: the
    // path of the longest package name ("/", the name, the NUL) must fit in
    // 1024 bytes, so 1024 - 2 - QXFB_PKG_NAME_MAX characters are the most.
    const size_t most = QXFB_PATH_MAX - 2 - QXFB_PKG_NAME_MAX;
    const std::string fits = makeDeepDir(dir_.path(), most);
    // Also stops the test when makeDeepDir() gave back an empty string.
    ASSERT_EQ(most, fits.size());
    ASSERT_EQ(QX_FB_OK, QX_FB_allocCtx(fits.c_str(), &ctx)) << log_.dump();
    EXPECT_TRUE(qxfbtest::fileExists(fits + "/.inuse"));
    const std::string longestId = "b." + std::string(40, 'a');
    char path[QXFB_PATH_MAX];
    uint32_t size = sizeof path;
    // Asks for the path of the longest name in a buffer of exactly QXFB_PATH_MAX bytes. This ties
    // the limit on the folder to the function that builds package paths: if either changes alone,
    // the call returns null or the allocation above fails.
    EXPECT_NE(nullptr, _genFbPkgPath(ctx, longestId.c_str(), path, &size));
    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx));

    // One more character and a package could not be named: refused at once,
    // not at the first add.
    const std::string tooLong = makeDeepDir(dir_.path(), most + 1);
    ASSERT_EQ(most + 1, tooLong.size());
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_PATH_RESOLVE, QX_FB_allocCtx(tooLong.c_str(), &ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_TRUE(log_.has("[ERROR] Resolved path '" + tooLong + "' is too long! (-14)"))
        << log_.dump();
    // The refusal must come before any trace is left: no registration and no lock file in the
    // folder that is too long.
    EXPECT_FALSE(qx_fb_isWorkDirRegistered(tooLong.c_str()));
    EXPECT_FALSE(qxfbtest::fileExists(tooLong + "/.inuse"));

    // A short name that resolves to a long path is refused the same way.
    ASSERT_EQ(0, symlink(tooLong.c_str(), dir_.file("short").c_str()));
    // The name given here is short, so this shows that the length is measured after symlinks are
    // resolved.
    EXPECT_EQ(QX_FB_ERR_PATH_RESOLVE, QX_FB_allocCtx(dir_.file("short").c_str(), &ctx));
}

// Gives 0 when nothing is there, so callers must rule out 0 before they compare two results. lstat
// looks at the entry itself and does not follow a symlink.
ino_t inodeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A process that will allocate and free a context for `path` when asked.
// Make it before this process registers any folder: the child's copy of the
// engine then knows no folder, so only the lock file can refuse it.
class AllocProbe {
public:
    // The child hands its result back as an exit status, which holds only 0 to 255, so the
    // negative engine code is negated: -212 leaves as 212. The value 100 is kept for a context
    // that was allocated but could not be freed.
    explicit AllocProbe(const std::string &path)
        : child_([path] {
              QX_FB_CTX *ctx = nullptr;
              const int32_t rc = QX_FB_allocCtx(path.c_str(), &ctx);
              if (rc == QX_FB_OK && QX_FB_freeCtx(&ctx) != QX_FB_OK) return 100;
              return -rc;
          }) {}
    // The result of the allocation (or -100 and below when the probe failed).
    int32_t run() {
        child_.release();
        const int status = child_.wait();
        return status < 0 ? status - 100 : -status;
    }

private:
    qxfbtest::Child child_;
};
// Two processes allocate and free contexts for one folder as fast as they
// can. While one holds a context, the other must not get one: a holder
// counts itself in shared memory and notes every time it was not alone.
TEST_F(WorkingFolder, LockExcludesProcessesLoopingAllocAndFree) {
    // Counters that both children update. They are atomic because the processes touch them at the
    // same time, and the engine's lock, being the thing under test, can not be relied on to
    // protect them.
    struct Tally {
        std::atomic<int> holders;
        std::atomic<int> overlaps;
        std::atomic<int> allocations;
        std::atomic<int> stop;
    };
    // MAP_SHARED keeps this one piece of memory across fork. With a private mapping each child
    // would count in its own copy, and an overlap could not be noticed.
    void *map = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(MAP_FAILED, map);
    auto *tally = new (map) Tally{};
    const std::string path = dir_.path();
    constexpr int kEach = 1500;  // allocations each process makes
    auto loop = [tally, path] {
        int mine = 0;
        while (mine < kEach) {
            // Read on each pass, so a child that keeps being refused ends with 13 once the parent
            // gives up waiting. In a good run it does no harm: `mine` is raised before the shared
            // count, so when that count reaches 3000 both children have their 1500 and do not
            // enter the loop again.
            if (tally->stop.load() != 0) return 13;  // hangs: see below
            QX_FB_CTX *ctx = nullptr;
            const int32_t rc = QX_FB_allocCtx(path.c_str(), &ctx);
            // Being refused is the expected result while the other process holds the folder. It is
            // not counted, and the child simply tries again.
            if (rc == QX_FB_ERR_FOLDER_IN_USE) continue;
            if (rc != QX_FB_OK) return 11;
            ++mine;
            tally->allocations.fetch_add(1);
            // fetch_add returns the value from before the addition, so anything but 0 means that
            // the other process held a context at this moment.
            if (tally->holders.fetch_add(1) != 0) tally->overlaps.fetch_add(1);
            // Gives the other process a chance to run while the folder is held, which makes a
            // broken lock more likely to show.
            sched_yield();
            // Must come before the context is freed. The other way round, the other process could
            // rightly get the folder between the two steps, find the count still at 1 and report
            // an overlap that did not happen.
            tally->holders.fetch_sub(1);
            if (QX_FB_freeCtx(&ctx) != QX_FB_OK) return 12;
        }
        return 0;
    };
    {
        qxfbtest::Child a(loop);
        qxfbtest::Child b(loop);
        // Checked before either child is released, so the loops start only when both processes
        // exist.
        ASSERT_TRUE(a.forked() && b.forked());
        a.release();
        b.release();
        // A bound against hanging, not a speed target.
        (void)qxfbtest::waitFor([&] { return tally->allocations.load() >= 2 * kEach; }, 240);
        tally->stop.store(1);
        EXPECT_EQ(0, a.wait());
        EXPECT_EQ(0, b.wait());
    }
    EXPECT_EQ(0, tally->overlaps.load()) << "of " << tally->allocations.load() << " allocations";
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file(".inuse")));
    munmap(map, sizeof(Tally));
}

// The folder is removed and made again while a context runs. The new folder
// is another folder: it can be allocated, the old context neither fills nor
// drains it, and freeing the old context leaves the new owner's lock alone.
TEST_F(WorkingFolder, FolderRemadeWhileInUseKeepsOneOwner) {
    // Two probes, because each can be run once: one while the new context holds the folder and one
    // after it is freed. Both are made before the first allocation, so their copies of the engine
    // have no folder registered.
    AllocProbe whileHeld(dir_.path());
    AllocProbe afterFree(dir_.path());
    QX_FB_CTX *old = allocCtx();
    ASSERT_NE(nullptr, old);
    setRequiredOptions(old);
    // The shortest interval above zero, so that the batch timer runs well within the 10 seconds
    // waited for it below.
    const uint32_t interval = 1;
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(old, QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, &interval,
                                        sizeof interval));
    ASSERT_EQ(QX_FB_OK, QX_FB_startService(old));
    FbHandle *handle = nullptr;
    ASSERT_EQ(QX_FB_OK, QX_FB_createHandle(old, &handle));

    // rmdir removes only an empty folder, so the lock file has to go first. The path is then made
    // again with the same name, but as a different folder from the one the old context locked.
    ASSERT_EQ(0, unlink(dir_.file(".inuse").c_str()));
    ASSERT_EQ(0, rmdir(dir_.path().c_str()));
    ASSERT_EQ(0, mkdir(dir_.path().c_str(), 0700));
    ctx_ = allocCtx();
    ASSERT_NE(nullptr, ctx_) << log_.dump();
    // Remembers which lock file belongs to the new context. After the old one is freed, the same
    // inode must still be there: a file of the same name would not be enough, since it could have
    // been removed and made again.
    const ino_t newLock = inodeOf(dir_.file(".inuse"));
    ASSERT_NE(0u, newLock);

    const char *gone = "is no longer the folder locked by this context! (-4)";
    // Counts the records that report the lost folder. Each comparison adds 0 or 1. The two refused
    // calls below account for two reports, so a count above 2 shows that something else, the
    // timer, has noticed it too.
    auto goneReports = [&] {
        int n = 0;
        for (const auto &r : log_.records()) n += r.text.find(gone) != std::string::npos;
        return n;
    };
    log_.clear();
    EXPECT_EQ(QX_FB_ERR_FOLDER_ACCESS, QX_FB_sendFbData(handle, 0));
    FbHandle *another = nullptr;
    EXPECT_EQ(QX_FB_ERR_FOLDER_ACCESS, QX_FB_createHandle(old, &another));
    EXPECT_EQ(nullptr, another);
    EXPECT_EQ(2, goneReports());
    // The batch timer of the old service finds the folder gone as well.
    EXPECT_TRUE(qxfbtest::waitFor([&] { return goneReports() > 2; }, 10)) << log_.dump();
    // Losing the folder must not block the way out: the handle can be destroyed and the service
    // stopped, while starting the service again is refused.
    ASSERT_EQ(QX_FB_OK, QX_FB_destroyHandle(&handle));
    ASSERT_EQ(QX_FB_OK, QX_FB_stopService(old));
    EXPECT_EQ(QX_FB_ERR_FOLDER_ACCESS, QX_FB_startService(old));

    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&old));
    EXPECT_EQ(newLock, inodeOf(dir_.file(".inuse"))) << "the new owner's lock file stays";
    // The inode shows that the file is still there, and this shows that it still works as a lock
    // against another process.
    EXPECT_EQ(QX_FB_ERR_FOLDER_IN_USE, whileHeld.run());

    ASSERT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_));
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file(".inuse")));
    EXPECT_EQ(QX_FB_OK, afterFree.run());
}

// One kind of obstacle set up under the lock file's name before the allocation.
struct PlantedLock {
    const char *name;
    // Puts something at `lock`; `elsewhere` is a path outside the folder.
    void (*plant)(const std::string &lock, const std::string &elsewhere);
};

void PrintTo(const PlantedLock &c, std::ostream *os) { *os << c.name; }

class PlantedLockFile : public EngineTest, public ::testing::WithParamInterface<PlantedLock> {};

// What is planted as ".inuse" is neither followed nor waited on: the folder
// is refused as not accessible, at once, and nothing appears elsewhere.
TEST_P(PlantedLockFile, IsRefusedWithoutFollowingOrBlocking) {
    const std::string lock = dir_.file(".inuse");
    // A second temporary folder, so that a target created through the planted link lies outside
    // the working folder and can be told apart from the engine's own files.
    qxfbtest::TempDir other;
    const std::string elsewhere = other.file("target");
    GetParam().plant(lock, elsewhere);
    const std::string path = dir_.path();
    AllocProbe probe(path);
    // 1 stands for "not finished yet". AllocProbe::run() gives 0 or a negative number, so no real
    // result can be taken for it.
    std::atomic<int32_t> result{1};
    std::thread waiter([&] { result = probe.run(); });
    const bool ended = qxfbtest::waitFor([&] { return result.load() != 1; }, 10);
    if (!ended) {
        // Blocked in the open: unblock it by opening the other end.
        const int fd = open(lock.c_str(), O_RDONLY | O_NONBLOCK);
        // The read end stays open until the probe is done, since a writer blocked in open() on a
        // FIFO goes on only when there is a reader. The thread is joined in both branches because
        // destroying a joinable std::thread ends the program.
        waiter.join();
        if (fd >= 0) close(fd);
    } else {
        waiter.join();
    }
    EXPECT_TRUE(ended) << "allocation blocked";
    EXPECT_EQ(QX_FB_ERR_FOLDER_ACCESS, result.load());
    struct stat st;
    // lstat reports whatever has this name, even a dangling link, so its failure means that
    // nothing was made there.
    EXPECT_NE(0, lstat(elsewhere.c_str(), &st)) << "the target was created";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLockFile,
    ::testing::Values(
        PlantedLock{"SymlinkToMissingFile",
                    [](const std::string &lock, const std::string &elsewhere) {
                        ASSERT_EQ(0, symlink(elsewhere.c_str(), lock.c_str()));
                    }},
        PlantedLock{"Fifo",
                    [](const std::string &lock, const std::string &) {
                        // Nobody reads from this FIFO, so opening it for writing in the ordinary
                        // blocking way would wait without end.
                        ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
                    }}),
    [](const ::testing::TestParamInfo<PlantedLock> &tp) { return tp.param.name; });

// One folder reached through a bind mount (in a private mount namespace of a
// child process, which needs root): the same folder, so a second context is
// refused, and freeing it must not drop the first context's lock.
TEST_F(WorkingFolder, BindMountedFolderIsTheSameFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
    const std::string mountPoint = dir_.file("view");
    const std::string folder = dir_.file("real");
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // The mounts are made in a child so that the test process keeps its own view of the file
    // system. The exit status tells the cases apart: values in the twenties are steps that could
    // not be carried out, 30 is a second context that was not refused, and 31 is a lock that no
    // longer holds.
    qxfbtest::Child child([&] {
        if (unshare(CLONE_NEWNS) != 0) return 20;
        // A new namespace can still pass its mounts on to the old one where "/" is shared. Making
        // the whole tree private first keeps the bind mount below inside this child.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
        if (mount(folder.c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) return 22;
        // Made after the mount, so that it sees the bind-mounted view, and before the first
        // allocation, so that only the lock file can refuse it.
        AllocProbe probe(mountPoint);
        QX_FB_CTX *first = nullptr;
        QX_FB_CTX *second = nullptr;
        if (QX_FB_allocCtx(folder.c_str(), &first) != QX_FB_OK) return 24;
        const int32_t rc = QX_FB_allocCtx(mountPoint.c_str(), &second);
        // If a second context was given, it is freed at once, before the probe runs. The probe
        // then also shows whether that freeing dropped the first context's lock. The results are
        // judged only after the first context is freed.
        if (rc == QX_FB_OK) (void)QX_FB_freeCtx(&second);
        // The first context still holds the folder against other processes.
        const int32_t other = probe.run();
        if (QX_FB_freeCtx(&first) != QX_FB_OK) return 25;
        if (rc != QX_FB_ERR_FOLDER_IN_USE) return 30;
        if (other != QX_FB_ERR_FOLDER_IN_USE) return 31;
        return 0;
    });
    child.release();
    EXPECT_EQ(0, child.wait());
}

// ---------------------------------------------------------------------------
// Options

class ContextOptions : public EngineTest {
protected:
    // The base class has to be set up before a context can be allocated. A fatal failure here
    // makes GoogleTest skip the test body, so the tests below can use ctx_ without checking it.
    void SetUp() override {
        EngineTest::SetUp();
        ctx_ = allocCtx();
        ASSERT_NE(nullptr, ctx_);
    }
    int32_t set(uint32_t id, uint32_t value) {
        return QX_FB_setCtxOpt(ctx_, id, &value, sizeof value);
    }
    uint32_t get(uint32_t id) {
        // A value unlike the expected ones, so an option that is reported as read but was not
        // written shows up. The check is EXPECT because ASSERT can not be used in a function that
        // returns a value.
        uint32_t value = 0xDEADBEEF;
        uint32_t size = sizeof value;
        EXPECT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, id, &value, &size)) << id;
        return value;
    }
};

// One row per numeric option. `accepted` lies at an edge of the range where there is one, such as
// 86400 or 1000.
struct NumericCase {
    uint32_t id;
    uint32_t defaultValue;
    uint32_t accepted;  // a value that is stored
    bool bounded;       // refuses values above `limit`
    uint32_t low;       // refused low value, or accepted when not bounded below
    uint32_t limit;
};

// NET_RETRY_NUM is marked as not bounded although it refuses 5000: after a refusal it goes back to
// its default, so the "unchanged" check would not hold. It has its own test,
// NetRetryNumOutOfRangeFallsBackToDefault.
TEST_F(ContextOptions, NumericDefaultsRangesAndSizes) {
    const NumericCase cases[] = {
        {QX_FB_CTX_OPT_DNS_TIMEOUT, 10, 86400, true, 0, 86400},
        {QX_FB_CTX_OPT_FBS_CONN_TIMEOUT, 10, 86400, true, 0, 86400},
        {QX_FB_CTX_OPT_FBS_TRANS_TIMEOUT, 300, 86400, true, 0, 86400},
        {QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 300, 0, true, 0, 86400},
        {QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 100, 1000, true, 0, 1000},
        {QX_FB_CTX_OPT_BATCH_POOL_SIZE, 10240, 0, false, 0, 0},
        {QX_FB_CTX_OPT_OFF_HOUR, 0, 0xFFFFFF, false, 0, 0},
        {QX_FB_CTX_OPT_RATE_LIMIT, 32, 0, false, 0, 0},
        {QX_FB_CTX_OPT_NET_RETRY_NUM, 3, 1000, false, 0, 0},
    };
    for (const NumericCase &c : cases) {
        SCOPED_TRACE(c.id);
        // Has to come before the first set(), while the context still holds its default.
        EXPECT_EQ(c.defaultValue, get(c.id));
        EXPECT_EQ(QX_FB_OK, set(c.id, c.accepted));
        EXPECT_EQ(c.accepted, get(c.id));
        if (c.bounded) {
            // One above the limit, for example 86401 or 1001, so the boundary itself is tested
            // together with the accepted value.
            EXPECT_EQ(QX_FB_ERR_OPTION_RANGE, set(c.id, c.limit + 1));
            EXPECT_EQ(c.accepted, get(c.id));  // unchanged
            if (c.id == QX_FB_CTX_OPT_BATCH_ENTRY_NUM) {
                EXPECT_EQ(QX_FB_ERR_OPTION_RANGE, set(c.id, 0));
            }
        }
        const uint64_t wide = 1;
        // The size must match exactly: 8 bytes are refused for a 4-byte option even though the
        // value 1 would fit.
        EXPECT_EQ(QX_FB_ERR_OPTION_SIZE, QX_FB_setCtxOpt(ctx_, c.id, &wide, sizeof wide));
        uint32_t small[2] = {0, 0};
        uint32_t size = 8;
        // Reading is just as strict, so a buffer of 8 bytes is refused too, and the call writes
        // the needed size, 4, into `size`. The next call passes that 4 with a null buffer and gets
        // the same error, which lets a caller ask for the size first.
        EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE, QX_FB_getCtxOpt(ctx_, c.id, small, &size));
        EXPECT_EQ(4u, size);
        EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE, QX_FB_getCtxOpt(ctx_, c.id, nullptr, &size));
    }
}

// A refused value leaves two records: one from the check of that option, with its name and limits,
// and a general one with the option's number and the returned code. The texts are compared
// literally, so rewording a message means changing it here as well.
TEST_F(ContextOptions, MessagesOfSizeAndRangeFailures) {
    const uint16_t tiny = 1;
    EXPECT_EQ(QX_FB_ERR_OPTION_SIZE, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_DNS_TIMEOUT, &tiny, 2));
    EXPECT_TRUE(log_.has("[ERROR] Set: DNS_TIMEOUT size(2) doesn't equal to (4)!"));
    EXPECT_TRUE(log_.has("[ERROR] Data size (2) for option (4) is incorrect! (-203)"));
    EXPECT_EQ(QX_FB_ERR_OPTION_RANGE, set(QX_FB_CTX_OPT_BATCH_TIME_INTERVAL, 86401));
    EXPECT_TRUE(log_.has(
        "[ERROR] Set: BATCH_TIME_INTERVAL value(86401) shoudn't excceed DNS_TIMEOUT_MAX(86400)!"));
    EXPECT_TRUE(log_.has("[ERROR] Data value (86401) for option (7) is out of range! (-204)"));
    EXPECT_EQ(QX_FB_ERR_OPTION_RANGE, set(QX_FB_CTX_OPT_BATCH_ENTRY_NUM, 1001));
    EXPECT_TRUE(log_.has(
        "[ERROR] Set: QX_FB_CTX_OPT_BATCH_ENTRY_NUM value(1001) is wrong! Max(1000) Min(1)!"));
    EXPECT_EQ(QX_FB_OK, set(QX_FB_CTX_OPT_RATE_LIMIT, 64));
    EXPECT_TRUE(log_.has("[INFO] Set: RATE_LIMIT : 64 !", QX_FB_LOG_INFO));
    EXPECT_TRUE(log_.has("[INFO] Data for option (14) has been successfully set!"));
}

// Unlike the other numeric options, a refused value here does change the stored one. 7 is set
// first so that the 3 read afterwards can only come from the fallback and not from a default that
// was never touched.
TEST_F(ContextOptions, NetRetryNumOutOfRangeFallsBackToDefault) {
    EXPECT_EQ(QX_FB_OK, set(QX_FB_CTX_OPT_NET_RETRY_NUM, 7));
    EXPECT_EQ(QX_FB_ERR_OPTION_RANGE, set(QX_FB_CTX_OPT_NET_RETRY_NUM, 5000));
    EXPECT_EQ(3u, get(QX_FB_CTX_OPT_NET_RETRY_NUM));
    EXPECT_TRUE(log_.has("[WARN] The given value (5000) for option (16) out of range, use default "
                         "value (3) for instead!",
                         QX_FB_LOG_WARN));
}

TEST_F(ContextOptions, GuidIsNormalisedToLowerCase) {
    const char upper[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // The size counts the closing NUL: 36 characters and 1 make 37.
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, upper, sizeof upper));
    char buf[64];
    uint32_t size = sizeof buf;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, buf, &size));
    EXPECT_STREQ("0f8fad5b-d9cb-469f-a165-70867728950e", buf);
    EXPECT_EQ(sizeof buf, size);  // unchanged on success

    struct BadGuid {
        const char *text;
        uint32_t size;
        int32_t expected;
    };
    const char withG[] = "0f8fad5b-d9cb-469f-a165-70867728950g";
    const char underscore[] = "0f8fad5b_d9cb-469f-a165-70867728950e";
    // The first two rows are a correct GUID with a size one too large (38) and one too small (36).
    // The others have the right size and one wrong character each: a letter that is no hex digit,
    // and an underscore in place of a dash.
    const BadGuid bad[] = {
        {upper, sizeof upper + 1, QX_FB_ERR_OPTION_SIZE},
        {upper, sizeof upper - 1, QX_FB_ERR_OPTION_SIZE},
        {withG, sizeof withG, QX_FB_ERR_GUID_FORMAT},
        {underscore, sizeof underscore, QX_FB_ERR_GUID_FORMAT},
    };
    // Larger than a GUID, so that the row claiming 38 bytes still points at memory that belongs to
    // the test.
    char padded[40] = {};
    std::memcpy(padded, upper, sizeof upper);
    for (const BadGuid &b : bad) {
        std::memcpy(padded, b.text, std::strlen(b.text) + 1);
        EXPECT_EQ(b.expected, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, padded, b.size)) << b.text;
    }
    EXPECT_TRUE(log_.has("[ERROR] GuidFormat is wrong!(-206)"));
    EXPECT_TRUE(log_.has("[ERROR] Format of GUID is incorrect! (-206)"));
    EXPECT_TRUE(log_.has("[ERROR] Set: OPT_GUID size is wrong!(37)(38)(37)"));
    size = sizeof buf;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, buf, &size));
    EXPECT_STREQ("0f8fad5b-d9cb-469f-a165-70867728950e", buf);  // kept
}

// The order of the checks matters to callers: the buffer size is looked at before the question
// whether the option is set. An unset FBS_INFO gives "not set" with 260 bytes but the size error
// with 259, so the needed size can be learned in advance. For the GUID a larger buffer, here 100
// bytes, is accepted.
TEST_F(ContextOptions, UnsetOptionsAndBufferSizes) {
    char buf[400];
    uint32_t size = 260;
    EXPECT_EQ(QX_FB_ERR_OPTION_NOT_SET, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, buf, &size));
    EXPECT_TRUE(log_.has("[ERROR] Data for option (0) has not been set yet! (-205)"));
    size = 259;
    EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, buf, &size));
    EXPECT_EQ(260u, size);
    EXPECT_TRUE(log_.has("[ERROR] Required buffer size for option (0) data is (260)! (-207)"));
    size = 36;
    EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, buf, &size));
    EXPECT_EQ(37u, size);
    size = 100;
    EXPECT_EQ(QX_FB_ERR_OPTION_NOT_SET, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, buf, &size));
    size = sizeof buf;
    EXPECT_EQ(QX_FB_ERR_OPTION_GET_UNSUPPORTED, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, buf, &size));
    // A null buffer is no way to ask for the size here: the certificate can not be read back,
    // whatever is passed.
    EXPECT_EQ(QX_FB_ERR_OPTION_GET_UNSUPPORTED, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, nullptr, &size));
    EXPECT_TRUE(log_.has("[WARN] Getting data of option (1) is not supported! (-211)", QX_FB_LOG_WARN));
    // PROXY_INFO is all zero until set.
    PROXY_INFO proxy;
    // Filled with a pattern first, so that the zeros found below must have been written by the
    // call.
    std::memset(&proxy, 0xAB, sizeof proxy);
    size = sizeof proxy;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &proxy, &size));
    EXPECT_EQ(0u, proxy.type);
    EXPECT_EQ('\0', proxy.host[0]);
}

TEST_F(ContextOptions, FbsInfoHostIsTerminated) {
    FBS_INFO fbs;
    // Leaves no NUL anywhere in the struct, so the length of 256 found later is only possible if
    // the engine ends the host itself. The port is set afterwards because the fill covers it too.
    std::memset(&fbs, 'h', sizeof fbs);
    fbs.port = 8443;
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    FBS_INFO back;
    uint32_t size = sizeof back;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &back, &size));
    EXPECT_EQ(256u, std::strlen(back.host));
    EXPECT_EQ(8443, back.port);
    EXPECT_EQ(QX_FB_ERR_OPTION_SIZE, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, 259));
    EXPECT_TRUE(log_.has("[ERROR] Set: FBS_INFO size(259) doesn't equal to (260)!"));
}

// Blanks around a GUID and a comma at the end are dropped, and letters become lower case. The bad
// rows show where that tolerance ends: an empty entry between commas or at the front, text after a
// GUID, a GUID cut short, or nothing but blanks.
TEST_F(ContextOptions, ParentGuidListIsNormalised) {
    const char list[] =
        "  0F8FAD5B-D9CB-469F-A165-70867728950E , 7c9e6679-7425-40de-944b-e07fc1f90ae7 ,  ";
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, list, sizeof list))
        << log_.dump();
    char buf[128];
    uint32_t size = 10;
    EXPECT_EQ(QX_FB_ERR_OPTION_BUFFER_SIZE, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, buf, &size));
    // Two GUIDs of 36 characters, one comma and the NUL: 72 + 1 + 1 = 74. The failed call left
    // this number in `size`, and the next call uses it as it is.
    EXPECT_EQ(74u, size);
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, buf, &size));
    EXPECT_STREQ("0f8fad5b-d9cb-469f-a165-70867728950e,7c9e6679-7425-40de-944b-e07fc1f90ae7", buf);

    struct Bad {
        const char *text;
        int32_t expected;
    };
    const Bad bad[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e,,7c9e6679-7425-40de-944b-e07fc1f90ae7",
         QX_FB_ERR_PARENT_GUID_FORMAT},
        {",0f8fad5b-d9cb-469f-a165-70867728950e", QX_FB_ERR_PARENT_GUID_FORMAT},
        {"0f8fad5b-d9cb-469f-a165-70867728950e x", QX_FB_ERR_PARENT_GUID_FORMAT},
        {"0f8fad5b-d9cb-469f-a165-70867728950e,7c9e6679-7425", QX_FB_ERR_PARENT_GUID_FORMAT},
        {"                                    ", QX_FB_ERR_PARENT_GUID_FORMAT},
        {"0f8fad5b-d9cb-469f-a165-7086772895", QX_FB_ERR_OPTION_SIZE},
    };
    // The NUL is counted in the size. The last row has 34 characters, so 35 bytes are passed,
    // which is below the least size of 37, and it fails on size before its format is looked at.
    for (const Bad &b : bad) {
        EXPECT_EQ(b.expected, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, b.text,
                                              static_cast<uint32_t>(std::strlen(b.text) + 1)))
            << b.text;
    }
    EXPECT_TRUE(log_.has("[ERROR] ParentGuidFormat is wrong!(-213)"));
    EXPECT_TRUE(log_.has("[ERROR] Format of parent GUID is incorrect! (-213)"));
    // 128 blanks and the NUL make 129 bytes, one above the largest size accepted.
    const std::string tooLong(128, ' ');
    EXPECT_EQ(QX_FB_ERR_OPTION_SIZE, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID,
                                                     tooLong.c_str(), 129));
    EXPECT_TRUE(log_.has("[ERROR] Set: PARENT_GUID size is wrong!(129)(129)(37)(128)"));
    // Three GUIDs fit in 127 characters.
    const char three[] =
        "0f8fad5b-d9cb-469f-a165-70867728950e,7c9e6679-7425-40de-944b-e07fc1f90ae7,"
        "16fd2706-8baf-433b-82eb-8c7fada847da";
    // Three GUIDs and two commas are 110 characters, 111 bytes with the NUL. A fourth would need
    // 148, above the limit of 128. The list is already in its normal form, so it must come back
    // unchanged.
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, three, sizeof three));
    size = sizeof buf;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_PARENT_GUID, buf, &size));
    EXPECT_STREQ(three, buf);
}

int sendCallback(uint32_t, const uint8_t *, uint32_t) { return 0; }
int preCallback(void *, uint32_t) { return 0; }

// Setting and reading differ here: the set call takes the function pointer itself as its data
// argument, while the get call writes the pointer into a variable whose address is passed.
TEST_F(ContextOptions, CallbacksTakeThePointerItself) {
    void *fn = reinterpret_cast<void *>(&sendCallback);
    const uint32_t ptrSize = sizeof(void *);
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, fn, ptrSize));
    EXPECT_EQ(&sendCallback, ctx_->pfnSendFeedback);
    void *back = nullptr;
    uint32_t size = ptrSize;
    ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, &back, &size));
    EXPECT_EQ(fn, back);
    // Picks a size that differs from that of a pointer on 32-bit and 64-bit builds alike. The
    // refused call must leave the stored callback in place.
    EXPECT_EQ(QX_FB_ERR_OPTION_SIZE,
              QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, fn, ptrSize == 8 ? 4 : 8));
    EXPECT_EQ(&sendCallback, ctx_->pfnSendFeedback);
    // Null clears, whatever the size.
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_SEND_FEEDBACK_FUNC, nullptr, 123));
    EXPECT_EQ(nullptr, ctx_->pfnSendFeedback);

    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PRE_FEEDBACK_FUNC,
                                        reinterpret_cast<void *>(&preCallback), ptrSize));
    // Setting the callback that runs before must not touch the two fields of the callbacks that
    // run after.
    EXPECT_EQ(&preCallback, ctx_->pfnPreFeedback);
    EXPECT_EQ(nullptr, ctx_->pfnPostFeedback);
    EXPECT_EQ(nullptr, ctx_->pfnPostFeedback1);
}

// Only a bare IPv6 address gets brackets. An IPv4 address, a host name and an address that already
// has brackets are stored as given, so setting a value that was read back does not wrap it twice.
TEST_F(ContextOptions, ProxyHostIPv6GetsBrackets) {
    struct Case {
        const char *host;
        const char *stored;
    };
    const Case cases[] = {
        {"fe80::1", "[fe80::1]"},
        {"::ffff:10.1.2.3", "[::ffff:10.1.2.3]"},
        {"10.0.0.1", "10.0.0.1"},
        {"proxy.example.test", "proxy.example.test"},
        {"[fe80::1]", "[fe80::1]"},
    };
    for (const Case &c : cases) {
        PROXY_INFO in = qxfbtest::makeProxyInfo(1, c.host, 3128, "user", "secret");
        ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &in, sizeof in));
        PROXY_INFO out;
        uint32_t size = sizeof out;
        ASSERT_EQ(QX_FB_OK, QX_FB_getCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &out, &size));
        EXPECT_STREQ(c.stored, out.host);
        EXPECT_EQ(3128, out.port);
        EXPECT_STREQ("user", out.user);
        EXPECT_STREQ("secret", out.password);
        // Setting the proxy leaves this mask with all bits set, the same value a fresh context
        // has.
        EXPECT_EQ(0xFFFFFFFFu, ctx_->nProxyAuthMask);
    }
    EXPECT_TRUE(log_.has("[INFO] Transform ProxyName to IPv6 Format: [fe80::1] !"));
    // Unterminated strings are cut at their last byte.
    PROXY_INFO full;
    std::memset(&full, 'z', sizeof full);
    full.type = 1;
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &full, sizeof full));
    // No field of the filled struct had a NUL, so these lengths show that host, user and password
    // are each ended on their own and do not run into the next field.
    EXPECT_EQ(256u, std::strlen(ctx_->proxyInfo.host));
    EXPECT_EQ(32u, std::strlen(ctx_->proxyInfo.user));
    EXPECT_EQ(64u, std::strlen(ctx_->proxyInfo.password));
    EXPECT_EQ(QX_FB_ERR_OPTION_SIZE, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_PROXY_INFO, &full, 360));
}

// The check reports the first required option that is not set, in the order server, certificate,
// GUID. Setting them one by one in that order moves the error on until nothing is left to report.
TEST_F(ContextOptions, RequiredOptionsInOrder) {
    EXPECT_EQ(QX_FB_ERR_FBS_INFO_NOT_SET, qx_fb_verifyCtxRequiredOpts(ctx_));
    FBS_INFO fbs = qxfbtest::makeFbsInfo("localhost", 443);
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_FBS_INFO, &fbs, sizeof fbs));
    EXPECT_EQ(QX_FB_ERR_CERT_NOT_SET, qx_fb_verifyCtxRequiredOpts(ctx_));
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, "abc", 3));
    EXPECT_EQ(QX_FB_ERR_GUID_NOT_SET, qx_fb_verifyCtxRequiredOpts(ctx_));
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_GUID, qxfbtest::kTestGuid,
                                        sizeof qxfbtest::kTestGuid));
    EXPECT_EQ(QX_FB_OK, qx_fb_verifyCtxRequiredOpts(ctx_));
    // Three options were set and three bits are on; a fresh context starts with 0.
    EXPECT_EQ(0x7u, ctx_->nOptFlags);
}

// The certificate is kept as a 4-byte length in native byte order, followed by its bytes. The
// length is read with memcpy because pCert points at plain bytes.
TEST_F(ContextOptions, CertIsCopiedWithItsLength) {
    const std::string first(3000, 'c');
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, first.data(), 3000));
    uint32_t len = 0;
    std::memcpy(&len, ctx_->pCert, 4);
    EXPECT_EQ(3000u, len);
    EXPECT_EQ(0, std::memcmp(ctx_->pCert + 4, first.data(), 3000));
    const std::string second(9000, 'd');  // private buffers grow as needed
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, second.data(), 9000));
    // pCert is read again after the second set: 9000 bytes need more room than the first 3000, so
    // the buffer may have moved.
    std::memcpy(&len, ctx_->pCert, 4);
    EXPECT_EQ(9000u, len);
    EXPECT_EQ(0, std::memcmp(ctx_->pCert + 4, second.data(), 9000));
}

// ---------------------------------------------------------------------------
// Shared-context mode

class SharedContext : public SharedEngineTest {};

// In shared mode the first certificate fixes the room for later ones: at least 5120 bytes and 4
// for the length, hence 5124 for a certificate of 3000. A later one of 5120 just fits, and 5121 is
// refused. Compare CertIsCopiedWithItsLength, where the buffer grows.
TEST_F(SharedContext, CertMappingKeepsItsFirstCapacity) {
    ctx_ = allocCtx();
    ASSERT_NE(nullptr, ctx_);
    EXPECT_EQ(1, ctx_->bSharedRecord);
    EXPECT_TRUE(log_.has("[INFO] Create QXFBE Context by Share method."));
    const std::string cert(5121, 'k');
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), 3000));
    EXPECT_EQ(5124u, ctx_->nCertCapacity);
    EXPECT_TRUE(log_.has("[INFO] The desired Cert size is (3000) bytes. Extend to (5124) bytes!"));
    EXPECT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), 5120));
    EXPECT_EQ(QX_FB_ERR_NO_MEMORY, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), 5121));
    EXPECT_TRUE(log_.has("[ERROR] Cert size(5121) can't beyond (5120) KB."));
    EXPECT_TRUE(log_.has("[ERROR] Allocating memory for data of option (1) is failed! (-5)"));
    uint32_t len = 0;
    std::memcpy(&len, ctx_->pCert, 4);
    EXPECT_EQ(5120u, len);  // the last accepted certificate stays
}

TEST_F(SharedContext, LargeFirstCertSetsTheCapacity) {
    ctx_ = allocCtx();
    const std::string cert(8000, 'k');
    // A first certificate above 5120 bytes gets exactly the room it needs: 8000 + 4 = 8004.
    ASSERT_EQ(QX_FB_OK, QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), 8000));
    EXPECT_EQ(8004u, ctx_->nCertCapacity);
}

TEST_F(SharedContext, ForkedChildSeesAndLocksTheSameRecord) {
    ctx_ = allocCtx();
    ASSERT_NE(nullptr, ctx_);
    // The first certificate is set before the fork, so its memory already exists when the child is
    // made. The child's 200 bytes then fit in the room of at least 5124 bytes, and the parent can
    // see them.
    setRequiredOptions(ctx_, std::string(100, 'c'));
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(toParent));
    qx_fb_lockApi(ctx_);
    pid_t pid = fork();
    if (pid == 0) {
        // The parent holds the API mutex: the child's attempt must wait.
        int rc = pthread_mutex_trylock(&ctx_->apiMutex) == EBUSY ? 0 : 10;
        char c = 'r';
        if (write(toParent[1], &c, 1) != 1) rc = 11;
        if (read(toChild[0], &c, 1) != 1) rc = 12;
        // Now the parent released it; set an option through the public API.
        const uint32_t value = 77;
        if (QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_DNS_TIMEOUT, &value, sizeof value) != 0) rc = 13;
        const std::string cert(200, 'x');
        if (QX_FB_setCtxOpt(ctx_, QX_FB_CTX_OPT_CERT, cert.data(), 200) != 0) rc = 14;
        _exit(rc);
    }
    ASSERT_GT(pid, 0);
    char c = 0;
    ASSERT_EQ(1, read(toParent[0], &c, 1));
    // Unlocked before the byte is sent, so the child finds the mutex free as soon as its read
    // returns.
    qx_fb_unlockApi(ctx_);
    ASSERT_EQ(1, write(toChild[1], &c, 1));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    // What the child wrote is in the parent's view of the record.
    EXPECT_EQ(77u, ctx_->nDnsTimeout);
    uint32_t len = 0;
    std::memcpy(&len, ctx_->pCert, 4);
    EXPECT_EQ(200u, len);
    // The first four bytes are the length, so the certificate itself begins at index 4.
    EXPECT_EQ('x', ctx_->pCert[4]);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// The engine is shut down and started in the other mode while the context is still alive. Freeing
// must go by how the context was allocated and not by the mode the engine is in now, and it must
// still remove the lock file.
TEST_F(SharedContext, ContextStaysSharedAfterPrivateReinit) {
    ctx_ = allocCtx();
    ASSERT_EQ(QX_FB_OK, QX_FB_uninitEng());
    ASSERT_EQ(QX_FB_OK, QX_FB_initEng(QX_FB_INIT_TYPE_PRIVATE, nullptr));
    // Freed as the shared mapping it was allocated as.
    EXPECT_EQ(QX_FB_OK, QX_FB_freeCtx(&ctx_));
    EXPECT_FALSE(qxfbtest::fileExists(dir_.file(".inuse")));
}

}  // namespace
