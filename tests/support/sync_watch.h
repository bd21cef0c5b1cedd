// Watches the engine's syncs through the sync seam of util/qxuf_io: every
// sync by inode, in order, and folders made to fail on demand. One watch at
// a time; it restores the engine's own syncing when it goes.
#ifndef QXFB_TEST_SYNC_WATCH_H
#define QXFB_TEST_SYNC_WATCH_H

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "util/qxuf_io.h"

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
        qxuf_setSyncFn(record);
    }
    ~SyncWatch() { qxuf_setSyncFn(nullptr); }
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
    static int record(int fd) {
        struct stat st;
        if (fstat(fd, &st) != 0) return errno;
        const bool dir = S_ISDIR(st.st_mode);
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().syncs.push_back({st.st_ino, dir});
            if (dir && state().dirError != 0) return state().dirError;
        }
        return fsync(fd) == 0 ? 0 : errno;
    }
};

}  // namespace qxfbtest

#endif
