// Time-and-node based GUIDs (version 1 UUIDs) and their 36-character text.
//
// A GUID is 16 bytes in network order: time_low (4), time_mid (2),
// time_hi_and_version (2), clock_seq_hi_and_reserved (1), clock_seq_low (1),
// node (6). The node is the first qualifying hardware address of the host,
// else 6 random bytes.
//
// A process never repeats a GUID: each timestamp is later than the previous
// one of the process (one 100-ns tick later when the clock stands still or
// went back). The clock sequence (14 bits) is drawn from the random device
// by the first GUID of a process tree; a forked child uses it offset by the
// difference of the process IDs, so that parent and children, which share
// the timestamp state at the fork, do not give the same GUIDs.
//
// All functions are reentrant, take no lock and hold no engine lock; they
// may be called from any thread (also in a child forked while another thread
// was inside a call), with or without engine initialisation. They do not log.
#ifndef QXUF_GUID_H
#define QXUF_GUID_H

#include <cstddef>
#include <cstdint>

// Size of the GUID text including its NUL.
constexpr size_t QXUF_GUID_TEXT_SIZE = 37;

// Fills `out` with a new GUID. The network interfaces are listed by the
// first call of a process and the node found kept for the process; a forked
// child lists them again, and so does every call while they give no node.
// The random device is opened (and closed again) when a node or the clock
// sequence has to be drawn. Returns 0, or -1 when `out` is null.
[[nodiscard]] int32_t qxuf_genGuid(uint8_t out[16]);

// Writes the text form of `guid` (8-4-4-4-12 hexadecimal digits, lower case
// when `upperCase` is 0, else upper case) with its NUL into `out`, which must
// hold QXUF_GUID_TEXT_SIZE bytes. Returns 0, or -1 when a pointer is null.
[[nodiscard]] int32_t qxuf_formatGuid(const uint8_t guid[16], int upperCase, char *out);

// The node acceptance rule: true for an address that is not all zero and does
// not begin with one of the virtual-machine prefixes 00:05:69, 00:0C:29,
// 00:1C:14, 00:50:56.
bool qxuf_isNodeAddr(const uint8_t addr[6]);

// Copies the first of `count` addresses that qxuf_isNodeAddr accepts into
// `node` and returns true; returns false (and leaves `node` alone) when none
// qualifies or `addrs` is null.
bool qxuf_selectNode(const uint8_t (*addrs)[6], size_t count, uint8_t node[6]);

// Asks the host's network interfaces, in the order the system lists them, for
// their hardware addresses and selects the first qualifying one into `node`.
// Returns false when there is none (or no socket could be created).
bool qxuf_findHwNode(uint8_t node[6]);

// Where generation takes its inputs. The defaults are what qxuf_genGuid uses.
struct QxufGuidSources {
    // Random device, opened read-only.
    const char *randomDevice = "/dev/urandom";
    // Opened read-only and non-blocking when `randomDevice` does not open.
    const char *fallbackDevice = "/dev/random";
    // When `useHwAddrs` is true these `hwAddrCount` addresses stand in for the
    // host's interfaces (null with a count of 0: a host without interfaces).
    bool useHwAddrs = false;
    const uint8_t (*hwAddrs)[6] = nullptr;
    size_t hwAddrCount = 0;
};

// qxuf_genGuid with its inputs replaced as `sources` says. When neither device
// opens (or a read comes up short) the missing random bytes come from a
// generator seeded with the clock, the process ID and a call counter.
[[nodiscard]] int32_t qxuf_genGuidFrom(const QxufGuidSources &sources, uint8_t out[16]);

// Forgets the clock sequence of the process tree: the next GUID draws a new
// one from its random device (for tests of where the bytes come from).
void qxuf_forgetClockSeq();

// qxuf_genGuid with `addrs` standing in for the host's interfaces.
[[nodiscard]] int32_t qxuf_genGuidWithNodes(const uint8_t (*addrs)[6], size_t count,
                                            uint8_t out[16]);

#endif  // QXUF_GUID_H
