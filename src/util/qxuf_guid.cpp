#include "util/qxuf_guid.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// 100-nanosecond intervals between 1582-10-15 00:00:00 UTC and the Unix epoch.
constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;

constexpr uint8_t kVmPrefixes[][3] = {
    {0x00, 0x05, 0x69},
    {0x00, 0x0C, 0x29},
    {0x00, 0x1C, 0x14},
    {0x00, 0x50, 0x56},
};

// Closes a descriptor on every way out of a scope.
class FdGuard {
public:
    explicit FdGuard(int fd) : mFd(fd) {}
    ~FdGuard() {
        if (mFd >= 0) close(mFd);
    }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};

int openRandomDevice(const QxufGuidSources &sources) {
    int fd = -1;
    if (sources.randomDevice != nullptr) {
        fd = open(sources.randomDevice, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0 && sources.fallbackDevice != nullptr) {
        fd = open(sources.fallbackDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    return fd;
}

uint64_t splitMix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

uint64_t clockNanos(clockid_t clock) {
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Bytes for when no random device delivers: a generator seeded from both
// clocks, the process ID and a process-wide call counter, so that two calls in
// the same clock tick (or two forked processes) still get different bytes.
void fillTimeSeeded(uint8_t *buf, size_t len) {
    static std::atomic<uint64_t> sCalls{0};
    uint64_t state = clockNanos(CLOCK_REALTIME) ^ (clockNanos(CLOCK_MONOTONIC) << 17) ^
                     (static_cast<uint64_t>(getpid()) << 40) ^
                     (sCalls.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ULL);
    for (size_t i = 0; i < len; ++i) {
        if (i % 8 == 0) state = splitMix64(state);
        buf[i] = static_cast<uint8_t>(state >> (8 * (i % 8)));
    }
}

// Reads `len` bytes from `fd`; whatever the device does not deliver (no
// device, a failed or short read, an empty non-blocking pool) is made up by
// the time-seeded generator.
void fillRandom(int fd, uint8_t *buf, size_t len) {
    size_t got = 0;
    while (fd >= 0 && got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (got < len) fillTimeSeeded(buf + got, len - got);
}

// Generator state of the process, shared by its threads. Plain atomics and
// no lock, so that a child forked while another thread is inside a call
// finds nothing held.
//
// The timestamp of every GUID is later than the one before in this process
// (by one 100-ns tick when the clock has not moved on or went back), so a
// process never repeats a GUID whatever its node and clock sequence.
//
// The clock sequence is drawn once per process tree (14 random bits) and
// offset by the difference between the process ID and the ID of the process
// that drew it: a forked child, which goes on from its parent's timestamp,
// gets another sequence than its parent and its siblings.
// sClockSeq holds the drawn sequence in its low 32 bits and the ID of the
// process that drew it in its high 32 bits, so that one load gives both.
constexpr uint64_t kNoClockSeq = ~0ULL;
constexpr uint32_t kClockSeqMask = 0x3FFF;
std::atomic<uint64_t> sLastTimestamp{0};
std::atomic<uint64_t> sClockSeq{kNoClockSeq};

uint64_t nextTimestamp() {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t micros = static_cast<uint64_t>(now.tv_nsec) / 1000;
    const uint64_t clock =
        static_cast<uint64_t>(now.tv_sec) * 10000000ULL + micros * 10 + kGregorianOffset;
    uint64_t last = sLastTimestamp.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = clock > last ? clock : last + 1;
    } while (!sLastTimestamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next;
}

// The first caller of the process tree draws the sequence from `raw`;
// everybody else (a racing thread included) keeps what was drawn first.
void drawClockSeq(pid_t pid, const uint8_t raw[2]) {
    const uint64_t drawn = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) |
                           (((static_cast<uint32_t>(raw[0]) << 8) | raw[1]) & kClockSeqMask);
    uint64_t expected = kNoClockSeq;
    (void)sClockSeq.compare_exchange_strong(expected, drawn, std::memory_order_acq_rel);
}

uint16_t processClockSeq(pid_t pid) {
    const uint64_t state = sClockSeq.load(std::memory_order_acquire);
    const uint32_t drawnBy = static_cast<uint32_t>(state >> 32);
    const uint32_t offset = static_cast<uint32_t>(pid) - drawnBy;
    return static_cast<uint16_t>((static_cast<uint32_t>(state) + offset) & kClockSeqMask);
}

// The host's node as found by the first GUID of this process: the six
// address bytes in the low 48 bits of sHostNode, valid while sHostNodePid
// holds the ID of the process that stored it. A forked child (another
// process ID) and a process whose interfaces gave no node list them again.
// Every thread of one process stores the same bytes, so a race between
// two first callers is harmless; no lock is involved.
std::atomic<uint64_t> sHostNode{0};
std::atomic<uint32_t> sHostNodePid{0};

bool hostNode(pid_t pid, uint8_t node[6]) {
    const uint32_t self = static_cast<uint32_t>(pid);
    if (sHostNodePid.load(std::memory_order_acquire) == self) {
        const uint64_t bits = sHostNode.load(std::memory_order_relaxed);
        for (int i = 0; i < 6; ++i) node[i] = static_cast<uint8_t>(bits >> (8 * (5 - i)));
        return true;
    }
    if (!qxuf_findHwNode(node)) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits = (bits << 8) | node[i];
    sHostNode.store(bits, std::memory_order_relaxed);
    sHostNodePid.store(self, std::memory_order_release);
    return true;
}

}  // namespace

bool qxuf_isNodeAddr(const uint8_t addr[6]) {
    bool allZero = true;
    for (int i = 0; i < 6; ++i) {
        if (addr[i] != 0) allZero = false;
    }
    if (allZero) return false;
    for (const auto &prefix : kVmPrefixes) {
        if (memcmp(addr, prefix, sizeof prefix) == 0) return false;
    }
    return true;
}

bool qxuf_selectNode(const uint8_t (*addrs)[6], size_t count, uint8_t node[6]) {
    if (addrs == nullptr || node == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (qxuf_isNodeAddr(addrs[i])) {
            memcpy(node, addrs[i], 6);
            return true;
        }
    }
    return false;
}

bool qxuf_findHwNode(uint8_t node[6]) {
    if (node == nullptr) return false;
    FdGuard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return false;

    union {
        char bytes[1024];
        struct ifreq align;
    } list;
    struct ifconf conf {};
    conf.ifc_len = sizeof list.bytes;
    conf.ifc_buf = list.bytes;
    if (ioctl(sock.get(), SIOCGIFCONF, &conf) < 0) return false;

    const auto *entries = reinterpret_cast<const struct ifreq *>(list.bytes);
    size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; ++i) {
        struct ifreq req {};
        memcpy(req.ifr_name, entries[i].ifr_name, sizeof req.ifr_name);
        if (ioctl(sock.get(), SIOCGIFHWADDR, &req) < 0) continue;
        uint8_t addr[6];
        memcpy(addr, req.ifr_hwaddr.sa_data, sizeof addr);
        if (qxuf_isNodeAddr(addr)) {
            memcpy(node, addr, sizeof addr);
            return true;
        }
    }
    return false;
}

int32_t qxuf_genGuidFrom(const QxufGuidSources &sources, uint8_t out[16]) {
    if (out == nullptr) return -1;
    const pid_t pid = getpid();
    uint8_t node[6];
    bool haveNode = sources.useHwAddrs
                        ? qxuf_selectNode(sources.hwAddrs, sources.hwAddrCount, node)
                        : hostNode(pid, node);
    const bool needSeq = sClockSeq.load(std::memory_order_acquire) == kNoClockSeq;
    if (!haveNode || needSeq) {
        FdGuard dev(openRandomDevice(sources));
        if (!haveNode) fillRandom(dev.get(), node, sizeof node);
        if (needSeq) {
            uint8_t raw[2];
            fillRandom(dev.get(), raw, sizeof raw);
            drawClockSeq(pid, raw);
        }
    }

    const uint64_t timestamp = nextTimestamp();
    const uint16_t clockSeq = processClockSeq(pid);
    uint32_t timeLow = static_cast<uint32_t>(timestamp);
    uint16_t timeMid = static_cast<uint16_t>(timestamp >> 32);
    uint16_t timeHi = static_cast<uint16_t>(0x1000 | ((timestamp >> 48) & 0x0FFF));

    out[0] = static_cast<uint8_t>(timeLow >> 24);
    out[1] = static_cast<uint8_t>(timeLow >> 16);
    out[2] = static_cast<uint8_t>(timeLow >> 8);
    out[3] = static_cast<uint8_t>(timeLow);
    out[4] = static_cast<uint8_t>(timeMid >> 8);
    out[5] = static_cast<uint8_t>(timeMid);
    out[6] = static_cast<uint8_t>(timeHi >> 8);
    out[7] = static_cast<uint8_t>(timeHi);
    out[8] = static_cast<uint8_t>(((clockSeq >> 8) & 0x3F) | 0x80);
    out[9] = static_cast<uint8_t>(clockSeq);
    memcpy(out + 10, node, sizeof node);
    return 0;
}

void qxuf_forgetClockSeq() { sClockSeq.store(kNoClockSeq, std::memory_order_release); }

int32_t qxuf_genGuidWithNodes(const uint8_t (*addrs)[6], size_t count, uint8_t out[16]) {
    QxufGuidSources sources;
    sources.useHwAddrs = true;
    sources.hwAddrs = addrs;
    sources.hwAddrCount = count;
    return qxuf_genGuidFrom(sources, out);
}

int32_t qxuf_genGuid(uint8_t out[16]) { return qxuf_genGuidFrom(QxufGuidSources{}, out); }

int32_t qxuf_formatGuid(const uint8_t guid[16], int upperCase, char *out) {
    if (guid == nullptr || out == nullptr) return -1;
    unsigned timeLow = (static_cast<unsigned>(guid[0]) << 24) | (static_cast<unsigned>(guid[1]) << 16) |
                       (static_cast<unsigned>(guid[2]) << 8) | guid[3];
    unsigned timeMid = (static_cast<unsigned>(guid[4]) << 8) | guid[5];
    unsigned timeHi = (static_cast<unsigned>(guid[6]) << 8) | guid[7];
    if (upperCase != 0) {
        snprintf(out, QXUF_GUID_TEXT_SIZE, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                 timeLow, timeMid, timeHi, guid[8], guid[9], guid[10], guid[11], guid[12],
                 guid[13], guid[14], guid[15]);
    } else {
        snprintf(out, QXUF_GUID_TEXT_SIZE, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                 timeLow, timeMid, timeHi, guid[8], guid[9], guid[10], guid[11], guid[12],
                 guid[13], guid[14], guid[15]);
    }
    return 0;
}
