// Session keys from plain bytes, encryption and decryption on the token and
// host paths, digests with the SM2 Z value, MACs and random numbers through
// the test client, with OpenSSL computing every expected value.
#include "client/skf_client.h"
#include "client/skf_openssl.h"

#include <string.h>

#include <functional>
#include <memory>

namespace skfclient {
namespace {

// The published SM4 example block: the same sixteen bytes serve as key and as plaintext, and
// kKnownCipher is the result of one ECB encryption.
constexpr const char *kKnownKey = "0123456789abcdeffedcba9876543210";
constexpr const char *kKnownCipher = "681edf34d206965e86b3e94f536e4246";
// Sixteen characters, the identity from which the expected Z values are computed. A digest started
// with an empty identity must come out the same as one started with this.
constexpr const char *kDefaultId = "1234567812345678";

// The values 1 and 2 show up as numbers in the failure messages. Token() treats every value other
// than kType1 as type 2.
enum TokenType { kType1 = 1, kType2 = 2 };

// Fixture for the tests below. A test calls Token for a connected device, Key for a key handle on
// it, then an Init with Param, and only then one of the encrypt or decrypt helpers, which rely on
// that Init and do none themselves. The helpers check with EXPECT, so a failure is recorded and
// the test runs on; tests that cannot go on without a handle assert it themselves.
class SkfSymm : public SkfClientTest {
protected:
    // One token of the type, plugged and connected.
    DEVHANDLE Token(TokenType type)
    {
        id_ = type == kType1 ? CreateType1() : CreateType2();
        Plug(id_);
        // Takes the last name listed as the token just plugged. The loops over both types unplug
        // each token at the end of a pass, before the next one is made.
        DEVHANDLE dev = Connect(DeviceNames().back());
        EXPECT_NE(nullptr, dev);
        return dev;
    }
    // The call takes no key length, so the caller must pass as many bytes as the algorithm reads,
    // 16 for SM4. On failure the null handle is returned.
    HANDLE Key(DEVHANDLE dev, const Bytes &key, ULONG alg)
    {
        HANDLE h = nullptr;
        Bytes copy = key;
        EXPECT_EQ(SAR_OK, F().SetSymmKey(dev, copy.data(), alg, &h)) << std::hex << alg;
        return h;
    }
    // Padding is 0 for none and 1 for padded; the tests use 2 as a value that is refused. Without
    // an IV the length stays 0, as the ECB tests want it. The IV given must fit the IV array of
    // the structure.
    static BLOCKCIPHERPARAM Param(ULONG padding, const Bytes &iv = {})
    {
        BLOCKCIPHERPARAM p = {};
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!iv.empty())
            memcpy(p.IV, iv.data(), iv.size());
        p.IVLen = ULONG(iv.size());
        p.PaddingType = padding;
        return p;
    }
    // Asks for the length with a null output first, then encrypts into a buffer of that size. This
    // works only because the size query leaves the operation open and takes none of the input.
    Bytes EncryptOnce(HANDLE key, const Bytes &in)
    {
        ULONG len = 0;
        Bytes copy = in;
        EXPECT_EQ(SAR_OK, F().Encrypt(key, copy.data(), ULONG(copy.size()), nullptr, &len));
        Bytes out(len);
        EXPECT_EQ(SAR_OK, F().Encrypt(key, copy.data(), ULONG(copy.size()), out.data(), &len));
        out.resize(len);
        return out;
    }
    // Encryption in the given pieces, then the final block.
    Bytes EncryptInParts(HANDLE key, const Bytes &in, const std::vector<size_t> &pieces)
    {
        // The pieces must add up to the size of the input: the loop trusts them, and a smaller sum
        // would leave the tail unencrypted.
        Bytes out, copy = in;
        size_t at = 0;
        for (size_t piece : pieces) {
            // An update can write more than it is given, because bytes kept from earlier pieces
            // complete a block: after a piece of 1, a piece of 15 yields 16 bytes. The 32 extra
            // bytes leave room for that.
            Bytes part(piece + 32);
            ULONG len = ULONG(part.size());
            EXPECT_EQ(SAR_OK, F().EncryptUpdate(key, copy.data() + at, ULONG(piece), part.data(), &len));
            // Only the length reported counts; it can be 0 when the piece did not fill a block.
            out.insert(out.end(), part.begin(), part.begin() + len);
            at += piece;
        }
        Bytes last(64);
        ULONG len = ULONG(last.size());
        EXPECT_EQ(SAR_OK, F().EncryptFinal(key, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + len);
        return out;
    }
    // Needs no size query, as the plaintext is not longer than the input. The resize drops what
    // the padding took up: 48 bytes of ciphertext made from 37 come back as 37.
    Bytes DecryptOnce(HANDLE key, const Bytes &in)
    {
        Bytes copy = in, out(in.size() + 16);
        ULONG len = ULONG(out.size());
        EXPECT_EQ(SAR_OK, F().Decrypt(key, copy.data(), ULONG(copy.size()), out.data(), &len));
        out.resize(len);
        return out;
    }
    // The piece must not be 0, or the loop would never advance. The last piece may be shorter than
    // the others.
    Bytes DecryptInParts(HANDLE key, const Bytes &in, size_t piece)
    {
        Bytes out, copy = in;
        for (size_t at = 0; at < in.size(); at += piece) {
            size_t n = std::min(piece, in.size() - at);
            Bytes part(n + 32);
            ULONG len = ULONG(part.size());
            EXPECT_EQ(SAR_OK, F().DecryptUpdate(key, copy.data() + at, ULONG(n), part.data(), &len));
            out.insert(out.end(), part.begin(), part.begin() + len);
        }
        // With padding the end of the plaintext comes out here, since the last block can be
        // stripped only once it is known to be the last.
        Bytes last(64);
        ULONG len = ULONG(last.size());
        EXPECT_EQ(SAR_OK, F().DecryptFinal(key, last.data(), &len));
        out.insert(out.end(), last.begin(), last.begin() + len);
        return out;
    }
    // The token made by the latest call of Token, which overwrites it. The tests use it to read
    // and clear the command log and to unplug, so unplugging must come before the next Token call.
    uint32_t id_ = 0;
};

// Byte i is seed + 13 * i modulo 256, so Pattern(16, 0x21) starts 21 2e 3b. As 13 is odd, no value
// repeats within 256 bytes; blocks there all differ, and a swapped or repeated block shows up in a
// comparison.
Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 13);
    return out;
}

// The ciphertext has to be the same for both types, so only the token's command log can tell which
// side computed it.
TEST_F(SkfSymm, KnownSm4AnswerOnTheTokenAndTheHostPath)
{
    // Type 2 computes in the token; type 1 of this edition encrypts ECB
    // with device-authentication algorithm 0x401 in the host.
    for (TokenType type : {kType2, kType1}) {
        DEVHANDLE dev = Token(type);
        HANDLE key = Key(dev, FromHex(kKnownKey), SGD_SM4_ECB);
        ASSERT_NE(nullptr, key);
        ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0)));
        // Cleared after the key is set and the operation started, so that the log holds only what
        // the encryption itself sends.
        ClearCommands(id_);
        EXPECT_EQ(kKnownCipher, ToHex(EncryptOnce(key, FromHex(kKnownKey)))) << "type " << type;
        if (type == kType1) {
            EXPECT_TRUE(Commands(id_).empty()) << "the host path sends nothing to the token";
        } else {
            EXPECT_FALSE(Commands(id_).empty()) << "the token path encrypts in the token";
        }
        // The same handle changes direction: a new init is enough, the key need not be set again.
        ASSERT_EQ(SAR_OK, F().DecryptInit(key, Param(0)));
        EXPECT_EQ(kKnownKey, ToHex(DecryptOnce(key, FromHex(kKnownCipher))));
        EXPECT_EQ(SAR_OK, F().CloseHandle(key));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(id_);
    }

    // CBC leaves the host-cipher flag clear: the token encrypts.
    DEVHANDLE dev = Token(kType1);
    HANDLE key = Key(dev, FromHex(kKnownKey), SGD_SM4_CBC);
    // With an IV of zeros the first CBC block is the plain ECB block, so the known ciphertext
    // holds here too.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0, Bytes(16, 0))));
    ClearCommands(id_);
    EXPECT_EQ(kKnownCipher, ToHex(EncryptOnce(key, FromHex(kKnownKey))));
    EXPECT_FALSE(Commands(id_).empty());
    // An algorithm the layer does not know.
    HANDLE none = nullptr;
    Bytes bytes = FromHex(kKnownKey);
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().SetSymmKey(dev, bytes.data(), 0x420, &none));
    // Missing key bytes are a parameter error, unlike the unknown algorithm above, which is
    // reported as not supported.
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().SetSymmKey(dev, nullptr, SGD_SM4_ECB, &none));
}

TEST_F(SkfSymm, Sm4CbcWithPaddingEqualsOpenSsl)
{
    const Bytes keyBytes = Pattern(16, 0x21), iv = Pattern(16, 0x90);
    for (TokenType type : {kType1, kType2}) {
        DEVHANDLE dev = Token(type);
        HANDLE key = Key(dev, keyBytes, SGD_SM4_CBC);
        ASSERT_NE(nullptr, key);
        // Padding always adds 1 to 16 bytes: 1 becomes 16, 16 becomes 32 with a whole block of
        // padding, 37 becomes 48 and 300 becomes 304.
        for (size_t size : {size_t(1), size_t(16), size_t(37), size_t(300)}) {
            Bytes plain = Pattern(size, uint8_t(size));
            Bytes expected = CipherEncrypt("SM4-CBC", keyBytes, iv, plain, true);
            ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(1, iv)));
            EXPECT_EQ(expected, EncryptOnce(key, plain)) << "type " << type << ", " << size << " bytes";
            // A new init before each run puts the IV back; without it the second run would not
            // start from the same chaining value.
            ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(1, iv)));
            std::vector<size_t> pieces;
            for (size_t left = size; left;) {
                // Pieces grow by 9 from 7, so they straddle the block borders in changing places:
                // 37 bytes go in as 7, 16 and 14, and 300 bytes as eight pieces ending with 62.
                size_t n = std::min<size_t>(left, 7 + pieces.size() * 9);
                pieces.push_back(n);
                left -= n;
            }
            EXPECT_EQ(expected, EncryptInParts(key, plain, pieces)) << "type " << type << ", in parts";
            ASSERT_EQ(SAR_OK, F().DecryptInit(key, Param(1, iv)));
            EXPECT_EQ(plain, DecryptOnce(key, expected)) << "type " << type;
            ASSERT_EQ(SAR_OK, F().DecryptInit(key, Param(1, iv)));
            EXPECT_EQ(plain, DecryptInParts(key, expected, 16)) << "type " << type << ", in parts";
        }
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(id_);
    }
}

TEST_F(SkfSymm, HostPathKeepsThePartialBlock)
{
    // A type 1 token with an ECB key encrypts in the host, so the buffering tested here is the
    // host's own.
    DEVHANDLE dev = Token(kType1);
    const Bytes keyBytes = Pattern(16, 0x44);
    HANDLE key = Key(dev, keyBytes, SGD_SM4_ECB);
    ASSERT_NE(nullptr, key);
    Bytes data = Pattern(64, 0x10);

    // 20 bytes write 16 and keep 4; the final pads them to one block.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(1)));
    Bytes out(64, 0xEE);
    ULONG len = 0;
    // Neither this query nor the short call after it may take the 20 bytes. If the query did, 4
    // kept bytes plus 20 new ones would still write 16, and only the comparison with OpenSSL below
    // would notice.
    ASSERT_EQ(SAR_OK, F().EncryptUpdate(key, data.data(), 20, nullptr, &len));
    EXPECT_EQ(16u, len) << "size query";
    len = 15;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().EncryptUpdate(key, data.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    len = 64;
    ASSERT_EQ(SAR_OK, F().EncryptUpdate(key, data.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    // The 48 bytes left in the buffer behind the block already written.
    ULONG finalLen = 48;
    ASSERT_EQ(SAR_OK, F().EncryptFinal(key, out.data() + 16, &finalLen));
    EXPECT_EQ(16u, finalLen);
    // Two blocks: the first 16 bytes, then the 4 kept bytes with 12 bytes of padding.
    EXPECT_EQ(CipherEncrypt("SM4-ECB", keyBytes, {}, Bytes(data.begin(), data.begin() + 20), true),
              Bytes(out.begin(), out.begin() + 32));

    // Without padding, 4 bytes left at the final are an error.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0)));
    len = 64;
    ASSERT_EQ(SAR_OK, F().EncryptUpdate(key, data.data(), 20, out.data(), &len));
    EXPECT_EQ(16u, len);
    finalLen = 48;
    EXPECT_EQ(SAR_INDATALENERR, F().EncryptFinal(key, out.data(), &finalLen));
    // Asking only for the length gives the same error, also right after a final that failed.
    EXPECT_EQ(SAR_INDATALENERR, F().EncryptFinal(key, out.data(), nullptr));

    // Odd pieces end as one ECB encryption of the whole.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(1)));
    // 1 and 15 make the first block, 17, 3 and 28 make three more, and the padding adds a whole
    // block since 64 is a multiple of 16: 80 bytes in all.
    EXPECT_EQ(CipherEncrypt("SM4-ECB", keyBytes, {}, data, true),
              EncryptInParts(key, data, {1, 15, 17, 3, 28}));
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0)));
    // The empty piece comes while 5 bytes are kept and must not disturb them; 27 more then
    // complete two blocks.
    EXPECT_EQ(CipherEncrypt("SM4-ECB", keyBytes, {}, data, false), EncryptInParts(key, data, {5, 0, 27, 32}));
    // An empty final after whole blocks writes nothing.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0)));
    len = 64;
    ASSERT_EQ(SAR_OK, F().EncryptUpdate(key, data.data(), 32, out.data(), &len));
    // A length of 0 is enough room here, because no bytes are kept and no padding is due.
    finalLen = 0;
    EXPECT_EQ(SAR_OK, F().EncryptFinal(key, out.data(), &finalLen));
    EXPECT_EQ(0u, finalLen);

    // One call with padding: 32 bytes need 48; 40 are too few.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(1)));
    len = 0;
    ASSERT_EQ(SAR_OK, F().Encrypt(key, data.data(), 32, nullptr, &len));
    EXPECT_EQ(48u, len);
    Bytes exact(40, 0xEE);
    len = 40;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, F().Encrypt(key, data.data(), 32, exact.data(), &len));
    EXPECT_EQ(Bytes(40, 0xEE), exact) << "nothing written";
    // Without padding a partial block cannot be encrypted in one call.
    ASSERT_EQ(SAR_OK, F().EncryptInit(key, Param(0)));
    len = 64;
    // The one-call form reports the partial block as a bad parameter, while the final above
    // reports it as a data length error.
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().Encrypt(key, data.data(), 20, out.data(), &len));

    // Parameters the layer refuses.
    BLOCKCIPHERPARAM bad = Param(2);
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().EncryptInit(key, bad));
    bad = Param(0);
    // The IV length is checked even for an ECB key, which uses no IV.
    bad.IVLen = 33;
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().EncryptInit(key, bad));
    EXPECT_EQ(SAR_INVALIDPARAMERR, F().DecryptInit(key, bad));

    // A closed key is an invalid handle.
    ASSERT_EQ(SAR_OK, F().CloseHandle(key));
    len = 64;
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().Encrypt(key, data.data(), 16, out.data(), &len));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().EncryptInit(key, Param(0)));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, F().EncryptInit(dev, Param(0))) << "a device handle is no key";
}

TEST_F(SkfSymm, DigestsEqualOpenSslWithAndWithoutZ)
{
    OsslKey signer = NewSm2Key();
    ASSERT_TRUE(signer);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(signer);
    const Bytes message = Pattern(100, 0x33);
    // The expected value is SM3 over Z followed by the message. The calls under test get only the
    // public key, the identity and the message, so Z has to be derived behind DigestInit.
    Bytes zm = Sm2Z(Sm2PublicXY(signer), kDefaultId);
    zm.insert(zm.end(), message.begin(), message.end());
    const Bytes withZ = Digest("SM3", zm);

    for (TokenType type : {kType1, kType2}) {
        DEVHANDLE dev = Token(type);
        struct Case {
            const char *what;
            ULONG alg;
            bool z;
            std::string id;
            Bytes expected;
        } cases[] = {
            {"SM3 with Z of the default identity", SGD_SM3, true, kDefaultId, withZ},
            {"SM3 with Z of an empty identity", SGD_SM3, true, "", withZ},
            {"SM3", SGD_SM3, false, "", Digest("SM3", message)},
            {"SHA-1", SGD_SHA1, false, "", Digest("SHA1", message)},
            {"SHA-256", SGD_SHA256, false, "", Digest("SHA256", message)},
        };
        for (const Case &c : cases) {
            // A writable copy for the call. For the empty identity, &id[0] still points at the
            // terminator, so the call sees a valid pointer with length 0; a null pointer together
            // with a public key is refused further down.
            std::string id = c.id;
            Bytes data = message;
            // One call, with a size query first that leaves the hash open.
            HANDLE hash = nullptr;
            ASSERT_EQ(SAR_OK, F().DigestInit(dev, c.alg, c.z ? &pub : nullptr,
                                             reinterpret_cast<BYTE *>(&id[0]), ULONG(id.size()), &hash))
                << c.what;
            ULONG len = 0;
            ASSERT_EQ(SAR_OK, F().Digest(hash, data.data(), ULONG(data.size()), nullptr, &len)) << c.what;
            EXPECT_EQ(c.expected.size(), len) << c.what;
            // Larger than any digest here (20 bytes for SHA-1, 32 for the others), so the
            // comparison takes only the length reported.
            Bytes out(64);
            len = ULONG(out.size());
            ASSERT_EQ(SAR_OK, F().Digest(hash, data.data(), ULONG(data.size()), out.data(), &len)) << c.what;
            EXPECT_EQ(c.expected, Bytes(out.begin(), out.begin() + len)) << c.what << ", type " << type;
            EXPECT_EQ(SAR_OK, F().CloseHandle(hash));

            // In parts.
            ASSERT_EQ(SAR_OK, F().DigestInit(dev, c.alg, c.z ? &pub : nullptr,
                                             reinterpret_cast<BYTE *>(&id[0]), ULONG(id.size()), &hash));
            // 30 and 70 make up the 100 bytes of the message; the first part ends inside a 64-byte
            // hash block.
            ASSERT_EQ(SAR_OK, F().DigestUpdate(hash, data.data(), 30));
            ASSERT_EQ(SAR_OK, F().DigestUpdate(hash, data.data() + 30, 70));
            len = ULONG(out.size());
            ASSERT_EQ(SAR_OK, F().DigestFinal(hash, out.data(), &len));
            EXPECT_EQ(c.expected, Bytes(out.begin(), out.begin() + len))
                << c.what << " in parts, type " << type;
            EXPECT_EQ(SAR_OK, F().CloseHandle(hash));
        }

        // Z alone: no data after the init.
        std::string id = kDefaultId;
        HANDLE hash = nullptr;
        ASSERT_EQ(SAR_OK, F().DigestInit(dev, SGD_SM3, &pub, reinterpret_cast<BYTE *>(&id[0]), 16, &hash));
        Bytes out(32);
        ULONG len = 32;
        ASSERT_EQ(SAR_OK, F().DigestFinal(hash, out.data(), &len));
        // Z must already be in the hash when the init returns, so a final without data gives SM3
        // of Z alone.
        EXPECT_EQ(Digest("SM3", Sm2Z(Sm2PublicXY(signer), kDefaultId)), out);
        EXPECT_EQ(SAR_OK, F().CloseHandle(hash));

        // Refusals.
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DigestInit(dev, 3, nullptr, nullptr, 0, &hash));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DigestInit(dev, SGD_SM3, &pub, nullptr, 0, &hash));
        // There is nowhere to put the handle.
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, nullptr));
        // An identity Z cannot carry (8,192 bytes, exactly allocated).
        std::unique_ptr<BYTE[]> longId(new BYTE[8192]);
        memset(longId.get(), 'a', 8192);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().DigestInit(dev, SGD_SM3, &pub, longId.get(), 8192, &hash));
        // Z starts with the identity's length in bits as a 16-bit number. 8191 bytes are 65528
        // bits and fit; 8192 bytes are 65536 bits, one more than the field can hold.
        EXPECT_EQ(SAR_OK, F().DigestInit(dev, SGD_SM3, &pub, longId.get(), 8191, &hash));
        EXPECT_EQ(SAR_OK, F().CloseHandle(hash));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().DigestUpdate(hash, out.data(), 1)) << "closed";
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(id_);
    }
}

TEST_F(SkfSymm, MacEqualsTheLastCbcBlock)
{
    const Bytes keyBytes = Pattern(16, 0x61), iv = Pattern(16, 0x05);
    const Bytes data = Pattern(64, 0x70);
    Bytes cbc = CipherEncrypt("SM4-CBC", keyBytes, iv, data, false);
    // The MAC is the last block of an unpadded CBC encryption, so the data in this test is kept to
    // whole blocks.
    const Bytes expected(cbc.end() - 16, cbc.end());
    for (TokenType type : {kType1, kType2}) {
        DEVHANDLE dev = Token(type);
        HANDLE key = Key(dev, keyBytes, SGD_SM4_MAC);
        ASSERT_NE(nullptr, key);
        BLOCKCIPHERPARAM param = Param(0, iv);
        HANDLE mac = nullptr;
        // The MAC runs on a handle of its own made from the key, which is why one key can start
        // several in turn.
        ASSERT_EQ(SAR_OK, F().MacInit(key, &param, &mac));
        Bytes copy = data, out(16, 0);
        ULONG len = 0;
        ASSERT_EQ(SAR_OK, F().Mac(mac, copy.data(), 64, nullptr, &len));
        EXPECT_EQ(16u, len) << "the block length";
        len = 16;
        ASSERT_EQ(SAR_OK, F().Mac(mac, copy.data(), 64, out.data(), &len));
        EXPECT_EQ(expected, out) << "type " << type;
        EXPECT_EQ(SAR_OK, F().CloseHandle(mac));

        // In parts.
        ASSERT_EQ(SAR_OK, F().MacInit(key, &param, &mac));
        ASSERT_EQ(SAR_OK, F().MacUpdate(mac, copy.data(), 32));
        // The second half chains on from the first; restarting from the IV here would give another
        // result.
        ASSERT_EQ(SAR_OK, F().MacUpdate(mac, copy.data() + 32, 32));
        len = 16;
        ASSERT_EQ(SAR_OK, F().MacFinal(mac, out.data(), &len));
        EXPECT_EQ(expected, out) << "type " << type << ", in parts";
        EXPECT_EQ(SAR_OK, F().CloseHandle(mac));

        // 4 KiB in one update: the intermediate blocks stay in the scratch.
        Bytes big = Pattern(4096, 0x01);
        ASSERT_EQ(SAR_OK, F().MacInit(key, &param, &mac));
        ASSERT_EQ(SAR_OK, F().MacUpdate(mac, big.data(), ULONG(big.size())));
        // The length goes in as room and comes out as size, so it is set again before each call.
        len = 16;
        ASSERT_EQ(SAR_OK, F().MacFinal(mac, out.data(), &len));
        Bytes bigCbc = CipherEncrypt("SM4-CBC", keyBytes, iv, big, false);
        EXPECT_EQ(Bytes(bigCbc.end() - 16, bigCbc.end()), out) << "type " << type << ", 4 KiB";

        // Closing the key takes its MAC handles with it.
        ASSERT_EQ(SAR_OK, F().MacInit(key, &param, &mac));
        ASSERT_EQ(SAR_OK, F().CloseHandle(key));
        len = 16;
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().Mac(mac, copy.data(), 16, out.data(), &len));
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().MacUpdate(mac, copy.data(), 16));

        // Changes only this pass: param is built anew for each token type.
        param.IVLen = 33;
        // The earlier key was closed above, so the refusals need a new one to be about the
        // parameters and not the handle.
        HANDLE again = Key(dev, keyBytes, SGD_SM4_MAC);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().MacInit(again, &param, &mac));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().MacInit(again, nullptr, &mac));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(id_);
    }

    // Type-2 tokens compute MACs only with keys made for the MAC mode.
    DEVHANDLE dev = Token(kType2);
    HANDLE ecb = Key(dev, keyBytes, SGD_SM4_ECB);
    BLOCKCIPHERPARAM param = Param(0, iv);
    HANDLE mac = nullptr;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, F().MacInit(ecb, &param, &mac));
}

// Every output of a session key or a hash asked for with a buffer one byte
// short: SAR_BUFFER_TOO_SMALL with the length needed and nothing written; the
// operation stays as it was, and the same call with that length gives
// OpenSSL's bytes. A padded decryption needs its input's length in one call
// and a block at its final.
TEST_F(SkfSymm, ShortBuffersGiveTheLengthAndKeepTheOperation)
{
    const Bytes keyBytes = Pattern(16, 0x37), iv = Pattern(16, 0x48), data = Pattern(64, 0x59);
    const Bytes twenty(data.begin(), data.begin() + 20), abc = {'a', 'b', 'c'};
    const Bytes cbcPadded = CipherEncrypt("SM4-CBC", keyBytes, iv, twenty, true);
    const Bytes cbcWhole = CipherEncrypt("SM4-CBC", keyBytes, iv, data, false);
    const Bytes ecbWhole = CipherEncrypt("SM4-ECB", keyBytes, {}, data, false);
    const Bytes cbc32 = CipherEncrypt("SM4-CBC", keyBytes, iv, Bytes(data.begin(), data.begin() + 32), false);
    // The MAC over the first 32 bytes of the data, used for both MAC rows.
    const Bytes mac32(cbc32.end() - 16, cbc32.end());
    OsslKey signer = NewSm2Key();
    ASSERT_TRUE(signer);
    ECCPUBLICKEYBLOB pub = Sm2PublicBlob(signer);
    Bytes zAbc = Sm2Z(Sm2PublicXY(signer), kDefaultId);
    zAbc.insert(zAbc.end(), abc.begin(), abc.end());
    for (TokenType type : {kType1, kType2}) {
        SCOPED_TRACE(type);
        DEVHANDLE dev = Token(type);
        HANDLE macKey = Key(dev, keyBytes, SGD_SM4_MAC), cbc = Key(dev, keyBytes, SGD_SM4_CBC),
               ecb = Key(dev, keyBytes, SGD_SM4_ECB);
        ASSERT_TRUE(macKey && cbc && ecb);
        // The callers' inputs (the functions take them writable).
        Bytes in = data, in20 = twenty, inAbc = abc, inCbcPadded = cbcPadded, inEcb = ecbWhole, scratch(64);
        BLOCKCIPHERPARAM macParam = Param(0, iv);
        std::string id = kDefaultId;
        HANDLE mac = nullptr, hash = nullptr;
        // ASSERT_EQ needs a function returning void and leaves only that function. A failed step
        // inside start is therefore recorded, but the row still goes on to its call.
        auto ok = [](ULONG rc) { ASSERT_EQ(SAR_OK, rc); };
        ULONG scratchLen = 0;
        // Resets the length to the full scratch buffer before each use, since the update
        // overwrites it with the size written.
        auto room = [&] {
            scratchLen = ULONG(scratch.size());
            return &scratchLen;
        };
        // Opens a new hash and stores it in the shared variable that the digest rows read. Without
        // Z the public key is null and the identity length 0.
        auto sm3 = [&](bool withZ) {
            ok(F().DigestInit(dev, SGD_SM3, withZ ? &pub : nullptr, reinterpret_cast<BYTE *>(&id[0]),
                              withZ ? ULONG(id.size()) : 0, &hash));
        };
        // One output to test: start brings a fresh operation to the point just before the call,
        // and call then runs twice, first one byte short and then with the exact room. The room
        // needed can exceed the expected bytes: a padded decryption of 32 bytes asks for 32 and
        // gives 20.
        struct Row {
            const char *what;
            std::function<void()> start;
            std::function<ULONG(BYTE *, ULONG *)> call;
            ULONG needed;
            Bytes expected;
        };
        // The lambdas hold references, so a call sees the mac or hash handle that its own start
        // has just set. Start must therefore run first in each row.
        const Row rows[] = {
            {"MacFinal",
             [&] {
                 ok(F().MacInit(macKey, &macParam, &mac));
                 ok(F().MacUpdate(mac, in.data(), 32));
             },
             [&](BYTE *out, ULONG *len) { return F().MacFinal(mac, out, len); }, 16, mac32},
            {"Mac", [&] { ok(F().MacInit(macKey, &macParam, &mac)); },
             [&](BYTE *out, ULONG *len) { return F().Mac(mac, in.data(), 32, out, len); }, 16, mac32},
            {"EncryptFinal, SM4-CBC with padding",
             [&] {
                 ok(F().EncryptInit(cbc, Param(1, iv)));
                 // Writes the first block to the scratch buffer and leaves 4 bytes for the final.
                 ok(F().EncryptUpdate(cbc, in20.data(), 20, scratch.data(), room()));
             },
             [&](BYTE *out, ULONG *len) { return F().EncryptFinal(cbc, out, len); }, 16,
             Bytes(cbcPadded.begin() + 16, cbcPadded.end())},
            {"DecryptFinal, SM4-CBC with padding",
             [&] {
                 ok(F().DecryptInit(cbc, Param(1, iv)));
                 // All 32 bytes go in, but the last block is held back for its padding. The final
                 // asks for 16 bytes of room and returns the 4 that are data.
                 ok(F().DecryptUpdate(cbc, inCbcPadded.data(), 32, scratch.data(), room()));
             },
             [&](BYTE *out, ULONG *len) { return F().DecryptFinal(cbc, out, len); }, 16,
             Bytes(twenty.begin() + 16, twenty.end())},
            {"Encrypt, SM4-ECB", [&] { ok(F().EncryptInit(ecb, Param(0))); },
             [&](BYTE *out, ULONG *len) { return F().Encrypt(ecb, in.data(), 64, out, len); }, 64, ecbWhole},
            {"Encrypt, SM4-CBC with padding", [&] { ok(F().EncryptInit(cbc, Param(1, iv))); },
             [&](BYTE *out, ULONG *len) { return F().Encrypt(cbc, in20.data(), 20, out, len); }, 32,
             cbcPadded},
            {"EncryptUpdate, SM4-CBC", [&] { ok(F().EncryptInit(cbc, Param(0, iv))); },
             [&](BYTE *out, ULONG *len) { return F().EncryptUpdate(cbc, in.data(), 64, out, len); }, 64,
             cbcWhole},
            {"Decrypt, SM4-ECB", [&] { ok(F().DecryptInit(ecb, Param(0))); },
             [&](BYTE *out, ULONG *len) { return F().Decrypt(ecb, inEcb.data(), 64, out, len); }, 64, data},
            {"Decrypt, SM4-CBC with padding", [&] { ok(F().DecryptInit(cbc, Param(1, iv))); },
             [&](BYTE *out, ULONG *len) { return F().Decrypt(cbc, inCbcPadded.data(), 32, out, len); }, 32,
             twenty},
            {"DecryptUpdate, SM4-ECB", [&] { ok(F().DecryptInit(ecb, Param(0))); },
             [&](BYTE *out, ULONG *len) { return F().DecryptUpdate(ecb, inEcb.data(), 64, out, len); }, 64,
             data},
            {"Digest, SM3", [&] { sm3(false); },
             [&](BYTE *out, ULONG *len) { return F().Digest(hash, inAbc.data(), 3, out, len); }, 32,
             Digest("SM3", abc)},
            {"Digest, SM3 with Z", [&] { sm3(true); },
             [&](BYTE *out, ULONG *len) { return F().Digest(hash, inAbc.data(), 3, out, len); }, 32,
             Digest("SM3", zAbc)},
            {"DigestFinal, SM3",
             [&] {
                 sm3(false);
                 ok(F().DigestUpdate(hash, inAbc.data(), 3));
             },
             [&](BYTE *out, ULONG *len) { return F().DigestFinal(hash, out, len); }, 32, Digest("SM3", abc)},
            {"DigestFinal, SM3 with Z",
             [&] {
                 sm3(true);
                 ok(F().DigestUpdate(hash, inAbc.data(), 3));
             },
             [&](BYTE *out, ULONG *len) { return F().DigestFinal(hash, out, len); }, 32, Digest("SM3", zAbc)},
        };
        for (const Row &r : rows) {
            SCOPED_TRACE(r.what);
            r.start();
            // Filled with a marker value, so that a partial write before the refusal can be seen.
            Bytes out(r.needed - 1, 0xA5);
            ULONG len = ULONG(out.size());
            EXPECT_EQ(SAR_BUFFER_TOO_SMALL, r.call(out.data(), &len));
            EXPECT_EQ(r.needed, len);
            EXPECT_EQ(Bytes(r.needed - 1, 0xA5), out) << "written into a short buffer";
            out.assign(r.needed, 0);
            len = r.needed;
            ASSERT_EQ(SAR_OK, r.call(out.data(), &len)) << "the operation went with the short answer";
            // Shortens the buffer for the padded decryptions, which return less than the room they
            // ask for.
            out.resize(len);
            EXPECT_EQ(r.expected, out);
        }
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        Unplug(id_);
    }
}

TEST_F(SkfSymm, GenRandomFillsExactlyTheLengthAsked)
{
    for (TokenType type : {kType1, kType2}) {
        DEVHANDLE dev = Token(type);
        for (ULONG n : {1u, 8u, 16u, 33u, 200u}) {
            // Sixteen marker bytes behind the requested length show a write past it.
            Bytes buffer(n + 16, 0xA5);
            ASSERT_EQ(SAR_OK, F().GenRandom(dev, buffer.data(), n)) << n;
            EXPECT_EQ(Bytes(16, 0xA5), Bytes(buffer.begin() + n, buffer.end())) << "nothing past " << n;
            // Random bytes may equal the marker by chance: one in 256 for a single byte, but one
            // in 2^64 for eight, so shorter lengths are left out.
            if (n >= 8) {
                EXPECT_NE(Bytes(n, 0xA5), Bytes(buffer.begin(), buffer.begin() + n)) << n;
            }
        }
        Bytes buffer(8);
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenRandom(dev, buffer.data(), 0));
        EXPECT_EQ(SAR_INVALIDPARAMERR, F().GenRandom(dev, nullptr, 8));
        EXPECT_EQ(SAR_OK, F().DisConnectDev(dev));
        // The device handle ends with the disconnect, while the token itself is still plugged in.
        EXPECT_EQ(SAR_INVALIDHANDLEERR, F().GenRandom(dev, buffer.data(), 8));
        Unplug(id_);
    }
}

} // namespace
} // namespace skfclient
