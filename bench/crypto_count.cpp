// Runs one crypto function over a 4096-byte buffer a given number of times,
// for counting instructions under an emulator (bench/run_crypto_count.sh):
// the difference between two counts with different repetitions, divided by
// the bytes, is the cost per byte without start-up and set-up.
//
//   crypto_count sha1|des PATH|openssl REPETITIONS
//
// PATH is a code path name of the engine (sha1PathName, desPathName); the
// program fails when this CPU can not run it. Needs no benchmark library, so
// that it can be built for any target.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/sha.h>
#pragma GCC diagnostic pop

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/qxfb_des.h"
#include "crypto/qxfb_sha1.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr uint32_t kBufSize = 4096;
const uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};

int usage() {
    std::fprintf(stderr, "usage: crypto_count sha1|des PATH|openssl REPETITIONS\n");
    return 2;
}

template <class Path>
bool findPath(const std::string &name, uint32_t count, const char *(*nameOf)(Path), Path *path) {
    for (uint32_t i = 0; i < count; ++i) {
        if (name == nameOf(static_cast<Path>(i))) {
            *path = static_cast<Path>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return usage();
    const std::string what = argv[1], pathName = argv[2];
    const long repetitions = std::strtol(argv[3], nullptr, 10);
    std::vector<uint8_t> buf(kBufSize);
    for (uint32_t i = 0; i < kBufSize; ++i) buf[i] = static_cast<uint8_t>(i * 131U + 7U);
    const bool openssl = pathName == "openssl";
    uint8_t digest[20] = {};

    if (what == "sha1") {
        Sha1Path path{};
        if (!openssl &&
            (!findPath(pathName, kSha1PathCount, sha1PathName, &path) || sha1UsePath(path) != 0)) {
            std::fprintf(stderr, "SHA-1 path %s not runnable here\n", pathName.c_str());
            return 1;
        }
        for (long r = 0; r < repetitions; ++r) {
            if (openssl) {
                // The digest functions themselves: the one-shot SHA1() of
                // OpenSSL 3 goes through a provider look-up on every call.
                SHA_CTX ctx;
                SHA1_Init(&ctx);
                SHA1_Update(&ctx, buf.data(), kBufSize);
                SHA1_Final(digest, &ctx);
            } else {
                sha1(buf.data(), kBufSize, digest);
            }
            buf[0] ^= digest[0];
        }
    } else if (what == "des") {
        DesPath path{};
        if (!openssl &&
            (!findPath(pathName, kDesPathCount, desPathName, &path) || desUsePath(path) != 0)) {
            std::fprintf(stderr, "DES path %s not runnable here\n", pathName.c_str());
            return 1;
        }
        DesSchedule ks;
        desKeySchedule(kKey, &ks);
        DES_cblock key;
        std::memcpy(key, kKey, 8);
        DES_key_schedule theirs;
        DES_set_key_unchecked(&key, &theirs);
        for (long r = 0; r < repetitions; ++r) {
            if (openssl) {
                for (uint32_t i = 0; i < kBufSize; i += 8) {
                    auto *block = reinterpret_cast<DES_cblock *>(&buf[i]);
                    DES_ecb_encrypt(block, block, &theirs, DES_ENCRYPT);
                }
            } else {
                desEcbInPlace(buf.data(), kBufSize / 8, &ks, 1);
            }
        }
        digest[0] = buf[0];
    } else {
        return usage();
    }
    std::printf("%s %s x%ld: %02x\n", what.c_str(), pathName.c_str(), repetitions, digest[0]);
    return 0;
}
