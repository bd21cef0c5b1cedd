/*
 * Turns fuzzer bytes into a working folder of package-like entries, and describes folders as text
 * so that two states can be compared. makePlace() lays out the scratch folders first;
 * buildFolder() then runs one Builder over the input. Its records share one Reader, so the bytes
 * one record takes decide where the next begins, and they share lists of earlier digits and names
 * that later records can refer to. clearFolder() and removePlace() take the entries away again.
 * Failed setup or cleanup mostly aborts the process, while a record whose name is taken is just
 * not counted.
 */
#include "folder_input.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/qxfb_sha1.h"
#include "fuzz_reader.h"
#include "qxfb_crypt.h"
#include "qxfb_pkg.h"

namespace qxfbfuzz {
namespace {

// The reason comes from errno, so nothing that may change errno should run between the failing
// call and this one.
void die(const char *what, const std::string &path) {
    std::fprintf(stderr, "folder_input: %s: %s (%s)\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

const char *const kPrefixes[] = {"b.", "f.", "m.", "h.", "d.", "i.", "t.",
                                 ".cfg.", "b", "x.", "", ".q"};
constexpr size_t kPrefixCount = sizeof kPrefixes / sizeof kPrefixes[0];
const char kHex[] = "0123456789abcdef";
// Holds no "/", so a name made from it stays a single path component.
const char kOdd[] = "0123456789abcdefABCDEFg-_.%";


// buildFolder() fills this aggregate by position, so the order of the members matters. The
// FolderPlace must outlive it.
struct Builder {
    const FolderPlace &place;
    Reader in;
    // name() adds to this before the entry is created, so digits of a record that then fails can
    // be reused too.
    std::vector<std::string> digits;  // of every record made so far
    std::vector<std::string> names;

    // A length byte below 0xE0 gives 40 characters, the length of a SHA-1 in hex. From 0xE0 up the
    // low six bits give 32 (0xE0) to 63 (0xFF), and odd characters are allowed. The text is
    // shorter, or empty, when the input ends first.
    std::string digitText() {
        const uint8_t lenByte = in.byte();
        const size_t len = lenByte < 0xE0 ? 40 : (lenByte & 0x3Fu);
        const bool odd = (lenByte & 0x40u) != 0 && lenByte >= 0xE0;
        std::string d;
        for (size_t i = 0; i < len && in.more(); ++i) {
            const uint8_t b = in.byte();
            // Hex digits in the input are kept as they are. strchr() also finds the terminating
            // NUL, so b == 0 is excluded to keep a NUL out of the name.
            if (std::strchr(kHex, b) != nullptr && b != 0) {
                d += static_cast<char>(b);
            } else if (odd) {
                d += kOdd[b % (sizeof kOdd - 1)];
            } else {
                d += kHex[b % 16];
            }
        }
        return d;
    }

    // One byte drives two choices: its value modulo 12 picks the prefix and its top bit asks for
    // earlier digits. For example 0x84 (132) gives "b." with the digits of an earlier record. A
    // forced prefix still consumes the byte.
    std::string name(const char *forcedPrefix = nullptr) {
        const uint8_t p = in.byte();
        const char *prefix = forcedPrefix != nullptr ? forcedPrefix : kPrefixes[p % kPrefixCount];
        std::string d;
        if ((p & 0x80u) != 0 && !digits.empty()) {
            d = digits[in.byte() % digits.size()];
        } else {
            d = digitText();
        }
        digits.push_back(d);
        std::string n = std::string(prefix) + d;
        // These names mean the folder itself, its parent or the lock file, so they can not be used
        // for an entry.
        if (n.empty() || n == "." || n == ".." || n == ".inuse") n = "x" + n;
        return n;
    }

    std::string path(const std::string &n) const { return place.work + "/" + n; }

    bool writeFile(const std::string &n, const std::string &content) {
        // O_EXCL also refuses a name that is a symbolic link, so content is not written through a
        // link to the outside file.
        const int fd = open(path(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return false;  // the name exists already
        if (!content.empty() && write(fd, content.data(), content.size()) !=
                                    static_cast<ssize_t>(content.size())) {
            die("write", n);
        }
        close(fd);
        names.push_back(n);
        return true;
    }

    bool package() {
        const std::string n = name();
        FbPkgTag tag{};
        tag.attempts = in.byte();
        const uint8_t kindByte = in.byte();
        const uint8_t kinds[] = {QXFB_PKG_DATA_BLOB, QXFB_PKG_DATA_FILE, QXFB_PKG_DATA_DUP_HEADER,
                                 2};
        // The low two bits choose the kind; bits 7 and 6 below ask for a changed byte and a cut
        // block.
        tag.kind = kinds[kindByte & 3u];
        const uint8_t lie = in.byte();
        std::string payload = in.bytes(static_cast<size_t>(in.byte()) * 4);
        tag.size = static_cast<uint32_t>(payload.size());
        // Shifts the stated size by -8 (0xF0) to +7 (0xFF); 0xF8 leaves it true. With an empty
        // payload 0xF0 wraps round to 4294967288.
        if (lie >= 0xF0) tag.size += static_cast<uint32_t>(lie & 0x0Fu) - 8u;
        // The digest covers the plain payload, so it must be taken before the encryption below
        // overwrites it.
        sha1(payload.data(), static_cast<uint32_t>(payload.size()), tag.digest);
        uint8_t block[QXFB_PKG_TAG_BLOCK_SIZE];
        if (_packFbPkgTag(&tag, block) != 0) die("tag", n);
        // Done after packing, so the change is not covered by what _packFbPkgTag() worked out.
        if ((kindByte & 0x80u) != 0) block[kindByte % sizeof block] ^= 0x20;
        qx_fb_encryptInfo(&payload[0], static_cast<uint32_t>(payload.size()));
        std::string content(reinterpret_cast<const char *>(block), sizeof block);
        // The payload follows the shortened block directly, so it starts earlier in the file than
        // in a whole package.
        if ((kindByte & 0x40u) != 0) content.resize(kindByte % sizeof block);  // cut tag block
        return writeFile(n, content + payload);
    }

    bool rawFile() {
        const std::string n = name();
        return writeFile(n, in.bytes(in.u16()));
    }

    bool dedupKey() {
        const std::string n = name("i.");
        const uint8_t form = in.byte();
        std::string key;
        // Three quarters of the form values give a key of exactly 40 hex digits, padded with "0"
        // past the end of the input. The rest give 0 to 63 raw bytes.
        if (form < 0xC0) {
            for (int i = 0; i < 40; ++i) key += kHex[in.byte() % 16];
        } else {
            key = in.bytes(form & 0x3Fu);
        }
        return writeFile(n, key);
    }

    bool symlinkEntry() {
        const std::string n = name();
        const uint8_t t = in.byte();
        std::string target;
        switch (t % 4) {
            case 0:
                target = place.outsideFile;
                break;
            case 1:
                target = place.outside;
                break;
            case 2:
                // A relative target resolves inside the working folder, where the link lies. The
                // chosen entry may be a link itself, which makes a chain.
                target = names.empty() ? std::string("missing") : names[in.byte() % names.size()];
                break;
            default:
                target = place.root + "/missing";
                break;
        }
        if (symlink(target.c_str(), path(n).c_str()) != 0) return false;
        names.push_back(n);
        return true;
    }

    bool directory() {
        const std::string n = name();
        const uint8_t flag = in.byte();
        if (mkdir(path(n).c_str(), 0700) != 0) return false;
        names.push_back(n);
        if ((flag & 1u) != 0) {
            // Bit 1 names the inner file like its directory, so flag 3 on "b.12" gives
            // "b.12/b.12"; flag 1 gives a nested ".inuse".
            const std::string inner = path(n) + "/" + (flag & 2u ? n : std::string(".inuse"));
            const int fd = open(inner.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) close(fd);
        }
        return true;
    }

    bool fifo() {
        const std::string n = name();
        if (mkfifo(path(n).c_str(), 0600) != 0) return false;
        names.push_back(n);
        return true;
    }

    // The entry is a regular file to lstat() and O_NOFOLLOW, yet shares its data with the outside
    // file: a write in place through it shows there.
    bool hardLink() {
        const std::string n = name();
        if (link(place.outsideFile.c_str(), path(n).c_str()) != 0) return false;
        names.push_back(n);
        return true;
    }
};

}  // namespace

FolderPlace makePlace(const char *tag) {
    FolderPlace p;
    // Room for a tag of 46 characters. A longer one would cut the X characters off, and mkdtemp()
    // would fail.
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/qxfb_%s_XXXXXX", tag);
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp", tmpl);
    p.root = tmpl;
    p.work = p.root + "/work";
    p.outside = p.root + "/outside";
    p.outsideFile = p.outside + "/target";
    if (mkdir(p.work.c_str(), 0700) != 0) die("mkdir", p.work);
    if (mkdir(p.outside.c_str(), 0700) != 0) die("mkdir", p.outside);
    const int fd = open(p.outsideFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die("create", p.outsideFile);
    // Something that reads like a small package, so that a followed link
    // gets as far as possible.
    std::string content(200, 'o');
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        die("write", p.outsideFile);
    }
    close(fd);
    return p;
}

void clearFolder(const std::string &dir, bool keepLock) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) die("opendir", dir);
    // The names are gathered before anything is deleted, because readdir() makes no promise about
    // entries that change during the walk.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (keepLock && std::strcmp(e->d_name, ".inuse") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto &n : names) {
        const std::string p = dir + "/" + n;
        struct stat st;
        // lstat() keeps a link to the outside folder a link, so it is unlinked and the folder
        // behind it is not emptied.
        if (lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // keepLock holds for the top level only; an ".inuse" inside a subfolder goes.
            clearFolder(p, false);
            if (rmdir(p.c_str()) != 0) die("rmdir", p);
        } else if (unlink(p.c_str()) != 0) {
            die("unlink", p);
        }
    }
}

void removePlace(const FolderPlace &place) {
    if (place.root.empty()) return;
    clearFolder(place.root, false);
    rmdir(place.root.c_str());
}

size_t buildFolder(const FolderPlace &place, const uint8_t *data, size_t size) {
    // FOLDER_FUZZ_REGULAR_ONLY=1 makes raw files where links, directories
    // and FIFOs would be (hard links stay): for a campaign while a known
    // fault with those entries is being mended.
    static const bool regularOnly = std::getenv("FOLDER_FUZZ_REGULAR_ONLY") != nullptr;
    Builder b{place, Reader(data, size), {}, {}};
    size_t made = 0;
    // Each round takes at least the opcode byte, so the loop ends even when every record fails.
    // The limit of 64 counts created entries only.
    while (b.in.more() && made < 64) {
        bool ok = false;
        uint8_t op = b.in.byte() % 8;
        if (regularOnly && op >= 4 && op <= 6) op = 2;
        switch (op) {
            case 0:
            case 1:
                ok = b.package();
                break;
            case 2:
                ok = b.rawFile();
                break;
            case 3:
                ok = b.dedupKey();
                break;
            case 4:
                ok = b.symlinkEntry();
                break;
            case 5:
                ok = b.directory();
                break;
            case 6:
                ok = b.fifo();
                break;
            default:
                ok = b.hardLink();
                break;
        }
        if (ok) ++made;
    }
    return made;
}

// Maps each path relative to `dir` to one line of text, so an added, removed or altered entry
// shows as a difference between two maps.
Snapshot snapshot(const std::string &dir) {
    Snapshot snap;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) die("opendir", dir);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const auto &n : names) {
        const std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) continue;
        char head[160];
        // The mode is octal with the type bits, such as 100600 for a regular file. Nanoseconds in
        // mtime can reveal a rewrite with the same content.
        std::snprintf(head, sizeof head, "mode %o size %lld mtime %lld.%09ld ", st.st_mode,
                      static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                      st.st_mtim.tv_nsec);
        std::string v = head;
        // Only regular files are opened; opening a FIFO for reading would block until a writer
        // came. A file that can not be opened gets the digest of no bytes.
        if (S_ISREG(st.st_mode)) {
            const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            std::string content;
            char buf[4096];
            ssize_t r;
            while (fd >= 0 && (r = read(fd, buf, sizeof buf)) > 0) {
                content.append(buf, static_cast<size_t>(r));
            }
            if (fd >= 0) close(fd);
            char hex[QXFB_SHA1_HEX_SIZE];
            uint8_t digest[QXFB_SHA1_DIGEST_SIZE];
            sha1(content.data(), static_cast<uint32_t>(content.size()), digest);
            sha1ToHex(digest, hex);
            v += hex;
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink() adds no NUL, so the string is built from the returned count; a failure
            // gives an empty target.
            const ssize_t r = readlink(p.c_str(), target, sizeof target - 1);
            v += std::string(target, r > 0 ? static_cast<size_t>(r) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto &kv : snapshot(p)) snap[n + "/" + kv.first] = kv.second;
        }
        snap[n] = v;
    }
    return snap;
}

}  // namespace qxfbfuzz
