// SHA-1 and DES primitives: published vectors, cross-checks against OpenSSL
// and the context rules of the digest.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/qxfb_cpu.h"
#include "crypto/qxfb_des.h"
#include "crypto/qxfb_sha1.h"

// Test names and failure messages show the path by name.
void PrintTo(DesPath path, std::ostream *os) { *os << desPathName(path); }
// gtest finds PrintTo through argument-dependent lookup, so the overloads stand in the global
// namespace and not in the unnamed one below.
void PrintTo(Sha1Path path, std::ostream *os) { *os << sha1PathName(path); }

namespace {

// Written separately from sha1ToHex so that it can serve as the reference for it. The high nibble
// comes first: 0x5A gives "5a".
std::string hexOf(const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    // Testing i + 1 drops an unpaired last digit and also handles an empty string: "abc" yields
    // the single byte 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string sha1Text(const void *data, size_t len) {
    uint8_t digest[20];
    sha1(data, static_cast<uint32_t>(len), digest);
    // Room for 40 hex digits and the terminating null, which the conversion to std::string on
    // return relies on.
    char text[41];
    EXPECT_EQ(1, sha1ToHex(digest, text));
    return text;
}

std::string opensslSha1Text(const void *data, size_t len) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(static_cast<const unsigned char *>(data), len, digest);
    return hexOf(digest, sizeof digest);
}

// Field by field: the record has padding bytes that memcmp would see.
bool sameCtx(const Sha1Ctx &a, const Sha1Ctx &b) {
    // The block buffer is compared in full, so bytes beyond its current fill level count as well.
    return std::memcmp(a.state, b.state, sizeof a.state) == 0 &&
           std::memcmp(a.length, b.length, sizeof a.length) == 0 &&
           std::memcmp(a.block, b.block, sizeof a.block) == 0 && a.computed == b.computed;
}

// The generator is passed by reference, so successive calls continue one sequence. Adding or
// removing a draw in a test therefore changes all the data drawn after it.
std::vector<uint8_t> randomBytes(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// ---------------------------------------------------------------- SHA-1

TEST(Sha1, PublishedVectors) {
    struct Case {
        std::string message;
        const char *digest;
    };
    // The message lengths are 0, 3, 56 and 1000000. At 56 bytes the padding no longer fits the
    // same block, and 1000000 is exactly 15625 blocks of 64, so the padding there fills a block of
    // its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.digest, sha1Text(c.message.data(), c.message.size()))
            << "message length " << c.message.size();
    }
}

TEST(Sha1, EmptyInputThroughInitAndFinal) {
    Sha1Ctx ctx;
    sha1Init(&ctx);
    EXPECT_EQ(0, ctx.computed);
    EXPECT_EQ(0u, ctx.length[0]);
    EXPECT_EQ(0u, ctx.length[1]);
    uint8_t digest[20];
    sha1Final(&ctx, digest);
    EXPECT_EQ(1, ctx.computed);
    char text[41];
    // Prefilling with 'x' proves that the null at text[40] was written by sha1ToHex and was not
    // there by chance.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(1, sha1ToHex(digest, text));
    EXPECT_EQ('\0', text[40]);
    EXPECT_STREQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", text);
}

TEST(Sha1, PaddingBoundariesMatchOpenSsl) {
    std::mt19937 rng(1);
    // Around one and two block lengths, where the padding needs one or two
    // more blocks.
    for (size_t len : {1u, 54u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u}) {
        // Padding takes at least 9 bytes, one marker byte and an 8-byte length. So 55 bytes still
        // fit one block (55 + 9 = 64) and 56 need a second; likewise 119 fits two and 120 needs a
        // third.
        auto data = randomBytes(rng, len);
        EXPECT_EQ(opensslSha1Text(data.data(), len), sha1Text(data.data(), len))
            << "length " << len;
    }
}

TEST(Sha1, RandomInputsMatchOpenSsl) {
    std::mt19937 rng(2);
    for (int i = 0; i < 300; ++i) {
        // The first 200 rounds stay below 300 bytes to hit many fill levels, the last 100 reach up
        // to 19999. Length 0 can occur too.
        size_t len = rng() % (i < 200 ? 300 : 20000);
        auto data = randomBytes(rng, len);
        ASSERT_EQ(opensslSha1Text(data.data(), len), sha1Text(data.data(), len))
            << "length " << len;
    }
}

TEST(Sha1, ManyUpdatesEqualOneUpdate) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        auto data = randomBytes(rng, 1 + rng() % 5000);
        Sha1Ctx ctx;
        sha1Init(&ctx);
        size_t pos = 0;
        while (pos < data.size()) {
            // Pieces of 0 to 150 bytes, so that every fill level of the
            // block buffer meets both short and block-spanning pieces.
            size_t piece = std::min<size_t>(rng() % 151, data.size() - pos);
            sha1Update(&ctx, data.data() + pos, static_cast<uint32_t>(piece));
            pos += piece;
        }
        // The context counts bytes, not bits. The total is read before sha1Final, and the inputs
        // of at most 5000 bytes keep it in the low word.
        EXPECT_EQ(data.size(), ctx.length[0]);
        uint8_t digest[20];
        sha1Final(&ctx, digest);
        ASSERT_EQ(sha1Text(data.data(), data.size()), hexOf(digest, 20)) << "round " << round;
    }
}

TEST(Sha1, ZeroLengthUpdateChangesNothing) {
    Sha1Ctx a, b;
    sha1Init(&a);
    sha1Init(&b);
    sha1Update(&a, "abc", 3);
    sha1Update(&b, "abc", 3);
    // Length 0 must be harmless both with a null pointer and, on the next line, with a pointer to
    // real data.
    sha1Update(&b, nullptr, 0);
    sha1Update(&b, "zzz", 0);
    EXPECT_TRUE(sameCtx(a, b));
}

TEST(Sha1, FinalIsOnceUntilInit) {
    Sha1Ctx ctx;
    sha1Init(&ctx);
    sha1Update(&ctx, "abc", 3);
    uint8_t digest[20];
    sha1Final(&ctx, digest);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hexOf(digest, 20));

    // Further updates are ignored, and a second final writes nothing.
    Sha1Ctx after = ctx;
    sha1Update(&ctx, "more data", 9);
    EXPECT_TRUE(sameCtx(after, ctx));
    uint8_t untouched[20];
    // The fill pattern makes a write by the second final visible: the earlier digest would replace
    // the 0xA5 bytes.
    std::memset(untouched, 0xA5, sizeof untouched);
    sha1Final(&ctx, untouched);
    for (uint8_t b : untouched) EXPECT_EQ(0xA5, b);

    // Init makes the context usable again.
    sha1Init(&ctx);
    sha1Update(&ctx, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 56);
    sha1Final(&ctx, digest);
    EXPECT_EQ("84983e441c3bd26ebaae4aa1f95129e5e54670f1", hexOf(digest, 20));
}

TEST(Sha1, LengthCarriesIntoHighWord) {
    Sha1Ctx ctx;
    sha1Init(&ctx);
    // The counter is set by hand because reaching it by hashing would take almost 4 GiB of input.
    // Adding 64 to 0xFFFFFFC0 gives exactly 2^32, so the low word becomes 0 and the high word 1.
    // The digest of such a context has no meaning and is not checked.
    ctx.length[0] = 0xFFFFFFC0u;  // block-aligned, as after 2^32 - 64 bytes
    uint8_t data[100] = {};
    sha1Update(&ctx, data, 64);
    EXPECT_EQ(0u, ctx.length[0]);
    EXPECT_EQ(1u, ctx.length[1]);
    sha1Update(&ctx, data, 100);
    EXPECT_EQ(100u, ctx.length[0]);
    EXPECT_EQ(1u, ctx.length[1]);
}

TEST(Sha1, HexIsLowerCaseHighNibbleFirst) {
    uint8_t digest[20];
    // The first byte is 0x0F, whose leading zero digit must be kept. The last one is 19 * 13 + 15
    // = 262, which the cast reduces to 0x06.
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i * 13 + 0x0F);
    char text[41];
    EXPECT_EQ(1, sha1ToHex(digest, text));
    EXPECT_EQ(hexOf(digest, 20), std::string(text));
}

// ---------------------------------------------------------------- CPU

// The flags the kernel reports in /proc/cpuinfo ("flags" on x86,
// "Features" on ARM), or nothing when it has no such line.
std::set<std::string> kernelCpuFlags(const char *key) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The key is matched as a prefix of the line, and the first match is returned, so on a
        // machine with several CPUs the first one listed speaks for them all.
        if (line.compare(0, std::strlen(key), key) != 0) continue;
        // Everything after the colon is split at white space. Without a colon, find() returns npos
        // and adding 1 wraps to 0, so the whole line would be split.
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        return flags;
    }
    return {};
}

// Detection agrees with what the kernel says about the CPU. Under qemu-arm,
// whose /proc/cpuinfo is the host's, the CPU model chosen with QEMU_CPU
// (scripts/cross-test sets it) says what to expect.
TEST(CpuFeatures, AgreeWithTheKernel) {
    const uint32_t f = cpuFeatures();
    auto has = [f](uint32_t bit) { return (f & bit) != 0; };
#if defined(__x86_64__) || defined(__i386__)
    auto flags = kernelCpuFlags("flags");
    // An empty set would make the comparisons below expect no features at all, so the test stops
    // here with a clearer message.
    ASSERT_FALSE(flags.empty());
    EXPECT_EQ(flags.count("sse2") == 1, has(kCpuSse2));
    // One bit stands for two extensions, so it must be clear as soon as either of them is missing.
    EXPECT_EQ(flags.count("ssse3") == 1 && flags.count("sse4_1") == 1, has(kCpuSsse3Sse41));
    EXPECT_EQ(flags.count("avx2") == 1, has(kCpuAvx2));
    EXPECT_EQ(flags.count("avx512f") == 1, has(kCpuAvx512));
    // The SHA bit also depends on the SSSE3/SSE4.1 bit, which was compared with the kernel's flags
    // a few lines above. A CPU with sha_ni but without those two is expected to report no SHA
    // support.
    EXPECT_EQ(flags.count("sha_ni") == 1 && has(kCpuSsse3Sse41), has(kCpuShaNi));
    EXPECT_FALSE(has(kCpuNeon) || has(kCpuArmSha1));
#elif defined(__arm__)
    const char *model = std::getenv("QEMU_CPU");
    if (model != nullptr) {
        const struct {
            const char *model;
            bool neon, sha1;
        } kModels[] = {{"cortex-a7", true, false},
                       {"cortex-a15", true, false},
                       {"cortex-a9", true, false},
                       {"max", true, true}};
        // Tracks whether the model has a row in the table. A model without one fails the test
        // instead of passing with nothing compared.
        bool known = false;
        for (const auto &m : kModels) {
            if (std::strcmp(m.model, model) != 0) continue;
            known = true;
            EXPECT_EQ(m.neon, has(kCpuNeon)) << model;
            EXPECT_EQ(m.sha1, has(kCpuArmSha1)) << model;
        }
        EXPECT_TRUE(known) << "no expectation for QEMU_CPU=" << model;
    } else {
        auto flags = kernelCpuFlags("Features");
        // With no "Features" line there is nothing to compare against, so just the consistency
        // checks after the branch apply.
        if (!flags.empty()) {
            EXPECT_EQ(flags.count("neon") == 1, has(kCpuNeon));
            EXPECT_EQ(flags.count("sha1") == 1, has(kCpuArmSha1));
        }
    }
    // This reads as an implication: it fails in the one case where the SHA1 bit is set and the
    // NEON bit is not.
    EXPECT_TRUE(has(kCpuNeon) || !has(kCpuArmSha1));  // SHA1 comes with NEON
    EXPECT_FALSE(has(kCpuSse2) || has(kCpuAvx2) || has(kCpuShaNi));
#endif
}

// Tests run once per code path of a primitive: on this CPU when it can run
// the path, else they check that the switch refuses it and keeps the path in
// use. Each test restores the path it found.
template <class Path, Path (*kActive)(), int (*kUse)(Path), int (*kRunnable)(Path)>
class PathTest : public ::testing::TestWithParam<Path> {
protected:
    // Remembers the path before use() switches it. The selection outlives a single test, so it has
    // to be put back.
    void SetUp() override { saved_ = kActive(); }
    // gtest runs TearDown even after a fatal assertion in the test body, so a failing path does
    // not stay selected for the tests that follow.
    void TearDown() override { ASSERT_EQ(0, kUse(saved_)); }
    // Selects the path; false when this CPU can not run it.
    bool use() {
        // The base class depends on the template parameter, so GetParam is found only through
        // this->.
        const Path path = this->GetParam();
        if (kRunnable(path) == 0) {
            // A refused switch has to return -1 and leave the active path alone, which is still
            // saved_ because SetUp read it just before.
            EXPECT_EQ(-1, kUse(path));
            EXPECT_EQ(saved_, kActive());
            return false;
        }
        EXPECT_EQ(0, kUse(path));
        EXPECT_EQ(path, kActive());
        return true;
    }
    // Path active when the test began; use() also compares against it after a refused switch.
    Path saved_{};
};

// Binds the fixture to the SHA-1 switch functions. The tests then call sha1Init, sha1Update and
// sha1Final as usual, and the path selected by use() decides which code runs behind them.
class Sha1Paths : public PathTest<Sha1Path, sha1ActivePath, sha1UsePath, sha1PathRunnable> {};

TEST_P(Sha1Paths, PublishedVectors) {
    // On a CPU without this path the test ends here and counts as passed, on the strength of the
    // refusal checks made in use().
    if (!use()) return;
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.digest, sha1Text(c.message.data(), c.message.size()))
            << sha1PathName(GetParam()) << ", " << c.message.size() << " bytes";
    }
}

// Random lengths (around the padding boundaries and up to many blocks) at
// every alignment, hashed in random pieces, against OpenSSL.
TEST_P(Sha1Paths, RandomPiecesAtAnyAlignmentMatchOpenSsl) {
    if (!use()) return;
    // The path's number is part of the seed, so paths get different data while each one sees the
    // same data on every run.
    std::mt19937 rng(11 + static_cast<unsigned>(GetParam()));
    std::vector<size_t> lengths = {55, 56, 63, 64, 65, 127, 128, 129, 4096, 4097};
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % (i < 40 ? 300 : 20000));
    for (size_t len : lengths) {
        // The data starts 0 to 15 bytes into the storage, which is allocated that much larger, so
        // the hash sees differently aligned input pointers.
        const size_t offset = rng() % 16;
        auto storage = randomBytes(rng, len + offset);
        const uint8_t *data = storage.data() + offset;
        Sha1Ctx ctx;
        sha1Init(&ctx);
        for (size_t done = 0; done < len;) {
            const size_t piece =
                std::min<size_t>(len - done, rng() % 3 == 0 ? rng() % 8 : rng() % 700);
            // About a third of the pieces have 0 to 7 bytes and leave the block buffer partly
            // filled; the others have up to 699 and can span several blocks. An empty piece does
            // not advance done, and the loop simply draws again.
            sha1Update(&ctx, data + done, static_cast<uint32_t>(piece));
            done += piece;
        }
        uint8_t digest[20];
        sha1Final(&ctx, digest);
        ASSERT_EQ(opensslSha1Text(data, len), hexOf(digest, 20))
            << sha1PathName(GetParam()) << ", " << len << " bytes at offset " << offset;
    }
}

// The list is the same on every platform. Paths that this CPU can not run are still instantiated
// and go through the refusal branch of use().
INSTANTIATE_TEST_SUITE_P(AllPaths, Sha1Paths,
                         ::testing::Values(Sha1Path::kScalar, Sha1Path::kSse2, Sha1Path::kNeon,
                                           Sha1Path::kShaNi, Sha1Path::kArmv8),
                         [](const ::testing::TestParamInfo<Sha1Path> &param) {
                             // gtest builds test names from this string, so the path names must be
                             // unique and consist of letters, digits or underscores.
                             return std::string(sha1PathName(param.param));
                         });

// ---------------------------------------------------------------- DES

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void opensslDes(const uint8_t key[8], const uint8_t in[8], uint8_t out[8], int encrypt) {
    DES_cblock k;
    // Key, input and output go through local blocks. This removes the const that the OpenSSL types
    // lack and lets in and out be the same buffer, which the bulk tests below use.
    std::memcpy(k, key, 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_cblock i, o;
    std::memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    std::memcpy(out, o, 8);
}
#pragma GCC diagnostic pop

// Holds key, plain text and cipher text as 16 hex digits each, which fromHex turns into 8 bytes.
struct DesVector {
    const char *key;
    const char *plain;
    const char *cipher;
};

const DesVector kDesVectors[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
    {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
    {"3000000000000000", "1000000000000001", "958e6e627a05557b"},
    {"1111111111111111", "1111111111111111", "f40379ab9e0ec533"},
    {"0123456789abcdef", "1111111111111111", "17668dfc7292532d"},
    {"fedcba9876543210", "0123456789abcdef", "ed39d950fa74bcc4"},
};

TEST(Des, PublishedVectors) {
    for (const auto &v : kDesVectors) {
        auto key = fromHex(v.key), plain = fromHex(v.plain);
        DesSchedule ks;
        desKeySchedule(key.data(), &ks);
        uint8_t out[8];
        desEcbBlock(plain.data(), out, &ks, 1);
        EXPECT_EQ(v.cipher, hexOf(out, 8)) << "key " << v.key;
        uint8_t back[8];
        // The same schedule serves both directions; the last argument alone selects decryption.
        desEcbBlock(out, back, &ks, 0);
        EXPECT_EQ(v.plain, hexOf(back, 8)) << "key " << v.key;
    }
}

TEST(Des, RandomKeysAndBlocksMatchOpenSsl) {
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        auto key = randomBytes(rng, 8), in = randomBytes(rng, 8);
        // Odd rounds encrypt and even rounds decrypt, 1000 of each. Random bytes are valid input
        // for either direction.
        int encrypt = i & 1;
        DesSchedule ks;
        desKeySchedule(key.data(), &ks);
        uint8_t mine[8], theirs[8];
        desEcbBlock(in.data(), mine, &ks, encrypt);
        opensslDes(key.data(), in.data(), theirs, encrypt);
        ASSERT_EQ(hexOf(theirs, 8), hexOf(mine, 8))
            << "key " << hexOf(key.data(), 8) << " encrypt " << encrypt;
    }
}

TEST(Des, ParityBitsAreIgnored) {
    std::mt19937 rng(5);
    for (int i = 0; i < 100; ++i) {
        auto key = randomBytes(rng, 8);
        auto other = key;
        // The copy gets random flips in the lowest bit of its bytes, while the next line sets that
        // bit in all bytes of key. The two keys then differ in parity bits at most.
        for (auto &b : other) b ^= static_cast<uint8_t>(rng() & 1);
        for (auto &b : key) b |= 1;
        DesSchedule a, b;
        desKeySchedule(key.data(), &a);
        desKeySchedule(other.data(), &b);
        // Comparing the raw schedules is stricter than comparing cipher text: parity bits must
        // leave no trace in any byte of the structure.
        ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a));
    }
    // Changing any other bit changes the cipher.
    uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    DesSchedule base;
    desKeySchedule(key, &base);
    uint8_t expected[8];
    desEcbBlock(block, expected, &base, 1);
    for (int bit = 0; bit < 64; ++bit) {
        if (bit % 8 == 7) continue;  // parity bits, the lowest of each byte
        uint8_t changed[8];
        std::memcpy(changed, key, 8);
        // Bits are numbered from the top of the first byte: bit 9 is mask 0x40 in byte 1. Skipping
        // the eighth bit of each byte leaves the 56 bits that matter to the cipher.
        changed[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        DesSchedule ks;
        desKeySchedule(changed, &ks);
        uint8_t out[8];
        desEcbBlock(block, out, &ks, 1);
        EXPECT_NE(0, std::memcmp(out, expected, 8)) << "key bit " << bit;
    }
}

TEST(Des, DecryptInvertsEncryptInPlace) {
    std::mt19937 rng(6);
    for (int i = 0; i < 200; ++i) {
        auto key = randomBytes(rng, 8), block = randomBytes(rng, 8);
        DesSchedule ks;
        desKeySchedule(key.data(), &ks);
        uint8_t buf[8];
        std::memcpy(buf, block.data(), 8);
        // The output overwrites the input, so desEcbBlock must have read the whole block before it
        // stores the result.
        desEcbBlock(buf, buf, &ks, 1);  // in and out the same buffer
        ASSERT_NE(0, std::memcmp(buf, block.data(), 8));
        desEcbBlock(buf, buf, &ks, 0);
        ASSERT_EQ(0, std::memcmp(buf, block.data(), 8));
    }
}

class DesPaths : public PathTest<DesPath, desActivePath, desUsePath, desPathRunnable> {};

// Lengths around the batch sizes of every kernel (64 to 512 blocks), runs
// that leave a tail for the tables or for a partial batch, at every
// alignment of the buffer, both directions, random keys, against OpenSSL.
TEST_P(DesPaths, MatchOpenSslForEveryLengthAndAlignment) {
    if (!use()) return;
    std::mt19937 rng(7 + static_cast<unsigned>(GetParam()));
    // Besides the batch sizes, the remainders at which a padded batch takes
    // over from the tables (39/40, 47/48, 55/56 blocks after whole batches).
    std::vector<uint32_t> lengths = {0,   1,   2,   3,    7,    39,   40,   47,   48,   55,
                                     56,  63,  64,  65,   103,  104,  127,  128,  129,  191,
                                     255, 256, 257, 303,  304,  383,  511,  512,  513,  551,
                                     552, 640, 767, 1023, 1024, 1025, 1537, 2048, 2049, 2600};
    // Twelve random run lengths of up to 2999 blocks join the fixed ones. A length of 0 is in the
    // fixed list and must leave the buffer untouched.
    for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 3000);
    for (uint32_t nBlocks : lengths) {
        auto key = randomBytes(rng, 8);
        DesSchedule ks;
        desKeySchedule(key.data(), &ks);
        for (size_t offset = 0; offset < 8; ++offset) {
            for (int encrypt = 0; encrypt < 2; ++encrypt) {
                // The storage has offset bytes in front of the blocks and 8 bytes behind them. As
                // whole vectors are compared below, a write outside the run shows up as a
                // mismatch.
                auto storage = randomBytes(rng, nBlocks * 8 + offset + 8);
                auto expected = storage;
                for (uint32_t b = 0; b < nBlocks; ++b) {
                    uint8_t *p = expected.data() + offset + 8 * b;
                    // The reference is built block by block in place, which works because
                    // opensslDes copies its input before writing.
                    opensslDes(key.data(), p, p, encrypt);
                }
                desEcbInPlace(storage.data() + offset, nBlocks, &ks, encrypt);
                ASSERT_EQ(expected, storage)
                    << desPathName(GetParam()) << ": " << nBlocks << " blocks at offset " << offset
                    << " key " << hexOf(key.data(), 8) << " encrypt " << encrypt;
            }
        }
    }
}

// The published vectors through the bulk code: each vector fills a run of
// blocks, both ways.
TEST_P(DesPaths, PublishedVectorsInRuns) {
    if (!use()) return;
    for (const auto &v : kDesVectors) {
        auto key = fromHex(v.key), plain = fromHex(v.plain), cipher = fromHex(v.cipher);
        DesSchedule ks;
        desKeySchedule(key.data(), &ks);
        // 1000 blocks are no multiple of the batch sizes from 64 to 512: for example 15 * 64 + 40,
        // or 512 + 488. A run therefore passes through full batches and through the code for the
        // remainder.
        constexpr uint32_t kRun = 1000;
        std::vector<uint8_t> buf, want;
        for (uint32_t i = 0; i < kRun; ++i) {
            buf.insert(buf.end(), plain.begin(), plain.end());
            want.insert(want.end(), cipher.begin(), cipher.end());
        }
        // Kept because the first call overwrites buf; the decrypted run is compared with it.
        const auto original = buf;
        desEcbInPlace(buf.data(), kRun, &ks, 1);
        ASSERT_EQ(want, buf) << desPathName(GetParam()) << " key " << v.key;
        desEcbInPlace(buf.data(), kRun, &ks, 0);
        ASSERT_EQ(original, buf) << desPathName(GetParam()) << " key " << v.key;
    }
}

// Every bit of a block and every key bit reaches the right place: blocks
// with one bit set and keys with one bit set, one run each.
TEST_P(DesPaths, SingleBitBlocksAndKeysMatchOpenSsl) {
    if (!use()) return;
    std::vector<uint8_t> buf(64 * 8 * 8, 0);
    for (uint32_t i = 0; i < 64 * 8; ++i) {
        const uint32_t bit = i % 64;
        // Block i gets bit i % 64, counted from the top of its first byte: i = 10 sets mask 0x20
        // in byte 1.
        buf[8 * i + bit / 8] = static_cast<uint8_t>(0x80U >> (bit % 8));
        // The first 64 blocks keep their single bit. Later ones mix in the low byte of i to make
        // the groups of 64 differ: block 65 has 0x40 in byte 0 and gets 65, or 0x41, in byte 1.
        if (i >= 64) buf[8 * i + (i / 64) % 8] ^= static_cast<uint8_t>(i);
    }
    for (int keyBit = 0; keyBit < 64; ++keyBit) {
        uint8_t key[8] = {};
        // All 64 positions are used, parity bits included. A key with just a parity bit set has to
        // act like the all-zero key, as it does in OpenSSL.
        key[keyBit / 8] = static_cast<uint8_t>(0x80U >> (keyBit % 8));
        DesSchedule ks;
        desKeySchedule(key, &ks);
        // Both sides start from fresh copies, so buf stays the plain text for the next key.
        auto mine = buf, theirs = buf;
        const uint32_t nBlocks = static_cast<uint32_t>(buf.size() / 8);
        for (uint32_t b = 0; b < nBlocks; ++b) opensslDes(key, &theirs[8 * b], &theirs[8 * b], 1);
        desEcbInPlace(mine.data(), nBlocks, &ks, 1);
        ASSERT_EQ(theirs, mine) << desPathName(GetParam()) << " key bit " << keyBit;
    }
}

// As with SHA-1, all paths are listed on every platform, and use() sorts out those this CPU can
// not run.
INSTANTIATE_TEST_SUITE_P(AllPaths, DesPaths,
                         ::testing::Values(DesPath::kTable, DesPath::kWords, DesPath::kSse2,
                                           DesPath::kAvx2, DesPath::kAvx512, DesPath::kNeon),
                         [](const ::testing::TestParamInfo<DesPath> &param) {
                             return std::string(desPathName(param.param));
                         });

}  // namespace
