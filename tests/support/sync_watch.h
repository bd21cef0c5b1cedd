// Watches the engine's syncs through the system-call table of util/qxuf_sys: every
// sync by inode, in order, and folders made to fail on demand. One watch at
// a time; it restores the engine's own syncing when it goes.
#ifndef QXFB_TEST_SYNC_WATCH_H
#define QXFB_TEST_SYNC_WATCH_H

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/qxuf_sys.h"

namespace qxfbtest {

struct SyncRecord {
    ino_t ino;
    bool dir;
};

class SyncWatch {
public:
    // `dirError`: the errno a folder sync fails with (0: none fails).
    explicit SyncWatch(int dirError = 0) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().syncs.clear();
        state().dirError = dirError;
        table_ = qxuf_defaultSys();
        table_.fsync = record;
        qxuf_setSys(&table_);
    }
    ~SyncWatch() { qxuf_setSys(nullptr); }
    SyncWatch(const SyncWatch &) = delete;
    SyncWatch &operator=(const SyncWatch &) = delete;

    std::vector<SyncRecord> syncs() const {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().syncs;
    }
    size_t dirSyncs() const {
        size_t n = 0;
        for (const SyncRecord &r : syncs()) n += r.dir ? 1 : 0;
        return n;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<SyncRecord> syncs;
        int dirError = 0;
    };
    static State &state() {
        static State s;
        return s;
    }
    QxufSysCalls table_;

    // An fsync: 0, or -1 with errno.
    static int record(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return -1;
        const bool dir = S_ISDIR(st.st_mode);
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().syncs.push_back({st.st_ino, dir});
            if (dir && state().dirError != 0) {
                errno = state().dirError;
                return -1;
            }
        }
        return fsync(fd);
    }
};

}  // namespace qxfbtest

#endif
