#include "util/qxuf_guid.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_helpers.h"
#include "temp_dir.h"

// Every IPv4 datagram socket of this process is counted: the generator
// opens one for each listing of the network interfaces.
std::atomic<int> gInetDgramSockets{0};

// The system's socket(), looked up when the program is loaded, before any
// thread runs. Not a function-local static: a child forked while another
// thread was inside that static's first initialisation would wait for it
// for ever.
using SocketFn = int (*)(int, int, int);
const SocketFn gRealSocket = reinterpret_cast<SocketFn>(dlsym(RTLD_NEXT, "socket"));

extern "C" int socket(int domain, int type, int protocol) {
    if (domain == AF_INET && (type & 0xF) == SOCK_DGRAM) {
        gInetDgramSockets.fetch_add(1, std::memory_order_relaxed);
    }
    if (gRealSocket == nullptr) return static_cast<int>(syscall(SYS_socket, domain, type, protocol));
    return gRealSocket(domain, type, protocol);
}

namespace {

using Addr = std::array<uint8_t, 6>;

// All sixteen bytes differ and none has two equal digits, so a swapped byte or nibble would change
// the expected text.
const uint8_t kGuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                           0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

uint64_t nowMicros() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

// The 60-bit timestamp of a GUID, as microseconds since the Unix epoch.
uint64_t guidMicros(const uint8_t g[16]) {
    // The fields are big-endian and the low part of the time comes first: bytes 0 to 3 hold the
    // low 32 bits, 4 and 5 the middle 16, 6 and 7 the top 12 below the version nibble, which the
    // mask drops. Bytes 0x11 0xEF thus give 0x1EF.
    uint64_t timeLow = (uint64_t{g[0]} << 24) | (uint64_t{g[1]} << 16) | (uint64_t{g[2]} << 8) | g[3];
    uint64_t timeMid = (uint64_t{g[4]} << 8) | g[5];
    uint64_t timeHi = ((uint64_t{g[6]} << 8) | g[7]) & 0x0FFF;
    uint64_t ts = (timeHi << 48) | (timeMid << 32) | timeLow;
    // A version 1 timestamp counts 100 ns ticks from an epoch before the Unix one; the constant is
    // the distance between the two in ticks. The division rounds down, so ten successive ticks can
    // map to one microsecond.
    return (ts - 0x01B21DD213814000ULL) / 10;
}

Addr nodeOf(const uint8_t g[16]) {
    Addr a;
    memcpy(a.data(), g + 10, 6);
    return a;
}

// Uses EXPECT, so a failure is recorded and the caller's loop goes on. The variant is the top two
// bits of byte 8, which accepts 0x80 to 0xBF there.
void expectGuidLayout(const uint8_t g[16]) {
    EXPECT_EQ(g[6] >> 4, 0x1) << "version nibble";
    EXPECT_EQ(g[8] & 0xC0, 0x80) << "variant bits";
}

// Counts directory entries, including ".", ".." and the descriptor that opendir itself holds. This
// surplus is the same in each call, so two results can be compared, but neither is the exact
// number of open files.
int openDescriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Reads the addresses from the kernel without a library call, which makes the set an independent
// check on qxuf_findHwNode. Files that do not parse as six hex fields add nothing.
std::set<Addr> sysInterfaceAddrs() {
    std::set<Addr> out;
    DIR *dir = opendir("/sys/class/net");
    if (dir == nullptr) return out;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string text = qxfbtest::readFile(std::string("/sys/class/net/") + e->d_name + "/address");
        unsigned b[6];
        if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
            Addr a;
            for (int i = 0; i < 6; ++i) a[i] = static_cast<uint8_t>(b[i]);
            out.insert(a);
        }
    }
    closedir(dir);
    return out;
}

// Addresses that must not become a node: one for each prefix SelectionTable refuses, plus the
// all-zero address.
const uint8_t kVmAddrs[][6] = {
    {0x00, 0x50, 0x56, 0x12, 0x34, 0x56},
    {0x00, 0x0C, 0x29, 0xAB, 0xCD, 0xEF},
    {0x00, 0x05, 0x69, 0x00, 0x00, 0x01},
    {0x00, 0x1C, 0x14, 0xFF, 0xFF, 0xFF},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
};
constexpr size_t kVmAddrCount = sizeof kVmAddrs / sizeof kVmAddrs[0];

// Compares whole addresses, so a random node that merely shares a prefix with the table does not
// match.
bool isVmAddr(const Addr &a) {
    for (const auto &vm : kVmAddrs) {
        if (memcmp(a.data(), vm, 6) == 0) return true;
    }
    return false;
}

TEST(GuidGeneration, EveryGuidHasVersion1VariantBitsAndCurrentTime) {
    std::set<std::array<uint8_t, 2>> clockSeqs;
    uint64_t previous = 0;
    for (int i = 0; i < 2000; ++i) {
        uint8_t g[16];
        // The clock is read on both sides of the call, so whatever the generator does to keep
        // ticks apart may not push the time past the second reading.
        uint64_t before = nowMicros();
        ASSERT_EQ(qxuf_genGuid(g), 0);
        uint64_t after = nowMicros();
        expectGuidLayout(g);
        uint64_t at = guidMicros(g);
        EXPECT_GE(at, before);
        EXPECT_LE(at, after);
        // Timestamps only move forward within a process.
        const uint64_t ticks = ((uint64_t{g[6]} & 0x0F) << 56) | (uint64_t{g[7]} << 48) |
                               (uint64_t{g[4]} << 40) | (uint64_t{g[5]} << 32) |
                               (uint64_t{g[0]} << 24) | (uint64_t{g[1]} << 16) |
                               (uint64_t{g[2]} << 8) | g[3];
        // Raw ticks are compared because guidMicros would show two GUIDs of one microsecond as
        // equal.
        EXPECT_GT(ticks, previous);
        previous = ticks;
        clockSeqs.insert({g[8], g[9]});
    }
    // The clock sequence belongs to the process, not to the call.
    EXPECT_EQ(clockSeqs.size(), 1u);
}

TEST(GuidGeneration, NullOutputRefused) { EXPECT_LT(qxuf_genGuid(nullptr), 0); }

TEST(GuidGeneration, NoDescriptorLeftOpen) {
    int before = openDescriptors();
    // openDescriptors gives -1 when it can not read the directory; without this check two failures
    // would compare equal at the end.
    ASSERT_GT(before, 0);
    for (int i = 0; i < 200; ++i) {
        uint8_t g[16];
        ASSERT_EQ(qxuf_genGuid(g), 0);
    }
    // Neither path opens, yet generation must still succeed, so this loop covers the branch where
    // opening fails.
    QxufGuidSources noDevice;
    noDevice.randomDevice = "/nonexistent/urandom";
    noDevice.fallbackDevice = "/nonexistent/random";
    for (int i = 0; i < 50; ++i) {
        uint8_t g[16];
        ASSERT_EQ(qxuf_genGuidFrom(noDevice, g), 0);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(GuidGeneration, SuccessiveGuidsDifferInTimeAndShareInjectedNode) {
    // The all-zero entry comes first but does not qualify, so both GUIDs must carry the second
    // address.
    const uint8_t addrs[][6] = {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                                {0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}};
    uint8_t a[16];
    uint8_t b[16];
    ASSERT_EQ(qxuf_genGuidWithNodes(addrs, 2, a), 0);
    // A millisecond is well above the microsecond that guidMicros resolves, which the strict
    // comparison below needs.
    usleep(1000);
    ASSERT_EQ(qxuf_genGuidWithNodes(addrs, 2, b), 0);
    EXPECT_NE(memcmp(a, b, 8), 0) << "time fields";
    EXPECT_LT(guidMicros(a), guidMicros(b));
    EXPECT_EQ(memcmp(a + 10, addrs[1], 6), 0);
    EXPECT_EQ(memcmp(b + 10, addrs[1], 6), 0);
}

TEST(GuidGeneration, HostInterfaceNodeIsUsedWhenOneQualifies) {
    uint8_t node[6];
    // The outcome depends on the machine. The branch below rests on this call and checks
    // qxuf_genGuid, so both must come to the same choice of node.
    bool found = qxuf_findHwNode(node);
    uint8_t a[16];
    uint8_t b[16];
    ASSERT_EQ(qxuf_genGuid(a), 0);
    usleep(1000);
    ASSERT_EQ(qxuf_genGuid(b), 0);
    EXPECT_NE(memcmp(a, b, 8), 0) << "time fields";
    if (found) {
        EXPECT_TRUE(qxuf_isNodeAddr(node));
        Addr n;
        memcpy(n.data(), node, 6);
        EXPECT_EQ(sysInterfaceAddrs().count(n), 1u) << "node is the address of an interface";
        EXPECT_EQ(nodeOf(a), n);
        EXPECT_EQ(nodeOf(b), n);
    } else {
        // Without a qualifying interface every GUID draws its own node.
        EXPECT_NE(nodeOf(a), nodeOf(b));
    }
}

TEST(GuidGeneration, RandomNodeWhenOnlyVirtualMachineAddressesExist) {
    QxufGuidSources withDevice;
    withDevice.useHwAddrs = true;
    withDevice.hwAddrs = kVmAddrs;
    withDevice.hwAddrCount = kVmAddrCount;
    // Each source copies the one before and takes something away: first the devices, then the
    // addresses. A copy must therefore be made after the fields it inherits are set.
    QxufGuidSources noDevice = withDevice;
    noDevice.randomDevice = "/nonexistent/urandom";
    noDevice.fallbackDevice = "/nonexistent/random";
    QxufGuidSources noInterfaces = noDevice;
    noInterfaces.hwAddrs = nullptr;
    noInterfaces.hwAddrCount = 0;

    for (const QxufGuidSources *src : {&withDevice, &noDevice, &noInterfaces}) {
        std::set<Addr> nodes;
        std::set<std::array<uint8_t, 2>> clockSeqs;
        for (int i = 0; i < 200; ++i) {
            uint8_t g[16];
            ASSERT_EQ(qxuf_genGuidFrom(*src, g), 0);
            expectGuidLayout(g);
            Addr n = nodeOf(g);
            EXPECT_FALSE(isVmAddr(n));
            nodes.insert(n);
            clockSeqs.insert({g[8], g[9]});
        }
        // Among 48-bit random values a repeat in 200 draws is so unlikely that a smaller set
        // points to a reused node.
        EXPECT_EQ(nodes.size(), 200u) << "every GUID draws a fresh node";
        EXPECT_EQ(clockSeqs.size(), 1u) << "one clock sequence in the process";
    }
}

// A regular file stands in for the random device, so the bytes taken from it
// are known: the node first (when no address qualifies), then the clock
// sequence, which the first GUID of the process draws and later ones keep.
TEST(GuidGeneration, RandomBytesComeFromDeviceInOrder) {
    qxfbtest::TempDir dir;
    const std::string dev = dir.file("random");
    qxfbtest::writeFile(dev, std::string("\x11\x22\x33\x44\x55\x66\xFF\x5A", 8));

    QxufGuidSources src;
    src.useHwAddrs = true;  // no interfaces
    src.randomDevice = dev.c_str();
    uint8_t g[16];
    // An earlier GUID of this process may have drawn a clock sequence already. Without dropping it
    // the generator would keep that one, and the last two bytes of the file would not show up in
    // g[8] and g[9].
    qxuf_forgetClockSeq();
    ASSERT_EQ(qxuf_genGuidFrom(src, g), 0);
    const uint8_t node[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    EXPECT_EQ(memcmp(g + 10, node, 6), 0);
    EXPECT_EQ(g[8], 0xBF);  // 0xFF with the variant bits 10
    EXPECT_EQ(g[9], 0x5A);

    // The same file as the fallback device, reached when the first does not open.
    src.randomDevice = "/nonexistent/urandom";
    src.fallbackDevice = dev.c_str();
    qxuf_forgetClockSeq();
    ASSERT_EQ(qxuf_genGuidFrom(src, g), 0);
    EXPECT_EQ(memcmp(g + 10, node, 6), 0);
    EXPECT_EQ(g[8], 0xBF);
    EXPECT_EQ(g[9], 0x5A);

    // With a qualifying address only the clock sequence is read, and only
    // while the process has none.
    const uint8_t addrs[][6] = {{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}};
    // The node now comes from the list, so the clock sequence takes the first two bytes of the
    // file, 0x11 0x22, instead of the last two.
    src.hwAddrs = addrs;
    src.hwAddrCount = 1;
    qxuf_forgetClockSeq();
    ASSERT_EQ(qxuf_genGuidFrom(src, g), 0);
    EXPECT_EQ(memcmp(g + 10, addrs[0], 6), 0);
    EXPECT_EQ(g[8], 0x91);  // 0x11 with the variant bits 10
    EXPECT_EQ(g[9], 0x22);
    // The sequence is not forgotten before the next call. A fresh draw would give 0xB3 0x44, so
    // seeing 0x91 0x22 again shows that the old one was kept.
    qxfbtest::writeFile(dev, std::string("\x33\x44", 2));
    ASSERT_EQ(qxuf_genGuidFrom(src, g), 0);
    EXPECT_EQ(g[8], 0x91);
    EXPECT_EQ(g[9], 0x22);

    // A device that runs dry: the missing bytes are made up, the layout holds.
    qxfbtest::writeFile(dev, std::string("\x00\x00\x00\x00\x00\x00", 6));
    src.hwAddrs = nullptr;
    src.hwAddrCount = 0;
    qxuf_forgetClockSeq();
    ASSERT_EQ(qxuf_genGuidFrom(src, g), 0);
    expectGuidLayout(g);
    // A zero node read from the device is used as it is, although the same value is refused as an
    // interface address.
    EXPECT_EQ(Addr{}, nodeOf(g));
}

using Raw = std::array<uint8_t, 16>;

// `threads` threads each generate `perThread` GUIDs; all of them, in one list.
std::vector<Raw> generateConcurrently(int threads, int perThread) {
    // Sized before any thread starts, so the outer vector never moves and each thread writes to
    // its own element without a lock.
    std::vector<std::vector<Raw>> parts(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&parts, t, perThread] {
            parts[t].resize(perThread);
            for (Raw &g : parts[t]) {
                // A failed call leaves sixteen zero bytes, which the layout check in
                // ThreadsOfOneProcessNeverRepeat reports.
                if (qxuf_genGuid(g.data()) != 0) g.fill(0);
            }
        });
    }
    for (std::thread &w : workers) w.join();
    std::vector<Raw> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Takes the list by value because it sorts it. Equal GUIDs end up side by side and each one after
// the first counts: A, A, A, B gives 2.
size_t countDuplicates(std::vector<Raw> all) {
    std::sort(all.begin(), all.end());
    size_t dups = 0;
    for (size_t i = 1; i < all.size(); ++i) dups += all[i] == all[i - 1] ? 1 : 0;
    return dups;
}

// Two calls in one clock tick, on any thread of the process, must still give
// two GUIDs: 8 threads in the same microseconds.
TEST(GuidUniqueness, ThreadsOfOneProcessNeverRepeat) {
    const std::vector<Raw> all = generateConcurrently(8, 20000);
    ASSERT_EQ(all.size(), 160000u);
    for (const Raw &g : all) expectGuidLayout(g.data());
    EXPECT_EQ(0u, countDuplicates(all));
}

// Children forked while a thread of the parent is generating (so possibly in
// the middle of a call) generate at once, at the same time as the parent and
// each other: no process deadlocks, and no GUID appears twice anywhere.
TEST(GuidUniqueness, ForkedChildrenNeverRepeatEachOtherOrTheParent) {
    qxfbtest::TempDir dir;
    constexpr int kChildren = 4;
    constexpr int kPerChild = 20000;
    std::atomic<bool> stop{false};
    // Filled by the background thread without a lock, so the test thread may read it only after
    // the join.
    std::vector<Raw> parentGuids;
    std::thread background([&] {
        Raw g;
        while (!stop.load()) {
            if (qxuf_genGuid(g.data()) == 0) parentGuids.push_back(g);
        }
    });
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        usleep(2000);
        const std::string out = dir.file("child" + std::to_string(c));
        // Only the forking thread exists in the child. A lock held by the background thread inside
        // qxuf_genGuid at this moment would have no owner left to release it, which is the
        // deadlock looked for here.
        pid_t pid = fork();
        if (pid == 0) {
            // One thread: the child of a threaded process creates none (the
            // armhf emulator can not start threads in such a child).
            std::vector<Raw> mine(kPerChild);
            for (Raw &g : mine) {
                if (qxuf_genGuid(g.data()) != 0) g.fill(0);
            }
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit runs no destructors, so the child does not clean up the TempDir the parent
            // still needs. Status 10 means the file did not open, 11 that not all 20000 * 16 =
            // 320000 bytes were written.
            if (fd < 0) _exit(10);
            const size_t bytes = mine.size() * sizeof(Raw);
            _exit(write(fd, mine.data(), bytes) == static_cast<ssize_t>(bytes) ? 0 : 11);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = -1;
        const bool ended = qxfbtest::waitFor(
            [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
        if (!ended) {
            // The kill is followed by a blocking wait, so a hanging child is reaped before the
            // test goes on.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "child " << pid << " hangs";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // Set after the children have been reaped, so the parent keeps generating for as long as they
    // do.
    stop.store(true);
    background.join();

    std::vector<Raw> all = parentGuids;
    for (int c = 0; c < kChildren; ++c) {
        const std::string bytes = qxfbtest::readFile(dir.file("child" + std::to_string(c)));
        ASSERT_EQ(bytes.size(), kPerChild * sizeof(Raw));
        const size_t first = all.size();
        // Makes room for one child's share and copies the whole file over it at once. This relies
        // on Raw being 16 bytes with no gaps between elements, and on the size check above.
        all.resize(first + kPerChild);
        memcpy(all[first].data(), bytes.data(), bytes.size());
    }
    EXPECT_GT(parentGuids.size(), 0u);
    EXPECT_EQ(0u, countDuplicates(all));
}

struct NodeCase {
    const char *name;
    std::vector<Addr> addrs;
    int chosen;  // index of the accepted address, -1 for none
};

TEST(GuidNode, SelectionTable) {
    const Addr zero{};
    // A prefix counts only at the start of the address: 00:00:50:56 is accepted, and so is
    // 00:50:57, which differs in the third byte. In "first qualifying wins" entries 0 and 1 are
    // refused and 2 is taken, although 3 would qualify too.
    const NodeCase cases[] = {
        {"no interfaces", {}, -1},
        {"all zero", {zero}, -1},
        {"prefix 00:50:56", {{0x00, 0x50, 0x56, 0x01, 0x02, 0x03}}, -1},
        {"prefix 00:0C:29", {{0x00, 0x0C, 0x29, 0x01, 0x02, 0x03}}, -1},
        {"prefix 00:05:69", {{0x00, 0x05, 0x69, 0x01, 0x02, 0x03}}, -1},
        {"prefix 00:1C:14", {{0x00, 0x1C, 0x14, 0x01, 0x02, 0x03}}, -1},
        {"prefix with zero tail", {{0x00, 0x50, 0x56, 0x00, 0x00, 0x00}}, -1},
        {"all refused", {zero, {0x00, 0x0C, 0x29, 0, 0, 1}, {0x00, 0x50, 0x56, 0, 0, 1}}, -1},
        {"first byte non-zero", {{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}}, 0},
        {"first byte only", {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00}}, 0},
        {"00:00 with last byte", {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}, 0},
        {"00:00 with third byte", {{0x00, 0x00, 0x01, 0x00, 0x00, 0x00}}, 0},
        {"00:00 then a prefix", {{0x00, 0x00, 0x50, 0x56, 0x00, 0x00}}, 0},
        {"00 with second byte", {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, 0},
        {"second byte alone", {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}, 0},
        {"near 00:50:56", {{0x00, 0x50, 0x57, 0x01, 0x02, 0x03}}, 0},
        {"near 00:0C:29", {{0x00, 0x0C, 0x28, 0x01, 0x02, 0x03}}, 0},
        {"prefix not at start", {{0x01, 0x00, 0x50, 0x56, 0x00, 0x00}}, 0},
        {"first qualifying wins",
         {zero, {0x00, 0x50, 0x56, 9, 9, 9}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x02},
          {0x04, 0x00, 0x00, 0x00, 0x00, 0x04}},
         2},
        {"lo before eth", {zero, {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02}}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The library takes rows of six bytes, so the addresses are laid end to end. flat must
        // outlive both calls that use addrs.
        std::vector<uint8_t> flat;
        for (const auto &a : c.addrs) flat.insert(flat.end(), a.begin(), a.end());
        const auto *addrs = reinterpret_cast<const uint8_t(*)[6]>(flat.data());
        uint8_t node[6];
        // The fill value makes a write to node visible when no address is accepted.
        memset(node, 0xEE, sizeof node);
        bool accepted = qxuf_selectNode(c.addrs.empty() ? nullptr : addrs, c.addrs.size(), node);
        EXPECT_EQ(accepted, c.chosen >= 0);
        if (c.chosen >= 0) {
            EXPECT_EQ(memcmp(node, c.addrs[static_cast<size_t>(c.chosen)].data(), 6), 0);
        } else {
            const uint8_t untouched[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(memcmp(node, untouched, 6), 0) << "node left alone";
        }
        // Generation follows the same choice.
        uint8_t g[16];
        ASSERT_EQ(qxuf_genGuidWithNodes(c.addrs.empty() ? nullptr : addrs, c.addrs.size(), g), 0);
        if (c.chosen >= 0) {
            EXPECT_EQ(nodeOf(g), c.addrs[static_cast<size_t>(c.chosen)]);
        } else {
            for (const auto &a : c.addrs) EXPECT_NE(nodeOf(g), a);
        }
    }
}

// The interfaces are listed once per process while they give a node, and
// again in a forked child; without a node every GUID asks again.
TEST(GuidNode, InterfacesAreListedOncePerProcess) {
    uint8_t node[6];
    const bool hostHasNode = qxuf_findHwNode(node);
    constexpr int kGuids = 50;
    auto listingsFor = [](int guids) {
        const int before = gInetDgramSockets.load();
        for (int i = 0; i < guids; ++i) {
            uint8_t g[16];
            if (qxuf_genGuid(g) != 0) return -1;
        }
        return gInetDgramSockets.load() - before;
    };
    (void)listingsFor(1);
    const int expected = hostHasNode ? 0 : kGuids;
    EXPECT_EQ(expected, listingsFor(kGuids)) << "host has a node: " << hostHasNode;

    const int expectedInChild = hostHasNode ? 1 : kGuids;
    qxfbtest::Child child([&] { return listingsFor(kGuids) == expectedInChild ? 0 : 1; });
    ASSERT_TRUE(child.forked());
    child.release();
    EXPECT_EQ(0, child.wait());
}

TEST(GuidText, SameBytesInBothCases) {
    char lower[QXUF_GUID_TEXT_SIZE];
    char upper[QXUF_GUID_TEXT_SIZE];
    ASSERT_EQ(qxuf_formatGuid(kGuid, 0, lower), 0);
    // The flag need not be 1 for upper case; 7 works as well.
    ASSERT_EQ(qxuf_formatGuid(kGuid, 7, upper), 0);
    EXPECT_STREQ(lower, "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_STREQ(upper, "01234567-89AB-CDEF-FEDC-BA9876543210");
}

TEST(GuidText, GeneratedTextHasFixedShapeAndEncodesTheBytes) {
    for (int i = 0; i < 500; ++i) {
        uint8_t g[16];
        ASSERT_EQ(qxuf_genGuid(g), 0);
        // Larger than the 37 characters needed and filled with a marker, so a write past the NUL
        // at index 36 shows at index 37.
        char lower[64];
        char upper[64];
        memset(lower, 'Z', sizeof lower);
        memset(upper, 'Z', sizeof upper);
        ASSERT_EQ(qxuf_formatGuid(g, 0, lower), 0);
        ASSERT_EQ(qxuf_formatGuid(g, 1, upper), 0);
        ASSERT_EQ(strlen(lower), 36u);
        ASSERT_EQ(strlen(upper), 36u);
        EXPECT_EQ(lower[37], 'Z') << "nothing written past the NUL";
        std::string hex;
        for (size_t k = 0; k < 36; ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(lower[k], '-');
                EXPECT_EQ(upper[k], '-');
                continue;
            }
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(lower[k])));
            // Decimal digits are neither upper nor lower case, so these two checks catch just
            // letters of the wrong case.
            EXPECT_FALSE(isupper(static_cast<unsigned char>(lower[k])));
            EXPECT_FALSE(islower(static_cast<unsigned char>(upper[k])));
            EXPECT_EQ(tolower(static_cast<unsigned char>(upper[k])), lower[k]);
            hex += lower[k];
        }
        ASSERT_EQ(hex.size(), 32u);
        for (size_t k = 0; k < 16; ++k) {
            // Digits 2k and 2k+1 encode byte k: for k = 3 these are positions 6 and 7 of hex.
            EXPECT_EQ(std::stoul(hex.substr(2 * k, 2), nullptr, 16), g[k]);
        }
    }
}

TEST(GuidText, NullPointersRefused) {
    char text[QXUF_GUID_TEXT_SIZE];
    EXPECT_EQ(qxuf_formatGuid(nullptr, 0, text), -1);
    EXPECT_EQ(qxuf_formatGuid(kGuid, 0, nullptr), -1);
    EXPECT_EQ(qxuf_formatGuid(nullptr, 1, nullptr), -1);
}

}  // namespace
