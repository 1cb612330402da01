// Known answers and limits of the AES, GCM, zlib, digest, HMAC, HKDF and Base64 helpers.
// Vectors were computed outside the project: NIST SP 800-38A / GCM test cases, RFC 4231 / 5869,
// FIPS 180 examples, streams from python3's zlib and gzip, ECB/CBC from `openssl enc -nopad`.
#include "app_crypto_zlib.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "test_support.h"

namespace {

// A 16-byte AES-128 key shared by the ECB and CBC tests.
const std::string kAesKey = unhex("2b3f4c92420bce57e3989dce43c2c7c5");
// Sixteen ASCII characters used directly as the IV bytes, not hex-decoded.
const std::string kCbcIv = "20370415ACEDBDCA";

// The output buffer is pre-filled with 0xee and act starts at -7, so a result the function did not
// set is visible. The buffer leaves 16 bytes of room for a padded tail block and is then cut to
// the reported length.
std::string ecb_encrypt(const std::string &in, const std::string &key = kAesKey)
{
    std::string out(in.size() + 16, '\xee');
    int act = -7;
    EXPECT_EQ(0, myaes_pkt_encrypt(u8(in), static_cast<int>(in.size()), u8(key),
                                   reinterpret_cast<unsigned char *>(out.data()), &act));
    out.resize(static_cast<size_t>(act));
    return out;
}

// Same pattern as ecb_encrypt, with an IV that the caller can override.
std::string cbc_encrypt(const std::string &in, const std::string &iv = kCbcIv)
{
    std::string out(in.size() + 16, '\xee');
    int act = -7;
    EXPECT_EQ(0, myaes_cbc_pkt_encrypt(u8(in), static_cast<int>(in.size()), u8(kAesKey), u8(iv),
                                       reinterpret_cast<unsigned char *>(out.data()), &act));
    out.resize(static_cast<size_t>(act));
    return out;
}

// Cases of 0, 16, 17 and 64 plaintext bytes. A 17-byte input yields 32 ciphertext bytes, and empty
// input yields empty ciphertext.
TEST(CryptoAesHelpers, EcbAndCbcMatchOpensslOnZeroPaddedInput)
{
    struct Case {
        const char *plain, *ecb, *cbc;
    } cases[] = {
        {"", "", ""},
        {"6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97", "9c53d928985803974c7c5ad0c010c57e"},
        {"6bc1bee22e409f96e93d7e117393172aae", "3ad77bb40d7a3660a89ecaf32466ef978ee6979fde06a0590bb075be7f125f5c",
         "9c53d928985803974c7c5ad0c010c57ed18b4b4a19ccd72f4b3587c764c68155"},
        {"6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445"
         "df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e"
         "27e8ad3f8223207104725dd4",
         "9c53d928985803974c7c5ad0c010c57eb3dc53d7bc997fb8540f77967691e925498e8e3e578ef7eb77f8dc11a2d168cca2f74b15"
         "9fb1ec0704f8b4671df8d21e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        std::string plain = unhex(c.plain);
        EXPECT_EQ(c.ecb, hex(ecb_encrypt(plain)));
        EXPECT_EQ(c.cbc, hex(cbc_encrypt(plain)));

        // Decryption gives the plaintext followed by its zero padding.
        std::string padded = plain + std::string((16 - plain.size() % 16) % 16, '\0');
        // Sized to the ciphertext and pre-filled with 0xee, so every decrypted byte must actually
        // be written to match padded.
        std::string ct = unhex(c.ecb), out(ct.size(), '\xee');
        ASSERT_EQ(0, myaes_pkt_decrypt(u8(ct), static_cast<int>(ct.size()), u8(kAesKey),
                                       reinterpret_cast<unsigned char *>(out.data())));
        EXPECT_EQ(hex(padded), hex(out));
        ct = unhex(c.cbc);
        ASSERT_EQ(0, myaes_cbc_pkt_decrypt(u8(ct), static_cast<int>(ct.size()), u8(kAesKey), u8(kCbcIv),
                                           reinterpret_cast<unsigned char *>(out.data())));
        EXPECT_EQ(hex(padded), hex(out));
    }
}

TEST(CryptoAesHelpers, LengthsPaddingAndInPlace)
{
    // 0 bytes: nothing written, act_len 0; 16: no padding block; 17: two blocks, tail zero-padded.
    unsigned char out[48];
    // Pre-filled with 0xee so that out[0] can prove a zero-length encrypt writes nothing.
    memset(out, 0xee, sizeof out);
    int act = -7;
    ASSERT_EQ(0, myaes_pkt_encrypt(u8(std::string()), 0, u8(kAesKey), out, &act));
    EXPECT_EQ(0, act);
    EXPECT_EQ(0xee, out[0]);
    EXPECT_EQ(16u, ecb_encrypt(std::string(16, 'x')).size());
    std::string seventeen(17, 'y');
    // A 17-byte input encrypts exactly like the same bytes with 15 explicit zeros added, which
    // shows the tail is zero-padded.
    EXPECT_EQ(ecb_encrypt(seventeen), ecb_encrypt(seventeen + std::string(15, '\0')));
    EXPECT_EQ(32u, cbc_encrypt(seventeen).size());

    // Decryption refuses a length that is no whole number of blocks.
    EXPECT_EQ(-1, myaes_pkt_decrypt(out, 20, u8(kAesKey), out));
    EXPECT_EQ(-1, myaes_cbc_pkt_decrypt(out, 20, u8(kAesKey), u8(kCbcIv), out));
    EXPECT_EQ(-1, myaes_pkt_encrypt(out, -1, u8(kAesKey), out, &act));

    // ECB decryption may work in place, over one block and over several.
    for (std::string plain : {"in place please!", "in place please, over three blocks of sixteen bytes"}) {
        // Rounds up to whole blocks, for example 17 becomes (17 + 15) / 16 * 16 = 32, so
        // ecb_encrypt adds no padding and the decrypted buffer can equal plain exactly.
        plain.resize((plain.size() + 15) / 16 * 16, '\0');
        std::string buf = ecb_encrypt(plain);
        ASSERT_EQ(0, myaes_pkt_decrypt(u8(buf), static_cast<int>(buf.size()), u8(kAesKey),
                                       reinterpret_cast<unsigned char *>(buf.data())));
        EXPECT_EQ(plain, buf);
    }
}

// Encrypting twice with the same iv string gives identical output and leaves iv equal to kCbcIv.
// This shows the helpers do not advance the caller's IV buffer.
TEST(CryptoAesHelpers, CbcLeavesTheCallersIvAlone)
{
    std::string iv = kCbcIv;
    std::string data(100, 'q');
    std::string first = cbc_encrypt(data, iv);
    EXPECT_EQ(kCbcIv, iv);
    EXPECT_EQ(first, cbc_encrypt(data, iv));
    std::string out(first.size(), '\0');
    ASSERT_EQ(0, myaes_cbc_pkt_decrypt(u8(first), static_cast<int>(first.size()), u8(kAesKey), u8(iv),
                                       reinterpret_cast<unsigned char *>(out.data())));
    EXPECT_EQ(kCbcIv, iv);
    // 100 bytes encrypt to 112, so only the first 100 decrypted bytes are compared; the rest are
    // padding.
    EXPECT_EQ(data, out.substr(0, 100));
}

// All fields are hex strings. name is used only for SCOPED_TRACE.
struct GcmCase {
    const char *name, *key, *iv, *plain, *aad, *cipher, *tag;
};

// Keys of 16, 24 and 32 bytes cover all three AES sizes. Several cases share the same plaintext
// and AAD.
const GcmCase kGcmCases[] = {
    {"tc1", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"tc2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"tc4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
     "973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"tc6", "feffe9928665731c6d6a8f9467308308",
     "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a"
     "57a637b39b",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca417"
     "034c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
    {"tc10", "feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324"
     "d9ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"tc16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// out is sized to the input and tag to 16 bytes, both pre-filled with 0xee. tag_len tells the
// helper how many tag bytes to produce, while the buffer stays 16. Both directions share one
// signature, so the function pointer picks between them.
int gcm(int encrypt, const std::string &key, const std::string &in, const std::string &iv, const std::string &aad,
        std::string &out, std::string &tag, int tag_len = 16)
{
    out.assign(in.size(), '\xee');
    tag.assign(16, '\xee');
    auto fn = encrypt ? myaes_gcm_pkt_encrypt : myaes_gcm_pkt_decrypt;
    return fn(u8(key), static_cast<int>(key.size()), u8(in), static_cast<int>(in.size()), u8(iv),
              static_cast<int>(iv.size()), u8(aad), static_cast<int>(aad.size()),
              reinterpret_cast<unsigned char *>(tag.data()), tag_len, reinterpret_cast<unsigned char *>(out.data()));
}

TEST(CryptoGcmHelpers, NistVectors)
{
    for (const auto &c : kGcmCases) {
        SCOPED_TRACE(c.name);
        std::string out, tag;
        ASSERT_EQ(0, gcm(1, unhex(c.key), unhex(c.plain), unhex(c.iv), unhex(c.aad), out, tag));
        EXPECT_EQ(c.cipher, hex(out));
        EXPECT_EQ(c.tag, hex(tag));
        // Decryption writes the tag it computes into tag instead of checking one, so the same tag
        // as encryption is expected.
        ASSERT_EQ(0, gcm(0, unhex(c.key), unhex(c.cipher), unhex(c.iv), unhex(c.aad), out, tag));
        EXPECT_EQ(c.plain, hex(out));
        EXPECT_EQ(c.tag, hex(tag));
    }
}

TEST(CryptoGcmHelpers, AlteredCiphertextStillDecryptsWithADifferentTag)
{
    const GcmCase &c = kGcmCases[2];
    std::string ct = unhex(c.cipher), out, tag;
    // Flips the low bit of ciphertext byte 5.
    ct[5] ^= 1;
    // Decryption still returns 0. Only the differing computed tag reveals the change, so callers
    // must compare the tag themselves.
    ASSERT_EQ(0, gcm(0, unhex(c.key), ct, unhex(c.iv), unhex(c.aad), out, tag));
    EXPECT_NE(c.tag, hex(tag));
    std::string plain = unhex(c.plain);
    // Bytes before the flipped one decrypt as before, and byte 5 differs.
    EXPECT_EQ(plain.substr(0, 5), out.substr(0, 5));
    EXPECT_NE(plain[5], out[5]);
}

TEST(CryptoGcmHelpers, RefusedParameters)
{
    std::string out, tag;
    const std::string key16(16, 'k'), iv(12, 'i');
    // Keys of 20 and 10 bytes are refused. An empty IV is refused in both directions. Tag lengths
    // 3 and 17 are refused, while 4 is accepted, and so is a one-byte IV.
    EXPECT_EQ(-1, gcm(1, std::string(20, 'k'), "data", iv, "", out, tag));
    EXPECT_EQ(-1, gcm(1, std::string(10, 'k'), "data", iv, "", out, tag));
    EXPECT_EQ(-1, gcm(1, key16, "data", "", "", out, tag));
    EXPECT_EQ(-1, gcm(0, key16, "data", "", "", out, tag));
    EXPECT_EQ(-1, gcm(1, key16, "data", iv, "", out, tag, 3));
    EXPECT_EQ(-1, gcm(1, key16, "data", iv, "", out, tag, 17));
    EXPECT_EQ(0, gcm(1, key16, "data", iv, "", out, tag, 4));
    EXPECT_EQ(0, gcm(1, key16, "data", "x", "", out, tag));  // a one-byte iv is fine
}

std::string deflate_str(const std::string &in, int max_len, int *rc, std::string *printed)
{
    // At least one byte, so out.data() gives the helper a real buffer even when max_len is 0.
    std::string out(static_cast<size_t>(std::max(max_len, 1)), '\xee');
    // Standard output is captured because comm_pkt_deflate reports failures there.
    testing::internal::CaptureStdout();
    *rc = comm_pkt_deflate(u8(in), static_cast<int>(in.size()), reinterpret_cast<unsigned char *>(out.data()), max_len);
    *printed = testing::internal::GetCapturedStdout();
    // The output is kept only when rc is positive; on failure it is empty.
    out.resize(*rc > 0 ? static_cast<size_t>(*rc) : 0);
    return out;
}

TEST(CryptoZlibHelpers, DeflateAtLevelNineAndItsErrors)
{
    int rc;
    std::string printed;
    // Empty input compresses to 8 bytes, which exactly fits max_len 8 with nothing printed. A
    // larger bound gives the same stream.
    EXPECT_EQ("78da030000000001", hex(deflate_str("", 8, &rc, &printed)));
    EXPECT_EQ(8, rc);
    EXPECT_EQ("", printed);
    EXPECT_EQ("78da030000000001", hex(deflate_str("", 100, &rc, &printed)));
    EXPECT_EQ("78dacb48cdc9c9d75128cf2fca4901001d540489", hex(deflate_str("hello, world", 64, &rc, &printed)));

    // One byte short of the 8 needed returns -1 and prints the code "deflate error(0)". A zero
    // bound prints "deflate error(-5)".
    deflate_str("", 7, &rc, &printed);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("deflate error(0)", printed);
    deflate_str("", 0, &rc, &printed);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ("deflate error(-5)", printed);
}

int inflate_str(const std::string &in, int unzip_len, std::string *content)
{
    // out points at itself as a sentinel. The else branch requires a failing call to leave it
    // untouched, and on success the returned buffer is freed here.
    unsigned char *out = reinterpret_cast<unsigned char *>(&out);  // must stay untouched on failure
    int n = comm_pkt_inflate(u8(in), static_cast<int>(in.size()), &out, unzip_len);
    if (n > 0) {
        content->assign(reinterpret_cast<const char *>(out), static_cast<size_t>(n));
        free(out);
    } else {
        EXPECT_EQ((unsigned char *)&out, out);
    }
    return n;
}

TEST(CryptoZlibHelpers, InflateBoundsAndCompleteness)
{
    const std::string s11 = unhex("789c3330343236313533b7b04c04000d6e026f");    // "0123456789a"
    const std::string s12 = unhex("789c3330343236313533b7b04c4c0200103f02d1");  // "0123456789ab"
    struct Case {
        const char *name;
        std::string stream;
        int unzip_len;
        int expect;
    } cases[] = {
        {"exact bound", s11, 11, 11},
        {"one byte over the bound", s11, 10, 11},
        {"two bytes over the bound", s12, 10, -1},
        {"level 9 stream", unhex("78dacb48cdc9c9d75128cf2fca4901001d540489"), 100, 12},
        {"binary content", unhex("789c636064a8aa620000026d00f6"), 6, 6},
        {"trailing byte", s11 + "x", 100, -1},
        {"truncated", s11.substr(0, s11.size() - 1), 100, -1},
        {"empty content", unhex("789c030000000001"), 100, -1},
        {"not zlib", "plain text, no stream", 100, -1},
        {"gzip is not zlib", unhex("1f8b08000000000002033330343236313533b7b00400c6c784a60a000000"), 100, -1},
        {"empty input", "", 100, -1},
        {"negative bound", s11, -1, -1},
        {"bound that cannot grow by one", s11, INT_MAX, -1},
        {"largest bound", s11, INT_MAX - 1, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        EXPECT_EQ(c.expect, inflate_str(c.stream, c.unzip_len, &content));
    }
    std::string content;
    // The content holds zero bytes, so the result is taken by length, not as a C string.
    ASSERT_EQ(6, inflate_str(unhex("789c636064a8aa620000026d00f6"), 6, &content));
    EXPECT_EQ(std::string("\0\1\0zz\0", 6), content);
}

int gunzip_str(const std::string &in, int gunzip_len, std::string *content)
{
    // The same self-address sentinel as inflate_str, except that success here includes 0, for an
    // empty member.
    unsigned char *out = reinterpret_cast<unsigned char *>(&out);
    int n = comm_pkt_gunzip(u8(in), static_cast<int>(in.size()), &out, gunzip_len);
    if (n >= 0) {
        content->assign(reinterpret_cast<const char *>(out), static_cast<size_t>(n));
        free(out);
    } else {
        EXPECT_EQ((unsigned char *)&out, out);
    }
    return n;
}

TEST(CryptoZlibHelpers, GunzipBoundsGrowthAndErrors)
{
    const std::string g10 = unhex("1f8b08000000000002033330343236313533b7b00400c6c784a60a000000");
    const std::string g11 = unhex("1f8b08000000000002033330343236313533b7b04c0400015d169a0b000000");
    const std::string g12 = unhex("1f8b08000000000002033330343236313533b7b04c4c020032c923060c000000");
    const std::string g3000 =
        unhex("1f8b0800000000000203edc13101000000c2a0aceb5fc21a1e40010000ef06c83cdc5eb80b0000");  // 3000 'a'
    const std::string gempty = unhex("1f8b080000000000020303000000000000000000");
    const std::string two = unhex("1f8b08000000000002034bcb2c2a2e010057ee7192050000001f8b08000000000002032b4e4dcecf4b0"
                                  "10069111fb606000000");  // "first" then "second"
    struct Case {
        const char *name;
        std::string stream;
        int gunzip_len;
        int expect;
    } cases[] = {
        {"bound 10, content 10", g10, 10, 10},
        {"bound 10, content 11", g11, 10, 11},
        {"bound 10, content 12", g12, 10, -3},
        {"no bound, grows to 3000", g3000, 0, 3000},
        {"negative bound, grows", g3000, -5, 3000},
        {"bound exactly 3000", g3000, 3000, 3000},
        {"first member only", two, 0, 5},
        {"trailing garbage ignored", g10 + "garbage", 0, 10},
        {"empty member", gempty, 0, 0},
        {"zlib data", unhex("789c3330343236313533b7b04c04000d6e026f"), 0, -4},
        {"not compressed at all", "just some text that is long enough", 0, -4},
        {"corrupt check value", g10.substr(0, g10.size() - 8) + std::string(8, '\0'), 0, -4},
        {"empty input, no bound", "", 0, -3},
        {"empty input, bound", "", 10, -3},
        {"truncated, no bound", g3000.substr(0, 25), 0, -3},
        {"truncated, bound", g3000.substr(0, 25), 5000, -3},
        {"bound too large to grow by one", g10, INT_MAX, -1},
        {"largest bound: only written pages are touched", g10, INT_MAX - 1, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string content;
        EXPECT_EQ(c.expect, gunzip_str(c.stream, c.gunzip_len, &content));
    }
    std::string content;
    ASSERT_EQ(3000, gunzip_str(g3000, 0, &content));
    EXPECT_EQ(std::string(3000, 'a'), content);
    // content is reassigned, so it now holds only "first", the first member.
    ASSERT_EQ(5, gunzip_str(two, 0, &content));
    EXPECT_EQ("first", content);
}

TEST(CryptoZlibHelpers, DeflateThenInflateBinary)
{
    std::string data;
    // 70000 bytes of i * 7 % 251, a non-text pattern larger than one 64 KiB window.
    for (int i = 0; i < 70000; i++)
        data.push_back(static_cast<char>(i * 7 % 251));
    // 1024 bytes of slack beyond the input size, so compressed output that is larger than the
    // input still fits.
    std::string out(data.size() + 1024, '\0');
    int n = comm_pkt_deflate(u8(data), static_cast<int>(data.size()), reinterpret_cast<unsigned char *>(out.data()),
                             static_cast<int>(out.size()));
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    std::string content;
    // The bound is the exact original size.
    ASSERT_EQ(static_cast<int>(data.size()), inflate_str(out, static_cast<int>(data.size()), &content));
    EXPECT_EQ(data, content);
}

TEST(CryptoDigests, Fips180AndRfc1321Examples)
{
    struct Case {
        const char *in, *md5, *sha1;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"616263", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"6d65737361676520646967657374", "f96b697d7cb7938d525a2f31aaf161d0",
         "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
        {"6162636462636465636465666465666765666768666768696768696a68696a6b696a6b6c6a6b6c6d6b6c6d6e6c6d6e6f6d6e6f706e"
         "6f7071",
         "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"610062", "70350f6027bce3713f6b76473084309b", "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        std::string in = unhex(c.in), md5(16, '\0'), sha1(20, '\0');
        myhash_md5(u8(in), static_cast<int>(in.size()), reinterpret_cast<unsigned char *>(md5.data()));
        EXPECT_EQ(c.md5, hex(md5));
        // myhash_md5 has no checked result, while myhash_sha1 is expected to return 0.
        ASSERT_EQ(0, myhash_sha1(u8(in), static_cast<int>(in.size()), reinterpret_cast<unsigned char *>(sha1.data())));
        EXPECT_EQ(c.sha1, hex(sha1));
    }
}

TEST(CryptoDigests, Md5OfFiles)
{
    vt::TempDir d;
    std::string big;
    // 1300 bytes is 2 full 512-byte pieces plus a 276-byte tail.
    for (int i = 0; i < 1300; i++)  // more than two 512-byte pieces
        big.push_back(static_cast<char>(i));
    vt::write_file(d / "big", big);
    vt::write_file(d / "empty", "");
    mkdir((d / "dir").c_str(), 0755);

    std::string expect(16, '\0'), got(16, '\x5a');
    myhash_md5(u8(big), static_cast<int>(big.size()), reinterpret_cast<unsigned char *>(expect.data()));
    myhash_md5sum((d / "big").c_str(), reinterpret_cast<unsigned char *>(got.data()));
    EXPECT_EQ(hex(expect), hex(got));

    const char *empty_md5 = "d41d8cd98f00b204e9800998ecf8427e";
    // An empty file and a directory both give the MD5 of empty input.
    for (const char *name : {"empty", "dir"}) {
        got.assign(16, '\x5a');
        myhash_md5sum((d / name).c_str(), reinterpret_cast<unsigned char *>(got.data()));
        EXPECT_EQ(empty_md5, hex(got)) << name;
    }
    got.assign(16, '\x5a');
    // For a missing file the output keeps its 0x5a fill, so nothing is written.
    myhash_md5sum((d / "missing").c_str(), reinterpret_cast<unsigned char *>(got.data()));
    EXPECT_EQ(std::string(16, '\x5a'), got);
}

std::string hmac_hex(const char *md, const std::string &key, const std::string &data, int *rc)
{
    // Sentinel pointer and out_len -7. On failure both must stay unchanged. On success the helper
    // allocates out and this wrapper frees it.
    unsigned char *out = reinterpret_cast<unsigned char *>(&out);
    int out_len = -7;
    *rc =
        myhash_hmac(md, u8(key), static_cast<int>(key.size()), u8(data), static_cast<int>(data.size()), &out, &out_len);
    if (*rc != 0) {
        EXPECT_EQ((unsigned char *)&out, out);
        EXPECT_EQ(-7, out_len);
        return "";
    }
    std::string r = hex(std::string(reinterpret_cast<const char *>(out), static_cast<size_t>(out_len)));
    free(out);
    return r;
}

TEST(CryptoHmac, Rfc4231AndRfc2202Vectors)
{
    // k6 is 131 bytes, longer than the hash block size, so the key is hashed first as d6 states.
    const std::string k1(20, '\x0b'), k6(131, '\xaa'), jefe = "Jefe";
    const std::string d1 = "Hi There", d2 = "what do ya want for nothing?",
                      d6 = "Test Using Larger Than Block-Size Key - Hash Key First";
    struct Case {
        const char *md;
        const std::string &key, &data;
        const char *mac;
    } cases[] = {
        {"MD5", k1, d1, "5ccec34ea9656392457fa1ac27f08fbc"},
        {"SHA1", k1, d1, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"SHA224", k1, d1, "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"SHA256", k1, d1, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"MD5", jefe, d2, "750c783e6ab0b503eaa86e310a5db738"},
        {"SHA", jefe, d2, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"SHA224", jefe, d2, "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"SHA256", jefe, d2, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"MD5", k6, d6, "bfecaf4efff90a3a668f3922fec3762d"},
        {"SHA1", k6, d6, "90d0dace1c1bdc957339307803160335bde6df2b"},
        {"SHA224", k6, d6, "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {"SHA256", k6, d6, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.md);
        int rc;
        EXPECT_EQ(c.mac, hmac_hex(c.md, c.key, c.data, &rc));
        EXPECT_EQ(0, rc);
    }
    int rc1, rc2;
    // "SHA" gives the same MAC as "SHA1".
    EXPECT_EQ(hmac_hex("SHA", "k", "d", &rc1), hmac_hex("SHA1", "k", "d", &rc2));
}

TEST(CryptoHmac, OnlyTheFiveNamesAreKnown)
{
    // Lowercase, hyphenated, extended or unlisted names are refused. The names accepted in this
    // file are MD5, SHA, SHA1, SHA224 and SHA256.
    for (const char *md : {"sha256", "SHA384", "SHA512", "RIPEMD160", "MD4", "SHA-256", "", "SHA2567"}) {
        int rc = 0;
        hmac_hex(md, "key", "data", &rc);
        EXPECT_EQ(-1, rc) << md;
        unsigned char okm[8];
        // The arguments are salt, ikm, info (empty here), then the output and its length of 8.
        EXPECT_EQ(-1, myhkdf(md, u8(std::string("s")), 1, u8(std::string("i")), 1, okm, 0, okm, 8)) << md;
    }
}

TEST(CryptoHkdf, Rfc5869VectorsAndOthers)
{
    struct Case {
        const char *md, *salt, *ikm, *info;
        int len;
        const char *prk, *okm;
    } cases[] = {
        {"SHA256", "000102030405060708090a0b0c", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "f0f1f2f3f4f5f6f7f8f9",
         42, "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"SHA256", "", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"SHA1", "000102030405060708090a0b0c", "0b0b0b0b0b0b0b0b0b0b0b", "f0f1f2f3f4f5f6f7f8f9", 42,
         "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        {"MD5", "73616c74", "696b6d", "696e666f", 20, "66090aeb45ed1a4292edf738da4fce19",
         "5c12d4b902235278c26f174a54ff1b11008883a5"},
        {"SHA224", "73616c74", "696b6d", "696e666f", 30, "daeb56ea69946c3b0754170b71ded044a9c46a76dd64c5f1275cc52d",
         "907c85ca7147a0c8791edd4e386039ef23c71a3f34ec4419af8ecde25e4a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.okm);
        std::string salt = unhex(c.salt), ikm = unhex(c.ikm), info = unhex(c.info);
        // myhkdf_extract allocates the PRK, and the loop frees it after copying it into prk_s.
        unsigned char *prk = nullptr;
        int prk_len = 0;
        ASSERT_EQ(0, myhkdf_extract(c.md, u8(salt), static_cast<int>(salt.size()), u8(ikm),
                                    static_cast<int>(ikm.size()), &prk, &prk_len));
        std::string prk_s(reinterpret_cast<const char *>(prk), static_cast<size_t>(prk_len));
        free(prk);
        EXPECT_EQ(c.prk, hex(prk_s));

        std::string okm(static_cast<size_t>(c.len), '\0');
        ASSERT_EQ(0,
                  myhkdf_expand(c.md, u8(prk_s), static_cast<int>(prk_s.size()), u8(info),
                                static_cast<int>(info.size()), reinterpret_cast<unsigned char *>(okm.data()), c.len));
        EXPECT_EQ(c.okm, hex(okm));
        okm.assign(static_cast<size_t>(c.len), '\0');
        // myhkdf runs extract and expand in one call and must give the same output as the two
        // separate steps.
        ASSERT_EQ(0,
                  myhkdf(c.md, u8(salt), static_cast<int>(salt.size()), u8(ikm), static_cast<int>(ikm.size()), u8(info),
                         static_cast<int>(info.size()), reinterpret_cast<unsigned char *>(okm.data()), c.len));
        EXPECT_EQ(c.okm, hex(okm));
    }
}

TEST(CryptoHkdf, Rfc5869Limits)
{
    std::string prk(32, 'p'), okm(8161, '\0');
    unsigned char *o = reinterpret_cast<unsigned char *>(okm.data());
    // Output is capped at 255 hash lengths. For SHA256 that is 255 * 32 = 8160, so 8161 is
    // refused. A 31-byte PRK, shorter than the 32-byte hash, is also refused.
    EXPECT_EQ(0, myhkdf_expand("SHA256", u8(prk), 32, u8(prk), 0, o, 8160));
    EXPECT_EQ(-1, myhkdf_expand("SHA256", u8(prk), 32, u8(prk), 0, o, 8161));
    EXPECT_EQ(-1, myhkdf_expand("SHA256", u8(prk), 31, u8(prk), 0, o, 16));
    // For SHA1 the cap is 255 * 20 = 5100, so 5101 is refused.
    EXPECT_EQ(-1, myhkdf("SHA1", u8(prk), 4, u8(prk), 4, u8(prk), 0, o, 255 * 20 + 1));
    EXPECT_EQ(0, myhkdf("SHA1", u8(prk), 4, u8(prk), 4, u8(prk), 0, o, 255 * 20));
}

std::string b64(const std::string &in, int max_len, int *rc)
{
    // The buffer is max_len + 4 bytes filled with '#'. The byte at index rc must still be '#',
    // otherwise "<overrun>" is appended. For example, "f" gives "Zg==" with rc 4, and out[4] must
    // be untouched, so no terminator is written.
    std::string out(static_cast<size_t>(std::max(max_len, 0)) + 4, '#');
    *rc = mybase64_encode(u8(in), static_cast<int>(in.size()), out.data(), max_len);
    return out.substr(0, *rc > 0 ? static_cast<size_t>(*rc) : 0) + (out[*rc > 0 ? *rc : 0] == '#' ? "" : "<overrun>");
}

TEST(CryptoBase64, EncodeRfc4648)
{
    struct Case {
        const char *in, *out;
    } cases[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        int rc;
        EXPECT_EQ(c.out, b64(c.in, 64, &rc));
        EXPECT_EQ(static_cast<int>(strlen(c.out)), rc);
    }
    int rc;
    // Three input bytes need exactly 4 output characters, so max_len 4 suffices.
    EXPECT_EQ("/+8A", b64(std::string("\xff\xef\x00", 3), 4, &rc));
    // Empty input returns -1. "x" needs 4 characters, so max_len 3 fails. A null input returns -1.
    b64("", 64, &rc);
    EXPECT_EQ(-1, rc);
    b64("x", 3, &rc);
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, mybase64_encode(nullptr, 3, (char *)"", 4));
}

TEST(CryptoBase64, DecodeAcceptsWhatTheEncoderMakesAndIsLaxOtherwise)
{
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(static_cast<char>(i));
    // n takes 1, 38, 75, 112, 149, 186 and 223, each round using the last n byte values of 0 to
    // 255. mybase64_encoded_size gives the exact encoded length, and mybase64_decoded_safe_size
    // gives room of at least n.
    for (size_t n = 1; n <= all.size(); n += 37) {
        std::string in = all.substr(all.size() - n),
                    enc(static_cast<size_t>(mybase64_encoded_size(static_cast<int>(n))), '\0');
        ASSERT_EQ(static_cast<int>(enc.size()),
                  mybase64_encode(u8(in), static_cast<int>(n), enc.data(), static_cast<int>(enc.size())));
        std::string dec(static_cast<size_t>(mybase64_decoded_safe_size(static_cast<int>(enc.size()))), '\0');
        int m = mybase64_decode(enc.data(), static_cast<int>(enc.size()), reinterpret_cast<unsigned char *>(dec.data()),
                                static_cast<int>(dec.size()));
        ASSERT_EQ(static_cast<int>(n), m);
        EXPECT_EQ(in, dec.substr(0, n));
    }
    unsigned char out[8];
    memset(out, 0x5a, sizeof out);
    // Unpadded "QQ" is refused. "QQ==" decodes to one byte and writes nothing past it.
    EXPECT_EQ(-1, mybase64_decode("QQ", 2, out, 8));
    EXPECT_EQ(1, mybase64_decode("QQ==", 4, out, 8));
    EXPECT_EQ('A', out[0]);
    EXPECT_EQ(0x5a, out[1]);
    // Characters outside the alphabet contribute zero bits, and four of them still decode to 3
    // bytes.
    EXPECT_EQ(3, mybase64_decode("!\xff~\x80", 4, out, 8));  // outside the alphabet: zeros
    EXPECT_EQ(0, out[0] | out[1] | out[2]);
    // Six decoded bytes do not fit in 5, so -1.
    EXPECT_EQ(-1, mybase64_decode("Zm9vYmFy", 8, out, 5));
    EXPECT_EQ(-1, mybase64_decode(nullptr, 4, out, 8));
}

TEST(CryptoBase64, SizeHelpersNeverWrap)
{
    // The encoded size is ceil(n / 3) * 4, for example 1 gives 4 and 4 gives 8. Negative sizes
    // give -1, and so does INT_MAX, whose result would not fit in an int.
    EXPECT_EQ(0, mybase64_encoded_size(0));
    EXPECT_EQ(4, mybase64_encoded_size(1));
    EXPECT_EQ(8, mybase64_encoded_size(4));
    EXPECT_EQ(-1, mybase64_encoded_size(-1));
    EXPECT_EQ(-1, mybase64_encoded_size(INT_MAX));
    // The decoded size is n / 4 * 3: 8 gives 6, and INT_MAX gives INT_MAX / 4 * 3.
    EXPECT_EQ(6, mybase64_decoded_safe_size(8));
    EXPECT_EQ(-1, mybase64_decoded_safe_size(-4));
    EXPECT_EQ(INT_MAX / 4 * 3, mybase64_decoded_safe_size(INT_MAX));
}

TEST(CryptoHelpers, RunConcurrently)
{
    // No shared state: many threads decoding and inflating at once agree with one another.
    const std::string g3000 = unhex("1f8b0800000000000203edc13101000000c2a0aceb5fc21a1e40010000ef06c83cdc5eb80b0000");
    std::vector<std::thread> threads;
    // One counter per thread, so the threads never write the same element.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                unsigned char *out = nullptr, dec[3];
                // Bound 0 lets gunzip allocate and grow the buffer. free is harmless if out stays
                // nullptr.
                int n = comm_pkt_gunzip(u8(g3000), static_cast<int>(g3000.size()), &out, 0);
                free(out);
                int m = mybase64_decode("Zm9v", 4, dec, 3);
                // A round counts only if the gunzip yields 3000 bytes and the decode yields "foo".
                ok[t] += n == 3000 && m == 3 && memcmp(dec, "foo", 3) == 0;
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(200, ok[t]);
}

}  // namespace
