// Helpers shared by tests: a forked child released on cue, a file-size limit
// that makes the kernel cut writes short, and waiting for a condition.
#ifndef QXFB_TEST_PROCESS_HELPERS_H
#define QXFB_TEST_PROCESS_HELPERS_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace qxfbtest {

// A forked process that waits for a byte on a pipe before it runs its body;
// its exit status is its verdict. Fork before the service thread exists, so
// that no engine or test lock can be held across the fork.
class Child {
public:
    explicit Child(const std::function<int()> &body) {
        if (pipe(fds_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds_[1]);
            char go = 0;
            const bool released = read(fds_[0], &go, 1) == 1;
            _exit(released ? body() : 100);
        }
        close(fds_[0]);
    }
    ~Child() {
        if (pid_ > 0 && !waited_) {
            if (fds_[1] >= 0) close(fds_[1]);
            (void)wait();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool forked() const { return pid_ > 0; }
    void release() {
        const char go = 1;
        EXPECT_EQ(1, write(fds_[1], &go, 1));
        close(fds_[1]);
        fds_[1] = -1;
    }
    // The child's exit status, -1 when it could not be waited for, -2 when
    // it did not exit normally.
    int wait() {
        waited_ = true;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool waited_ = false;
};

// For its lifetime the process may write files up to `bytes` only: the
// kernel cuts writes short, then refuses them (SIGXFSZ is ignored).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit lim = old_;
        lim.rlim_cur = bytes;
        EXPECT_EQ(0, setrlimit(RLIMIT_FSIZE, &lim));
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old_); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    struct rlimit old_;
};

// Polls `done` every 20 ms until it holds (true) or `seconds` have passed
// (false). Tests wait for effects this way instead of sleeping.
inline bool waitFor(const std::function<bool()> &done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qxfbtest

#endif
