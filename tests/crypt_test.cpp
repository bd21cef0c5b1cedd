// Info encryption and the certificate-container cipher: whole 8-byte blocks
// in place under the built-in keys, tails in clear.
#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#pragma GCC diagnostic pop

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qxfb_build_config.h"
#include "qxfb_crypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The standard fixes the output of std::mt19937, so a seed gives the same bytes on each run and
// platform, and a failing length can be replayed. The low 8 bits of a draw become one byte.
Bytes randomBytes(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// DES-ECB of the whole blocks with OpenSSL under a key given as hex text:
// the stored format other tools must be able to reproduce.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Bytes opensslEcb(const char *keyHex, Bytes data, int encrypt) {
    DES_cblock key;
    for (int i = 0; i < 8; ++i) {
        // Two hex digits make one key byte: i = 3 reads characters 6 and 7. The text must hold at
        // least 16 digits.
        key[i] = static_cast<uint8_t>(std::stoul(std::string(keyHex + 2 * i, 2), nullptr, 16));
    }
    DES_key_schedule ks;
    // The unchecked variant accepts a key without testing its parity bits or whether it is a weak
    // key, so the key constants need not satisfy either.
    DES_set_key_unchecked(&key, &ks);
    // Adding to off instead of subtracting from size() keeps sizes below 8 from wrapping around.
    // With 15 bytes only off = 0 passes, so bytes 8 to 14 are returned as they came in.
    for (size_t off = 0; off + 8 <= data.size(); off += 8) {
        DES_cblock in, out;
        std::memcpy(in, data.data() + off, 8);
        DES_ecb_encrypt(&in, &out, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
        std::memcpy(data.data() + off, out, 8);
    }
    return data;
}
#pragma GCC diagnostic pop

// Takes the buffer by value, so the caller keeps its plain text for the comparison that follows.
Bytes encrypted(Bytes data) {
    qx_fb_encryptInfo(data.data(), static_cast<uint32_t>(data.size()));
    return data;
}

TEST(InfoEncryption, ShortBuffersStayAsTheyAre) {
    for (uint32_t len = 0; len < 8; ++len) {
        Bytes data = randomBytes(len, len);
        Bytes copy = data;
        qx_fb_encryptInfo(data.data(), len);
        EXPECT_EQ(copy, data) << "length " << len;
        qx_fb_decryptInfo(data.data(), len);
        EXPECT_EQ(copy, data) << "length " << len;
    }
    // A null pointer is acceptable when the length is 0.
    qx_fb_encryptInfo(nullptr, 0);
    qx_fb_decryptInfo(nullptr, 0);
}

TEST(InfoEncryption, TailAfterLastWholeBlockStaysClear) {
    Bytes data = randomBytes(15, 15);
    Bytes out = encrypted(data);
    EXPECT_NE(0, std::memcmp(out.data(), data.data(), 8));
    EXPECT_EQ(0, std::memcmp(out.data() + 8, data.data() + 8, 7));
}

TEST(InfoEncryption, IsDesEcbUnderTheInfoKey) {
    // The lengths cover one exact block, one block with a 7-byte tail, whole blocks alone, and 512
    // blocks with a 3-byte tail.
    for (size_t len : {8u, 15u, 64u, 4099u}) {
        Bytes data = randomBytes(static_cast<uint32_t>(len), len);
        EXPECT_EQ(opensslEcb(QXFB_INFO_KEY_HEX, data, 1), encrypted(data)) << "length " << len;
    }
}

TEST(InfoEncryption, DecryptRestoresEveryLength) {
    for (uint32_t len = 0; len <= 300; ++len) {
        Bytes data = randomBytes(len, len);
        Bytes work = data;
        qx_fb_encryptInfo(work.data(), len);
        // Below 8 bytes there is no whole block, so the data is expected to be unchanged and the
        // inequality would fail.
        if (len >= 8) {
            ASSERT_NE(data, work) << "length " << len;
        }
        qx_fb_decryptInfo(work.data(), len);
        ASSERT_EQ(data, work) << "length " << len;
    }
    // The shift binds tighter than the OR, so the size is 1048576 + 5 bytes: 131072 blocks and a
    // 5-byte tail.
    Bytes big = randomBytes(9, 1 << 20 | 5);
    Bytes work = big;
    qx_fb_encryptInfo(work.data(), static_cast<uint32_t>(work.size()));
    qx_fb_decryptInfo(work.data(), static_cast<uint32_t>(work.size()));
    EXPECT_EQ(big, work);
}

TEST(InfoEncryption, BlockAlignedPiecesEqualWholeBuffer) {
    Bytes data = randomBytes(16, 16);
    Bytes pieces = data;
    // ECB carries nothing from one block to the next, so cuts at multiples of 8 can not show in
    // the result.
    qx_fb_encryptInfo(pieces.data(), 8);
    qx_fb_encryptInfo(pieces.data() + 8, 8);
    EXPECT_EQ(encrypted(data), pieces);

    // A stream of 4096-byte pieces and a final short piece, as content is
    // written, decrypted in different block-aligned pieces.
    Bytes stream = randomBytes(17, 3 * 4096 + 21);
    Bytes work = stream;
    qx_fb_encryptInfo(work.data(), 4096);
    qx_fb_encryptInfo(work.data() + 4096, 2 * 4096);
    // Only the last piece may have a length that is not a multiple of 8. Its 21 bytes are two
    // blocks and 5 clear bytes, the same tail the whole buffer has.
    qx_fb_encryptInfo(work.data() + 3 * 4096, 21);
    EXPECT_EQ(encrypted(stream), work);
    // Byte 8000 is a block boundary but not a 4096-byte one, so the decrypting cut falls inside an
    // encrypted piece. The remaining 4309 bytes are 538 blocks and the 5-byte tail.
    qx_fb_decryptInfo(work.data(), 1000 * 8);
    qx_fb_decryptInfo(work.data() + 8000, static_cast<uint32_t>(work.size() - 8000));
    EXPECT_EQ(stream, work);
}

TEST(InfoEncryption, IdenticalBlocksEncryptIdentically) {
    Bytes block = randomBytes(18, 8);
    Bytes data(40, 0);
    // Blocks 1 and 4 now hold the random block, while blocks 0, 2 and 3 stay zero.
    std::memcpy(data.data() + 8, block.data(), 8);
    std::memcpy(data.data() + 32, block.data(), 8);
    Bytes out = encrypted(data);
    EXPECT_EQ(0, std::memcmp(out.data() + 8, out.data() + 32, 8));
    EXPECT_EQ(0, std::memcmp(out.data(), out.data() + 16, 8));  // zero blocks too
    EXPECT_NE(0, std::memcmp(out.data() + 8, block.data(), 8));
}

TEST(InfoEncryption, UnalignedBuffers) {
    Bytes storage = randomBytes(19, 1 + 64 + 3);
    // The expected result is taken from a copy that starts at the vector's own beginning, and
    // before the next call overwrites storage in place.
    Bytes expected = encrypted(Bytes(storage.begin() + 1, storage.begin() + 1 + 67));
    qx_fb_encryptInfo(storage.data() + 1, 67);
    EXPECT_EQ(expected, Bytes(storage.begin() + 1, storage.end()));
}

TEST(InfoEncryption, LogsOneDebugLinePerCall) {
    qxfbtest::LogCapture log;
    Bytes data(15, 1);
    qx_fb_encryptInfo(data.data(), 15);
    qx_fb_decryptInfo(data.data(), 15);
    // A call that has nothing to encrypt still logs its line. The logged number is the length
    // passed in, so the 15-byte calls report 15 although 8 bytes change.
    qx_fb_encryptInfo(data.data(), 0);
    auto records = log.records();
    ASSERT_EQ(3u, records.size()) << log.dump();
    EXPECT_EQ("[DEBUG] 15-byte data has been successfully encrypted!", records[0].text);
    EXPECT_EQ("[DEBUG] 15-byte data has been successfully decrypted!", records[1].text);
    EXPECT_EQ("[DEBUG] 0-byte data has been successfully encrypted!", records[2].text);
    EXPECT_EQ(QX_FB_LOG_DEBUG, records[0].level);
    EXPECT_EQ("qx_fb_encryptInfo", records[0].function);
    EXPECT_EQ("qx_fb_decryptInfo", records[1].function);
    EXPECT_EQ("qxfb_crypt.cpp", records[0].file);
}

TEST(InfoEncryption, ConcurrentFirstUseAgrees) {
    // The key schedule is set up on first use; threads racing for it must all
    // see the finished schedule.
    const Bytes data = randomBytes(20, 4096);
    std::vector<Bytes> results(8, data);
    std::vector<std::thread> threads;
    for (auto &r : results) {
        // Capturing r by reference is valid because results is not resized while the threads run.
        // Each thread writes its own buffer, leaving the cipher's internal state as the thing they
        // share.
        threads.emplace_back([&r] { qx_fb_encryptInfo(r.data(), static_cast<uint32_t>(r.size())); });
    }
    for (auto &t : threads) t.join();
    const Bytes expected = opensslEcb(QXFB_INFO_KEY_HEX, data, 1);
    for (const auto &r : results) EXPECT_EQ(expected, r);
}

TEST(CertContainerCipher, IsDesEcbUnderTheContainerKeyAndLogsNothing) {
    qxfbtest::LogCapture log;
    Bytes data = randomBytes(21, 8 * 40 + 4);
    Bytes work = data;
    // Decrypting first works on random bytes because a DES block operation is a permutation;
    // encrypting afterwards must bring the original back.
    qx_fb_decryptCertContainer(work.data(), static_cast<uint32_t>(work.size()));
    EXPECT_EQ(opensslEcb(QXFB_CERT_KEY_HEX, data, 0), work);
    qx_fb_encryptCertContainer(work.data(), static_cast<uint32_t>(work.size()));
    EXPECT_EQ(data, work);
    EXPECT_EQ(0, std::memcmp(work.data() + 320, data.data() + 320, 4));
    // This check has to come before the call to encrypted() below, which logs a debug line of its
    // own.
    EXPECT_TRUE(log.records().empty()) << log.dump();

    // The two keys differ, so the two transformations differ.
    Bytes cert = data;
    qx_fb_encryptCertContainer(cert.data(), 8);
    // One block is enough here: under ECB the first 8 bytes do not depend on how much data follows
    // them.
    EXPECT_NE(0, std::memcmp(cert.data(), encrypted(data).data(), 8));
}

}  // namespace
