// Type-2 card: key pairs, signatures and private-key operations checked with
// OpenSSL; session keys with known answers, the symmetric operations against
// OpenSSL, and session keys wrapped for the host.
#include "type2_host_keys.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using host::Key;

// Compares the card's key operations with OpenSSL in both directions: OpenSSL verifies what the
// card signs, and each side opens what the other one wrapped. Most tests start from a bench with a
// verified user PIN and one container, whose two ids lead the command data. A container has a
// signing pair and an exchange pair, each filled and replaced separately. Session keys go through
// import or creation, init, update and final, and are addressed by the id the card returned. Id
// pair FFFF FFFF stands for keys that belong to no container.
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

struct KeyBench : Type2Bench {
    // The order matters: the application must exist before its PIN can be verified, and the
    // container is made last, with the user logged in.
    KeyBench()
    {
        app = NewApp();
        EXPECT_EQ(Verify(app, 1, "user1234"), 0x9000);
        cnt = NewContainer(app, "keys");
    }
    Bytes Ids() const { return Cat(U16(app), U16(cnt)); }
    uint16_t app, cnt;
};

TEST(Type2Keys, RsaSignaturesVerifyWithOpenSsl)
{
    // The card signs a digest it is given and does not hash, so these 32 bytes need not be a real
    // SHA-256 value: 20 bytes of SHA-1 are filled up with 5A.
    Bytes digest = host::Sha1(Text("message"));
    digest.resize(32, 0x5A);
    for (uint16_t bits : {1024, 2048, 4096}) {
        KeyBench b;
        // The 1024-bit pair is generated for real, the larger ones come from the key pool.
        ASSERT_EQ(b.card.Control("rsa-pool", {{"on", bits == 1024 ? "0" : "1"}}), "ok");
        // 80 54 makes the signing pair; the answer is the modulus.
        CardReply gen = b.P(Ext(0x54, Cat(b.Ids(), U16(bits))));
        ASSERT_EQ(gen.sw, 0x9000);
        ASSERT_EQ(gen.data.size(), bits / 8u);
        CardReply pub = b.S(Ext(0x80, 0x88, 0, 0, b.Ids()));
        // The export holds the bit count in 4 bytes, the modulus and the exponent in 4 bytes, so
        // 136 bytes for a 1024-bit key.
        ASSERT_EQ(pub.data.size(), 4 + bits / 8u + 4);
        EXPECT_EQ(Bytes(pub.data.begin(), pub.data.begin() + 4), U32(bits));
        EXPECT_EQ(Bytes(pub.data.end() - 4, pub.data.end()), (Bytes{0, 1, 0, 1}));
        // Built from the answer to the key generation, so the signature check also ties the stored
        // private key to the modulus that was returned first.
        Key key(host::RsaPublic(gen.data, {1, 0, 1}));

        // The host pads: 00 01 FF... 00 DigestInfo; the card runs the raw private operation.
        Bytes info = Cat(kSha256Prefix, digest);
        // The prefix is the DER head of a SHA-256 DigestInfo, 19 bytes, so info has 51. For 1024
        // bits the padding is 128 - 3 - 51 = 74 bytes of FF, and 2 + 74 + 1 + 51 fills the modulus
        // length exactly.
        Bytes block = Cat({0x00, 0x01}, Bytes(bits / 8u - 3 - info.size(), 0xFF));
        block = Cat(Cat(block, {0x00}), info);
        CardReply sig = b.S(Ext(0x80, 0x58, 2, 3, Cat(b.Ids(), block)));
        ASSERT_EQ(sig.sw, 0x9000) << bits;
        // The 00 01 after the ids selects the signing pair. PKCS#1 v1.5 signatures have no random
        // part, so both commands must give identical bytes.
        CardReply tlv = b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x01}), Cat(U32(bits / 8u), block))));
        ASSERT_EQ(tlv.sw, 0x9000);
        EXPECT_EQ(tlv.data, Cat(U32(bits / 8u), sig.data)) << "the TLV form gives the same result";
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr);
        // The digest goes in bare, and OpenSSL builds the DigestInfo itself from the digest type
        // set here. The result is compared with 1 because errors come back as negative numbers.
        EXPECT_TRUE(EVP_PKEY_verify_init(ctx) > 0 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
                    EVP_PKEY_verify(ctx, sig.data.data(), sig.data.size(), digest.data(), digest.size()) == 1)
            << bits;
        EVP_PKEY_CTX_free(ctx);
        // Dropping the leading zero leaves the number unchanged but makes the block one byte
        // short, and the card insists on the full length.
        EXPECT_EQ(b.S(Ext(0x80, 0x58, 2, 3, Cat(b.Ids(), Bytes(block.begin() + 1, block.end())))).sw, 0x6700)
            << "a block shorter than the modulus";
        EXPECT_EQ(b.S(Ext(0x80, 0x58, 2, 6, Cat(b.Ids(), block))).sw, 0x6A86) << "hash code 6";
        if (bits == 1024) {
            // RSA decryption of an OpenSSL ciphertext: the raw result carries the PKCS#1 block.
            Bytes c = host::RsaPkcs1(key.pkey, Text("secret"), true);
            CardReply plain = b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x01}), Cat(U32(128), c))));
            ASSERT_EQ(plain.data.size(), 4u + 128);
            EXPECT_EQ(Bytes(plain.data.end() - 7, plain.data.end()), Cat({0}, Text("secret")));
            // Bytes 0 to 3 are the length word and byte 4 is the leading zero, so byte 5 is the
            // block type, 02 for encryption.
            EXPECT_EQ(plain.data[5], 0x02);
        }
    }
}

TEST(Type2Keys, Sm2SignaturesAndDecryptionAgreeWithOpenSsl)
{
    KeyBench b;
    CardReply gen = b.P(Tlv(0xEA, Cat(b.Ids(), {0x00, 0x00, 0x81, 0x02}))); // SM2, key type 1
    ASSERT_EQ(gen.sw, 0x9000);
    CardReply sign = b.P(Ext(0x70, Cat(b.Ids(), U32(256)))); // SM2 signing pair
    ASSERT_EQ(sign.data.size(), 64u);
    Bytes digest(32, 0x42);
    CardReply sig = b.S(Ext(0x80, 0x74, 2, 0, Cat(b.Ids(), digest)));
    ASSERT_EQ(sig.data.size(), 68u);
    EXPECT_EQ(Bytes(sig.data.begin(), sig.data.begin() + 4), U32(256));
    EXPECT_TRUE(host::Sm2Verify(sign.data, digest, Bytes(sig.data.begin() + 4, sig.data.end())));
    // The TLV body has two fields with lengths: an empty first one marks a signature, and the
    // digest follows in the second.
    CardReply tlvSig = b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x01}), Cat(U32(0), Cat(U32(32), digest)))));
    ASSERT_EQ(tlvSig.data.size(), 68u);
    // The length word is 32 here but 256 in the answer to 80 74, so the two answers cannot share
    // one parser for that word.
    EXPECT_EQ(Bytes(tlvSig.data.begin(), tlvSig.data.begin() + 4), U32(32));
    EXPECT_TRUE(host::Sm2Verify(sign.data, digest, Bytes(tlvSig.data.begin() + 4, tlvSig.data.end())));
    // A first field of 256 bytes whose layout does not fill a ciphertext stays a signature.
    CardReply longData = b.S(
        Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x01}), Cat(Cat(U32(256), Bytes(256, 9)), Cat(U32(32), digest)))));
    ASSERT_EQ(longData.data.size(), 68u);
    EXPECT_TRUE(host::Sm2Verify(sign.data, digest, Bytes(longData.data.begin() + 4, longData.data.end())));
    // With one digest bit changed the same signature must fail, which shows that the checks above
    // could have failed as well.
    digest[0] ^= 1;
    EXPECT_FALSE(host::Sm2Verify(sign.data, digest, Bytes(sig.data.begin() + 4, sig.data.end())));
    CardReply exch = b.S(Ext(0x80, 0x88, 1, 0, b.Ids()));
    EXPECT_EQ(exch.data, Cat(U32(256), gen.data)) << "P1 1 exports the exchange pair";

    Key exchange(host::Sm2Public(gen.data));
    Bytes plain = Text("an SM2 message for the exchange key");
    Bytes c = host::Sm2Encrypt(exchange.pkey, plain);
    ASSERT_EQ(c.size(), 96 + plain.size());
    // The first 96 bytes, C1 and C3, go behind the word 256, and C2 goes behind its length in
    // bytes. The 00 00 selects the exchange pair.
    auto decrypt = [&](const Bytes &cipher) {
        Bytes body = Cat(
            Cat(U32(256), Bytes(cipher.begin(), cipher.begin() + 96)),
            Cat(U32(static_cast<uint32_t>(cipher.size() - 96)), Bytes(cipher.begin() + 96, cipher.end())));
        return b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x00}), body)));
    };
    EXPECT_EQ(decrypt(c).data, Cat(U32(static_cast<uint32_t>(plain.size())), plain));
    // Bytes 0 to 63 are the point C1 and 64 to 95 the hash C3, so offset 70 damages the hash and
    // leaves the point on the curve.
    c[70] ^= 0x01; // C3
    EXPECT_EQ(decrypt(c).sw, 0x6A80);
}

TEST(Type2Keys, KeyPairsAreDeletedAndNeedTheUserPin)
{
    KeyBench b;
    ASSERT_EQ(b.P(Ext(0x70, Cat(b.Ids(), U32(256)))).sw, 0x9000);
    EXPECT_EQ(b.P(Ext(0x70, Cat(b.Ids(), U32(384)))).sw, 0x6A80);
    EXPECT_EQ(b.P(Ext(0x54, Cat(b.Ids(), U16(3072)))).sw, 0x6A80);
    EXPECT_EQ(b.P(Tlv(0xEA, Cat(b.Ids(), {0x00, 0x00, 0x81, 0x03}))).sw, 0x6A86) << "key type 3";
    // This ends the user's login; the next two commands show that both signing and deleting a pair
    // ask for the PIN.
    b.P(Ext(0x1C, U16(b.app)));
    EXPECT_EQ(b.S(Ext(0x80, 0x74, 2, 0, Cat(b.Ids(), Bytes(32)))).sw, 0x6982);
    EXPECT_EQ(b.P(Tlv(0xEB, Cat(b.Ids(), {0, 0, 0, 1}))).sw, 0x6982);
    b.Verify(b.app, 1, "user1234");
    EXPECT_EQ(b.P(Tlv(0xEB, Cat(b.Ids(), {0, 0, 0, 1}))).sw, 0x9000);
    // The pair has just been deleted, but EC looks for a certificate in that half, and none was
    // written.
    EXPECT_EQ(b.P(Tlv(0xEC, Cat(b.Ids(), {0, 0, 0, 1}))).sw, 0x6A88);
    EXPECT_EQ(b.S(Ext(0x80, 0x88, 0, 0, b.Ids())).sw, 0x6A88);
}

uint16_t Import(Type2Bench &b, uint32_t alg, const Bytes &key, bool tlv)
{
    // The body is the id pair FFFF FFFF, the algorithm word, the key length in two bytes and the
    // key.
    Bytes body =
        Cat(Cat(Cat(U16(0xFFFF), U16(0xFFFF)), U32(alg)), Cat(U16(static_cast<uint32_t>(key.size())), key));
    // 80 A2 belongs to cards of version byte 1, F7 to version byte 2.
    b.card.settings.versionA = tlv ? 2 : 1;
    // The form of the other version is sent first and must not create a key, since later checks
    // count the ids. The function also leaves the version byte changed on the caller's card.
    EXPECT_EQ(b.S(tlv ? Ext(0xA2, body) : Tlv(0xF7, body)).sw, tlv ? 0x6D00 : 0x6A80)
        << "the other version's form";
    CardReply r = b.S(tlv ? Tlv(0xF7, body) : Ext(0xA2, body));
    EXPECT_EQ(r.sw, 0x9000);
    // Returns 0 when the answer is not a two-byte id. The caller's next command then fails instead
    // of using a wrong key.
    return r.data.size() == 2 ? static_cast<uint16_t>(r.data[0] << 8 | r.data[1]) : 0;
}

Bytes DevKey(uint16_t id) { return Cat(Cat(U16(0xFFFF), U16(0xFFFF)), U16(id)); }

Bytes Init(uint8_t ins, uint16_t id, uint32_t alg, const Bytes &iv, uint32_t padding)
{
    // The order is key ids, algorithm, IV length and IV, padding word and one zero word. With an
    // empty IV this comes to 20 bytes.
    return Ext(ins, Cat(Cat(DevKey(id), U32(alg)),
                        Cat(Cat(U16(static_cast<uint32_t>(iv.size())), iv), Cat(U32(padding), U32(0)))));
}

TEST(Type2Keys, Sm4SessionKeyGivesTheStandardsKnownAnswer)
{
    Bytes key, expected;
    FromHex("0123456789ABCDEFFEDCBA9876543210", key);
    FromHex("681EDF34D206965E86B3E94F536E4246", expected);
    for (bool tlv : {false, true}) {
        Type2Bench b;
        uint16_t id = Import(b, 0x401, key, tlv);
        EXPECT_EQ(b.P(Init(0xA4, id, 0x401, {}, 0)).sw, 0x9000);
        // The standard's example encrypts the key with itself, so one constant serves as both key
        // and data.
        EXPECT_EQ(b.P(Ext(0xA8, Cat(DevKey(id), key))).data, expected);
        CardReply fin = b.P(Ext(0xAA, DevKey(id)));
        EXPECT_EQ(fin.sw, 0x9000);
        // The update call has already returned the whole block, so the final call has nothing left
        // to give. It still has to be sent, because it ends the operation.
        EXPECT_TRUE(fin.data.empty());
        EXPECT_EQ(b.P(Ext(0xA8, Cat(DevKey(id), key))).sw, 0x6985) << "the operation ended";
        EXPECT_EQ(b.P(Ext(0xC4, DevKey(id))).sw, 0x9000);
        // After final the key can start a new operation, but after C4 the id itself is unknown,
        // hence 6A88 and not 6985.
        EXPECT_EQ(b.P(Init(0xA4, id, 0x401, {}, 0)).sw, 0x6A88) << "destroyed";
    }
}

TEST(Type2Keys, CbcAndMacResultsEqualOpenSsl)
{
    // The low bits added to base choose the mode: 01 is ECB, 02 is CBC and 10 is the MAC, so SM4
    // in CBC becomes 0x402.
    struct Case {
        const char *name;
        uint32_t base;
        size_t keyLength, block;
        const char *cbc;
    } cases[] = {
        {"SM4", 0x00000400, 16, 16, "SM4-CBC"},
        {"AES-128", 0x80000800, 16, 16, "AES-128-CBC"},
        {"AES-192", 0x80001000, 24, 16, "AES-192-CBC"},
        {"AES-256", 0x80002000, 32, 16, "AES-256-CBC"},
        {"3DES two keys", 0x80000200, 16, 8, "DES-EDE-CBC"},
        {"3DES three keys", 0x80000400, 24, 8, "DES-EDE3-CBC"},
        {"DES", 0x80000100, 8, 8, "DES-EDE-CBC"},
    };
    Bytes data;
    // A length of 45 is a multiple of neither 8 nor 16. Both block sizes pad it to 48.
    for (size_t i = 0; i < 45; ++i)
        data.push_back(static_cast<uint8_t>(i * 7));
    for (const auto &c : cases) {
        Type2Bench b;
        Bytes key, iv;
        for (size_t i = 0; i < c.keyLength; ++i)
            key.push_back(static_cast<uint8_t>(0x30 + i));
        for (size_t i = 0; i < c.block; ++i)
            iv.push_back(static_cast<uint8_t>(0xA0 + i));
        // Triple DES with two equal keys is single DES, because the decryption in the middle
        // undoes the first encryption. OpenSSL can then use DES-EDE-CBC for this row.
        Bytes hostKey = c.keyLength == 8 ? Cat(key, key) : key; // single DES as K || K
        uint16_t id = Import(b, c.base | 0x02, key, true);

        // CBC over data the host padded, fed in two pieces of whole blocks; the padding word is ignored.
        Bytes expected = host::Cipher(c.cbc, hostKey, iv, data, true, true);
        // Decrypting without removing the padding gives back the data with its padding bytes,
        // which is exactly what the host has to feed to the card.
        Bytes padded = host::Cipher(c.cbc, hostKey, iv, expected, false);
        ASSERT_EQ(b.P(Init(0xA4, id, c.base | 0x02, iv, 1)).sw, 0x9000) << c.name;
        // The refused 13 bytes must not disturb the running operation. The next two calls continue
        // from the untouched IV and still give the expected result.
        EXPECT_EQ(b.P(Ext(0xA8, Cat(DevKey(id), Bytes(data.begin(), data.begin() + 13)))).sw, 0x6700)
            << "not whole blocks";
        Bytes out = b.P(Ext(0xA8, Cat(DevKey(id), Bytes(padded.begin(), padded.begin() + c.block)))).data;
        // The final call may carry data as well: 32 bytes here for a 16-byte block, 40 for an
        // 8-byte one.
        out = Cat(out, b.P(Ext(0xAA, Cat(DevKey(id), Bytes(padded.begin() + c.block, padded.end())))).data);
        EXPECT_EQ(out, expected) << c.name;

        ASSERT_EQ(b.P(Init(0xAC, id, c.base | 0x02, iv, 7)).sw, 0x9000);
        Bytes back = b.P(Ext(0xB0, Cat(DevKey(id), expected))).data;
        back = Cat(back, b.P(Ext(0xB2, DevKey(id))).data);
        EXPECT_EQ(back, padded) << c.name << ": the card removes no padding";
        EXPECT_EQ(b.P(Init(0xAC, id, c.base | 0x02, {}, 0)).sw, 0x6700) << "CBC needs one block of IV";

        // MAC: the last block of the CBC encryption of whole blocks.
        Bytes whole(data.begin(), data.begin() + static_cast<long>(data.size() / c.block * c.block));
        ASSERT_EQ(b.P(Init(0xBC, id, c.base | 0x10, Bytes(c.block, 0), 0)).sw, 0x9000);
        // Data given to a MAC is absorbed without output, and the result comes with the final
        // call. Of the 45 bytes, 32 or 40 are used, depending on the block size.
        EXPECT_EQ(b.P(Ext(0xC0, Cat(DevKey(id), whole))).data.size(), 0u);
        CardReply mac = b.P(Ext(0xC2, DevKey(id)));
        Bytes all = host::Cipher(c.cbc, hostKey, Bytes(c.block, 0), whole, true);
        EXPECT_EQ(mac.data, Bytes(all.end() - static_cast<long>(c.block), all.end())) << c.name;

        ASSERT_EQ(b.P(Init(0xA4, id, c.base | 0x01, {}, 0)).sw, 0x9000);
        // In ECB, too, the rest given to the final call must be whole blocks; the card adds no
        // padding of its own.
        EXPECT_EQ(b.P(Ext(0xAA, Cat(DevKey(id), Bytes(data.begin(), data.begin() + 3)))).sw, 0x6700)
            << "no padding and not whole blocks";
    }
}

TEST(Type2Keys, UnsupportedAlgorithmsAndModesAnswer6A81)
{
    Type2Bench b;
    // The list mixes unknown algorithms with known ones in modes the card does not run. The last
    // value is the AES-128 ECB word without its top bit. The refusal comes at the import already,
    // before a key exists.
    for (uint32_t alg :
         {0x00000101u, 0x00000201u, 0x00000404u, 0x00000408u, 0x80000801u | 0x04u, 0x00000801u}) {
        Bytes body = Cat(Cat(Cat(U16(0xFFFF), U16(0xFFFF)), U32(alg)), Cat(U16(16), Bytes(16, 1)));
        EXPECT_EQ(b.S(Tlv(0xF7, body)).sw, 0x6A81) << std::hex << alg;
    }
}

TEST(Type2Keys, SessionKeysWrappedForTheHostDecryptToTheCardsKey)
{
    KeyBench b;
    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Key rsa(EVP_RSA_gen(2048));
    Bytes n = host::BnBytes(rsa.pkey, OSSL_PKEY_PARAM_RSA_N, 256);
    Bytes block(16, 0x11);
    // The key encrypts one block as the card does.
    auto sameKey = [&](uint16_t id, const Bytes &key) {
        // These keys belong to the container, so its ids replace the FFFF FFFF pair used for
        // imported keys.
        Bytes init = Cat(Cat(Cat(b.Ids(), U16(id)), U32(0x401)), Cat(U16(0), Cat(U32(0), U32(0))));
        EXPECT_EQ(b.P(Ext(0xA4, init)).sw, 0x9000);
        Bytes card = b.P(Ext(0xAA, Cat(Cat(b.Ids(), U16(id)), block))).data;
        // The length is tested first, so a failed unwrap on the host side ends as false and does
        // not reach the cipher call.
        return key.size() == 16 && card == host::Cipher("SM4-ECB", key, {}, block, true);
    };

    CardReply ecc = b.S(Ext(0x78, Cat(Cat(b.Ids(), U32(256)), Cat(host::Sm2Xy(sm2.pkey), U32(0x401)))));
    ASSERT_EQ(ecc.sw, 0x9000);
    // The answer is a length word, 96 bytes of C1 and C3, another length word, 16 bytes of C2 and
    // the key id at the end.
    ASSERT_EQ(ecc.data.size(), 4u + 96 + 4 + 16 + 2);
    // Both length words and the trailing id are cut out, which leaves C1 || C3 || C2 as the host's
    // decryption expects it.
    Bytes c = Cat(Bytes(ecc.data.begin() + 4, ecc.data.begin() + 100),
                  Bytes(ecc.data.begin() + 104, ecc.data.end() - 2));
    uint16_t eccId = static_cast<uint16_t>(ecc.data[ecc.data.size() - 2] << 8 | ecc.data.back());
    EXPECT_TRUE(sameKey(eccId, host::Sm2Decrypt(sm2.pkey, c))) << "80 78";

    CardReply wrapped = b.S(Ext(0x5A, Cat(Cat(b.Ids(), U32(0x401)), Cat(Cat(U32(2048), n), U32(65537)))));
    ASSERT_EQ(wrapped.sw, 0x9000);
    uint16_t rsaId = static_cast<uint16_t>(wrapped.data[0] << 8 | wrapped.data[1]);
    // Here the id comes first and the RSA block fills the rest, the reverse of the order in the 80
    // 78 answer.
    Bytes rsaKey = host::RsaPkcs1(rsa.pkey, Bytes(wrapped.data.begin() + 2, wrapped.data.end()), false);
    EXPECT_TRUE(sameKey(rsaId, rsaKey)) << "80 5A";

    // Exports of an existing key under the host's keys.
    CardReply blob = b.P(Ext(0x80, Cat(Cat(b.Ids(), U16(rsaId)), Cat(U32(32), host::Sm2Xy(sm2.pkey)))));
    ASSERT_EQ(blob.data.size(), 64u + 64 + 32 + 4 + 16);
    EXPECT_EQ(Bytes(blob.data.begin() + 160, blob.data.begin() + 164), U32(16));
    // Each coordinate sits at the right end of a 64-byte field, so x is at 32 to 63 and y at 96 to
    // 127. The hash follows at 128, and the ciphertext begins after the length word at 160.
    Bytes fromBlob = Cat(Cat(Bytes(blob.data.begin() + 32, blob.data.begin() + 64),
                             Bytes(blob.data.begin() + 96, blob.data.begin() + 128)),
                         Cat(Bytes(blob.data.begin() + 128, blob.data.begin() + 160),
                             Bytes(blob.data.begin() + 164, blob.data.end())));
    EXPECT_EQ(host::Sm2Decrypt(sm2.pkey, fromBlob), rsaKey) << "80 80";
    CardReply underRsa = b.P(Ext(0x5C, Cat(Cat(b.Ids(), U16(eccId)), Cat(Cat(U32(2048), n), U32(65537)))));
    ASSERT_EQ(underRsa.data.size(), 256u);
    // The exported key is the one created under SM2, so the same session key is compared through
    // two different wrappings.
    EXPECT_EQ(host::RsaPkcs1(rsa.pkey, underRsa.data, false), host::Sm2Decrypt(sm2.pkey, c)) << "80 5C";
}

TEST(Type2Keys, SessionKeysEndWithPowerAndRunOutAtSixtyFour)
{
    Type2Bench b;
    for (int i = 0; i < 64; ++i)
        Import(b, 0x401, Bytes(16, 2), true);
    Bytes body = Cat(Cat(Cat(U16(0xFFFF), U16(0xFFFF)), U32(0x401)), Cat(U16(16), Bytes(16, 2)));
    // The 65th import is sent directly, since Import expects success. It fails with 6A84 because
    // 64 keys are already held.
    EXPECT_EQ(b.S(Tlv(0xF7, body)).sw, 0x6A84);
    b.card.PowerLoss();
    EXPECT_EQ(b.P(Init(0xA4, 1, 0x401, {}, 0)).sw, 0x6A88);
    // Power loss empties the table, and the numbering starts again at 1.
    EXPECT_EQ(Import(b, 0x401, Bytes(16, 2), true), 1);
}

} // namespace
} // namespace vt

namespace vt {
namespace {

// The exchange pair of a container (SM2, key type 1).
Bytes ExchangeKey(KeyBench &b)
{
    CardReply r = b.P(Tlv(0xEA, Cat(b.Ids(), {0x00, 0x00, 0x81, 0x02})));
    EXPECT_EQ(r.sw, 0x9000);
    return r.data;
}

Bytes Point(const Bytes &answer, size_t at = 0)
{
    // Skips the four-byte length word and takes the 64 bytes of x and y. The answer must hold at
    // least at + 68 bytes.
    return Bytes(answer.begin() + at + 4, answer.begin() + at + 68);
}

TEST(Type2Keys, TwoTokensAgreeOnOneSm2Key)
{
    for (bool sameIds : {true, false}) {
        // The two sides are separate cards, so equal keys can come only from the exchanged values.
        KeyBench sponsor, responder;
        Bytes pa = ExchangeKey(sponsor), pb = ExchangeKey(responder);
        Bytes idA = Text("sponsor@example"), idB = Text("responder@example");
        CardReply start = sponsor.P(
            Ext(0x82, Cat(Cat(sponsor.Ids(), U32(0x401)), Cat(U32(static_cast<uint32_t>(idA.size())), idA))));
        ASSERT_EQ(start.sw, 0x9000);
        ASSERT_EQ(start.data.size(), 72u);
        // The 72 bytes are a length word, the ephemeral point and a 4-byte handle that the
        // finishing command needs to find this agreement again.
        Bytes ra = Point(start.data), handle(start.data.end() - 4, start.data.end());

        Bytes answerData = Cat(Cat(responder.Ids(), U32(0x401)), Cat(Cat(U32(256), pa), Cat(U32(256), ra)));
        answerData = Cat(answerData, Cat(Cat(U32(static_cast<uint32_t>(idA.size())), idA),
                                         Cat(U32(static_cast<uint32_t>(idB.size())), idB)));
        CardReply answer = responder.P(Ext(0x84, answerData));
        ASSERT_EQ(answer.sw, 0x9000);
        ASSERT_EQ(answer.data.size(), 72u);
        Bytes rb = Point(answer.data);
        // The id of the new key is the last two of the 72 bytes; the finishing answer below has
        // its key id at bytes 2 and 3.
        uint16_t keyB = static_cast<uint16_t>(answer.data[70] << 8 | answer.data[71]);

        // In the second round the sponsor names an identity the responder did not use. The
        // identities enter the key derivation, so both commands still succeed and the difference
        // shows in the keys alone.
        Bytes told = sameIds ? idB : Text("someone else");
        Bytes finish = Cat(Cat(sponsor.Ids(), handle), Cat(Cat(U32(256), pb), Cat(U32(256), rb)));
        finish = Cat(finish, Cat(U32(static_cast<uint32_t>(told.size())), told));
        CardReply done = sponsor.P(Ext(0x86, finish));
        ASSERT_EQ(done.sw, 0x9000);
        uint16_t keyA = static_cast<uint16_t>(done.data[2] << 8 | done.data[3]);
        EXPECT_EQ(sponsor.P(Ext(0x86, finish)).sw, 0x6A88) << "an agreement ends with its key";

        auto encrypt = [](KeyBench &b, uint16_t id) {
            Bytes k = Cat(b.Ids(), U16(id));
            EXPECT_EQ(b.P(Ext(0xA4, Cat(Cat(k, U32(0x401)), Cat(U16(0), Cat(U32(0), U32(0)))))).sw, 0x9000);
            return b.P(Ext(0xAA, Cat(k, Bytes(16, 0x77)))).data;
        };
        // The keys themselves are not exported. Encrypting the same block on both cards tells
        // whether they are equal.
        Bytes a = encrypt(sponsor, keyA), bb = encrypt(responder, keyB);
        EXPECT_EQ(a.size(), 16u);
        EXPECT_EQ(a == bb, sameIds) << "the same key only when both sides name the same identities";
    }
}

TEST(Type2Keys, AgreementNeedsAnSm2ExchangeKeyAndPointsOnTheCurve)
{
    KeyBench b;
    Bytes body = Cat(Cat(b.Ids(), U32(0x401)), Cat(Cat(U32(256), Bytes(64, 1)), Cat(U32(256), Bytes(64, 1))));
    body = Cat(body, Cat(U32(1), Cat({'a'}, Cat(U32(1), {'b'}))));
    // The missing exchange key is reported first, although the points in this body are invalid as
    // well.
    EXPECT_EQ(b.P(Ext(0x84, body)).sw, 0x6A88) << "no exchange key";
    ExchangeKey(b);
    EXPECT_EQ(b.P(Ext(0x84, body)).sw, 0x6A80) << "points off the curve";
    EXPECT_EQ(b.P(Ext(0x82, Cat(Cat(b.Ids(), U32(0x101)), U32(0)))).sw, 0x6A81) << "SM1";

    // An agreement context ends with power.
    CardReply start = b.P(Ext(0x82, Cat(Cat(b.Ids(), U32(0x401)), U32(0))));
    ASSERT_EQ(start.sw, 0x9000);
    // The card's own ephemeral point is used for both peer values. It lies on the curve, so the
    // points give no reason for a refusal and the lost context is what remains.
    Bytes finish = Cat(Cat(b.Ids(), Bytes(start.data.end() - 4, start.data.end())),
                       Cat(Cat(U32(256), Point(start.data)), Cat(U32(256), Point(start.data))));
    finish = Cat(finish, U32(0));
    b.card.PowerLoss();
    // Power loss ends the login too. Setting the flag directly keeps a PIN refusal from hiding the
    // answer about the lost agreement.
    b.card.FindApp(b.app)->userOk = true;
    EXPECT_EQ(b.P(Ext(0x86, finish)).sw, 0x6A88);
}

} // namespace
} // namespace vt

namespace vt {
namespace {

struct Envelope {
    Bytes cipher;    // C1 || C3 || C2 of the symmetric key
    Bytes xy;        // public key of the imported pair
    Bytes encrypted; // the private value under the symmetric key
    // Writes the wrapped key as the word 256 with the 96 bytes of C1 and C3, then the length of C2
    // with C2 itself. Cipher must hold at least 96 bytes.
    Bytes CipherFields() const
    {
        return Cat(
            Cat(U32(256), Bytes(cipher.begin(), cipher.begin() + 96)),
            Cat(U32(static_cast<uint32_t>(cipher.size() - 96)), Bytes(cipher.begin() + 96, cipher.end())));
    }
};

Envelope MakeEnvelope(const Bytes &wrappingXy, EVP_PKEY *pair, bool cbc)
{
    Bytes symKey(16);
    for (size_t i = 0; i < 16; ++i)
        symKey[i] = static_cast<uint8_t>(0xC0 + i);
    Key wrap(host::Sm2Public(wrappingXy));
    Envelope e;
    e.cipher = host::Sm2Encrypt(wrap.pkey, symKey);
    e.xy = host::Sm2Xy(pair);
    Bytes d = host::BnBytes(pair, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    // The private value is 32 bytes, two whole blocks, so no padding is added. For CBC the IV is
    // 16 zeros.
    e.encrypted = host::Cipher(cbc ? "SM4-CBC" : "SM4-ECB", symKey, cbc ? Bytes(16, 0) : Bytes(), d, true);
    return e;
}

TEST(Type2Keys, Sm2EnvelopesImportInBothLayoutsAndTheTlvForm)
{
    for (bool cbc : {false, true}) {
        uint32_t alg = cbc ? 0x402 : 0x401;
        for (uint8_t version : {1, 2}) {
            KeyBench b;
            b.card.settings.versionA = version;
            Bytes signing = b.P(Ext(0x70, Cat(b.Ids(), U32(256)))).data;
            Key pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
            Envelope e = MakeEnvelope(signing, pair.pkey, cbc);
            // Version byte 2 puts the wrapped key first and the encrypted private value last, with
            // a length word before each part. Version byte 1 states both lengths up front, then
            // gives the private value and the public key, and ends with the wrapped key.
            Bytes body = version >= 2 ? Cat(Cat(Cat(U32(0x20100), U32(alg)), e.CipherFields()),
                                            Cat(Cat(U32(256), e.xy), Cat(U32(32), e.encrypted)))
                                      : Cat(Cat(Cat(U32(1), U32(alg)), Cat(U32(256), U32(32))),
                                            Cat(Cat(e.encrypted, e.xy), e.CipherFields()));
            EXPECT_EQ(b.S(Ext(0x72, Cat(b.Ids(), body))).sw, 0x9000)
                << "version " << int(version) << " cbc " << cbc;
            EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, b.Ids())).data, Cat(U32(256), e.xy)) << "the exchange pair";
        }
        // The TLV form with flag 0x02 replaces the signing pair, which then signs.
        // Flag 0x04 makes the signing pair unwrap, without it the exchange pair:
        // each envelope opens with its own flags only.
        KeyBench b;
        Bytes exchange = b.P(Tlv(0xEA, Cat(b.Ids(), {0x00, 0x00, 0x81, 0x02}))).data; // SM2, key type 1
        Bytes signing = b.P(Ext(0x70, Cat(b.Ids(), U32(256)))).data;
        ASSERT_EQ(exchange.size(), 64u);
        // The row for the signing pair has to come first: it replaces that pair, and the constant
        // signing would then name a key the card no longer has. The exchange pair stays the same
        // through both rows.
        struct Row {
            const char *what;
            const Bytes &wrappingXy;
            uint8_t flags, otherFlags;
        } rows[] = {{"for the signing pair", signing, 0x07, 0x03},
                    {"for the exchange pair", exchange, 0x03, 0x07}};
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            Key pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
            Envelope e = MakeEnvelope(row.wrappingXy, pair.pkey, cbc);
            Bytes fields =
                Cat(Cat(U32(alg), e.CipherFields()), Cat(Cat(U32(256), e.xy), Cat(U32(32), e.encrypted)));
            Bytes bad = fields;
            // The last 32 bytes are the private value and the 4 before them its length, so 40 from
            // the end falls into the y coordinate of the public key.
            bad[bad.size() - 40] ^= 1; // the public key no longer matches
            auto send = [&](uint8_t flags, const Bytes &body) {
                Bytes head = Cat(b.Ids(), {0x00, 0x00, flags, 0x82});
                return b.S(Tlv(0xEF, Cat(Cat(head, U32(static_cast<uint32_t>(body.size()))), body))).sw;
            };
            EXPECT_EQ(send(row.flags, bad), 0x6A80);
            EXPECT_EQ(send(row.otherFlags, fields), 0x6A80) << "the other pair cannot unwrap";
            // The right envelope goes last. It can open only if the two refused ones left the
            // unwrapping pair in place.
            EXPECT_EQ(send(row.flags, fields), 0x9000);
            Bytes digest(32, 0x3C);
            CardReply sig = b.S(Ext(0x80, 0x74, 2, 0, Cat(b.Ids(), digest)));
            ASSERT_EQ(sig.data.size(), 68u);
            EXPECT_TRUE(host::Sm2Verify(e.xy, digest, Bytes(sig.data.begin() + 4, sig.data.end())))
                << "cbc " << cbc;
            EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, b.Ids())).data, Cat(U32(256), exchange))
                << "the exchange pair stays";
        }
    }
}

} // namespace
} // namespace vt

namespace vt {
namespace {

// The form word says how to read keyData: 1 is a full RSA pair, 0x81 an SM2 private value and 0x80
// an SM2 public key.
Bytes WriteKeyPair(KeyBench &b, uint32_t form, const Bytes &keyData)
{
    Bytes value = Cat(Cat(b.Ids(), U32(form)), Cat(U32(static_cast<uint32_t>(keyData.size())), keyData));
    return Tlv(0xEF, value);
}

TEST(Type2Keys, PlainKeyPairsAreWrittenIntoTheExchangeHalf)
{
    KeyBench b;
    Key rsa(EVP_RSA_gen(1024));
    // The RSA data is the bit count, n, e, d and the five CRT values of 64 bytes each: 4 + 128 + 4
    // + 128 + 5 * 64 = 584 bytes.
    Bytes data = Cat(U32(1024), Cat(host::BnBytes(rsa.pkey, OSSL_PKEY_PARAM_RSA_N, 128), U32(65537)));
    data = Cat(data, host::BnBytes(rsa.pkey, OSSL_PKEY_PARAM_RSA_D, 128));
    for (const char *part :
         {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
        data = Cat(data, host::BnBytes(rsa.pkey, part, 64));
    Bytes broken = data;
    // Offset 146 lies ten bytes into d. The other parts still fit together, so the card has to
    // compare d with them to notice.
    broken[4 + 128 + 4 + 10] ^= 1; // d
    EXPECT_EQ(b.S(WriteKeyPair(b, 1, broken)).sw, 0x6A80);
    ASSERT_EQ(b.S(WriteKeyPair(b, 1, data)).sw, 0x9000);

    // The written key decrypts what OpenSSL encrypted to it.
    Bytes c = host::RsaPkcs1(rsa.pkey, Text("written"), true);
    CardReply plain = b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x00}), Cat(U32(128), c))));
    ASSERT_EQ(plain.data.size(), 132u);
    EXPECT_EQ(Bytes(plain.data.end() - 8, plain.data.end()), Cat({0}, Text("written")));

    Key sm2(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_EQ(
        b.S(WriteKeyPair(b, 0x81, Cat(U32(256), host::BnBytes(sm2.pkey, OSSL_PKEY_PARAM_PRIV_KEY, 32)))).sw,
        0x9000);
    // Just the private value was sent, so the card must have computed the public point from it.
    EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, b.Ids())).data, Cat(U32(256), host::Sm2Xy(sm2.pkey)));
    ASSERT_EQ(b.S(WriteKeyPair(b, 0x80, Cat(U32(256), host::Sm2Xy(sm2.pkey)))).sw, 0x9000);
    EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, b.Ids())).data, Cat(U32(256), host::Sm2Xy(sm2.pkey)));
    // Writing the public key replaced the whole pair, so the private value from the step before is
    // gone even though it belonged to the same point.
    EXPECT_EQ(b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x00}), Cat(U32(0), Cat(U32(32), Bytes(32)))))).sw,
              0x6A88)
        << "a public key alone cannot sign";
    EXPECT_EQ(b.S(WriteKeyPair(b, 0x82, Cat(U32(256), Bytes(32, 1)))).sw, 0x6A80) << "form 0x82";
    EXPECT_EQ(b.S(WriteKeyPair(b, 0x81, Cat(U32(256), Bytes(32, 0)))).sw, 0x6A80) << "d = 0";
}

} // namespace
} // namespace vt

namespace vt {
namespace {

// The RSA key blob of the plain import, enciphered under an SM4 key that is wrapped for the card's signing
// key.
struct RsaEnvelope {
    RsaEnvelope(EVP_PKEY *key, unsigned bits, const Bytes &cardModulus, bool cbc)
    {
        (void)bits;
        // The DER RSAPrivateKey, padded by the cipher to whole blocks.
        unsigned char *der = nullptr;
        // With a null pointer OpenSSL allocates the buffer itself, and it must be released with
        // OPENSSL_free. A negative length reports a failure and becomes an empty blob.
        int length = i2d_PrivateKey(key, &der);
        Bytes blob(der, der + (length > 0 ? length : 0));
        OPENSSL_free(der);
        Bytes symKey(16, 0x6B);
        encrypted =
            host::Cipher(cbc ? "SM4-CBC" : "SM4-ECB", symKey, cbc ? Bytes(16, 0) : Bytes(), blob, true, true);
        // The exponent 65537 is assumed for the card's key, so the modulus alone is enough to wrap
        // for it.
        Key wrap(host::RsaPublic(cardModulus, {1, 0, 1}));
        wrapped = host::RsaPkcs1(wrap.pkey, symKey, true);
    }
    Bytes wrapped, encrypted;
};

// Raw signature of the card's signing key checked with OpenSSL's public operation.
bool SignsAs(KeyBench &b, EVP_PKEY *key, unsigned bits)
{
    // The block is 2 + (bits / 8 - 6) + 4 bytes long, exactly the modulus length: the payload
    // "abc" follows the padding without a DigestInfo.
    Bytes block = Cat({0x00, 0x01}, Bytes(bits / 8 - 6, 0xFF));
    block = Cat(block, {0x00, 'a', 'b', 'c'});
    CardReply sig = b.S(Ext(0x80, 0x58, 2, 1, Cat(b.Ids(), block)));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes recovered(bits / 8);
    size_t len = recovered.size();
    // No digest type is set, so OpenSSL strips the padding and hands back the bare payload. The
    // status word is tested first, which keeps a refused signature from being recovered.
    bool ok = sig.sw == 0x9000 && EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify_recover(ctx, recovered.data(), &len, sig.data.data(), sig.data.size()) > 0 &&
              Bytes(recovered.begin(), recovered.begin() + static_cast<long>(len)) == Text("abc");
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

Bytes EfHeader(KeyBench &b, uint8_t part, uint8_t flags, size_t rest)
{
    // Part 0 means the whole envelope in one command, and 1 to 3 number the pieces. The length
    // covers what follows this header in the same command, not the whole envelope.
    return Cat(Cat(b.Ids(), {0x00, part, flags, 0x02}), U32(static_cast<uint32_t>(rest)));
}

TEST(Type2Keys, RsaEnvelopesImportInOneCommandOrThreeParts)
{
    KeyBench b;
    Bytes cardModulus = b.P(Ext(0x54, Cat(b.Ids(), U16(1024)))).data;
    ASSERT_EQ(cardModulus.size(), 128u);

    // 80 56: a 1024-bit exchange pair; the card then decrypts what OpenSSL encrypted to it.
    Key small(EVP_RSA_gen(1024));
    RsaEnvelope e1(small.pkey, 1024, cardModulus, false);
    Bytes body = Cat(Cat(U32(0x401), U32(static_cast<uint32_t>(e1.wrapped.size()))), e1.wrapped);
    // The envelope itself is correct and just announces 2048 bits, so the card can find the error
    // only after it has opened the key inside.
    Bytes wrongBits =
        Cat(body, Cat(Cat(U32(2048), U32(static_cast<uint32_t>(e1.encrypted.size()))), e1.encrypted));
    EXPECT_EQ(b.S(Ext(0x56, Cat(b.Ids(), wrongBits))).sw, 0x6A80) << "the key has not the announced bits";
    body = Cat(body, Cat(Cat(U32(1024), U32(static_cast<uint32_t>(e1.encrypted.size()))), e1.encrypted));
    EXPECT_EQ(b.S(Ext(0x56, Cat(b.Ids(), body))).sw, 0x9000);
    Bytes c = host::RsaPkcs1(small.pkey, Text("to the exchange key"), true);
    CardReply plain = b.S(Tlv(0xED, Cat(Cat(b.Ids(), {0x00, 0x00}), Cat(U32(128), c))));
    ASSERT_EQ(plain.data.size(), 132u);
    EXPECT_EQ(Bytes(plain.data.end() - 19, plain.data.end()), Text("to the exchange key"));

    // EF in one command (CBC), flags 0x07: a 2048-bit signing pair, wrapped for
    // the signing key in place (flag 0x04); without 0x04 the exchange pair
    // would unwrap, and cannot.
    Key middle(EVP_RSA_gen(2048));
    RsaEnvelope e2(middle.pkey, 2048, cardModulus, true);
    Bytes fields = Cat(Cat(U32(0x402), U32(static_cast<uint32_t>(e2.wrapped.size()))), e2.wrapped);
    fields = Cat(fields, Cat(Cat(U32(2048), U32(static_cast<uint32_t>(e2.encrypted.size()))), e2.encrypted));
    Bytes broken = fields;
    // Forty bytes from the end is inside the encrypted key blob, so the wrapped symmetric key
    // still opens and the damage appears in the decrypted key.
    broken[broken.size() - 40] ^= 1;
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 0, 0x07, broken.size()), broken))).sw, 0x6A80)
        << "damaged key blob";
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 0, 0x03, fields.size()), fields))).sw, 0x6A80)
        << "the exchange pair cannot unwrap";
    // The two refusals above must have kept the 1024-bit signing pair, since this envelope is
    // wrapped for it.
    ASSERT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 0, 0x07, fields.size()), fields))).sw, 0x9000);
    EXPECT_TRUE(SignsAs(b, middle.pkey, 2048));

    // EF in three parts: a 4096-bit signing pair, wrapped for the 2048-bit signing key now in place.
    Key large(EVP_RSA_gen(4096));
    // The wrapping key is the 2048-bit pair imported just before, so this step depends on the
    // success of the previous one.
    RsaEnvelope e3(large.pkey, 4096, host::BnBytes(middle.pkey, OSSL_PKEY_PARAM_RSA_N, 256), false);
    ASSERT_GT(e3.encrypted.size(), 1280u);
    Bytes part1 = Cat(Cat(U32(0x401), U32(static_cast<uint32_t>(e3.wrapped.size()))), e3.wrapped);
    // The length word states the 1280 bytes of this piece. The rest travels in part 3 with no
    // length of its own besides the one in the header.
    Bytes part2 = Cat(Cat(U32(4096), U32(1280)), Bytes(e3.encrypted.begin(), e3.encrypted.begin() + 1280));
    Bytes part3(e3.encrypted.begin() + 1280, e3.encrypted.end());
    auto parts = [&](uint8_t flags) {
        uint16_t sw = b.S(Tlv(0xEF, Cat(EfHeader(b, 1, flags, part1.size()), part1))).sw;
        // Stops at the first refusal and returns its status word, so a caller learns that the
        // sequence failed but not at which part.
        if (sw == 0x9000)
            sw = b.S(Tlv(0xEF, Cat(EfHeader(b, 2, flags, part2.size()), part2))).sw;
        return sw == 0x9000 ? b.S(Tlv(0xEF, Cat(EfHeader(b, 3, flags, part3.size()), part3))).sw : sw;
    };
    EXPECT_EQ(parts(0x03), 0x6A80) << "the exchange pair cannot unwrap";
    EXPECT_TRUE(SignsAs(b, middle.pkey, 2048));
    // An assembly begins with part 1, and the refused sequence above cannot be continued from
    // here.
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 2, 0x07, part2.size()), part2))).sw, 0x6A86) << "part 2 first";
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 1, 0x07, part1.size()), part1))).sw, 0x9000);
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 2, 0x07, part2.size()), part2))).sw, 0x9000);
    EXPECT_TRUE(SignsAs(b, middle.pkey, 2048)) << "nothing applied before the last part";
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 3, 0x07, part3.size()), part3))).sw, 0x9000);
    EXPECT_TRUE(SignsAs(b, large.pkey, 4096));
    CardReply pub = b.S(Ext(0x80, 0x88, 0, 0, b.Ids()));
    EXPECT_EQ(Bytes(pub.data.begin(), pub.data.begin() + 4), U32(4096));
    // The last part closed the assembly, so sending it again finds nothing to add to.
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 3, 0x07, part3.size()), part3))).sw, 0x6A86)
        << "no assembly under way";

    // An envelope for the exchange pair opens with flags 0x03 only.
    RsaEnvelope e4(middle.pkey, 2048, host::BnBytes(small.pkey, OSSL_PKEY_PARAM_RSA_N, 128), false);
    Bytes forExchange = Cat(Cat(U32(0x401), U32(static_cast<uint32_t>(e4.wrapped.size()))), e4.wrapped);
    forExchange =
        Cat(forExchange, Cat(Cat(U32(2048), U32(static_cast<uint32_t>(e4.encrypted.size()))), e4.encrypted));
    EXPECT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 0, 0x07, forExchange.size()), forExchange))).sw, 0x6A80)
        << "the signing pair cannot unwrap";
    EXPECT_TRUE(SignsAs(b, large.pkey, 4096));
    ASSERT_EQ(b.S(Tlv(0xEF, Cat(EfHeader(b, 0, 0x03, forExchange.size()), forExchange))).sw, 0x9000);
    // The 2048-bit key is the signing pair again: the flags chose the exchange pair for
    // unwrapping, while the imported pair went into the signing half.
    EXPECT_TRUE(SignsAs(b, middle.pkey, 2048));
}

} // namespace
} // namespace vt

namespace vt {
namespace {

TEST(Type2Keys, WrappedSessionKeyImportTriesTheExchangeHalfThenTheSigningHalf)
{
    KeyBench b;
    const Bytes key(16, 0x3C), block(16, 0x11);
    EXPECT_EQ(b.S(Ext(0xA0, Cat(Cat(b.Ids(), U32(0x401)), Cat(U32(4), Bytes(4))))).sw, 0x6A88) << "no key";
    // RSA-1024 in the key type 1 half (EA code 01 02), SM2 in the key type 2 half (80 70).
    CardReply rsa = b.P(Tlv(0xEA, Cat(b.Ids(), {0x00, 0x00, 0x01, 0x02})));
    ASSERT_EQ(rsa.data.size(), 128u);
    CardReply sm2 = b.P(Ext(0x70, Cat(b.Ids(), U32(256))));
    ASSERT_EQ(sm2.data.size(), 64u);
    Key rsaPub(host::RsaPublic(rsa.data, {1, 0, 1})), sm2Pub(host::Sm2Public(sm2.data));
    Bytes c = host::Sm2Encrypt(sm2Pub.pkey, key);
    ASSERT_EQ(c.size(), 96u + 16);
    // The card is not told which half the data is for. A bare 128-byte block fits the RSA key of
    // one half, and the form with two length words fits the SM2 key of the other; the last row
    // opens with neither.
    struct Case {
        const char *name;
        Bytes wrapped;
        uint16_t sw;
    } cases[] = {
        {"PKCS#1 block for the key type 1 half", host::RsaPkcs1(rsaPub.pkey, key, true), 0x9000},
        {"SM2 form for the key type 2 half",
         Cat(Cat(U32(256), Bytes(c.begin(), c.begin() + 96)), Cat(U32(16), Bytes(c.begin() + 96, c.end()))),
         0x9000},
        {"SM2 form with a changed C3",
         Cat(Cat(U32(256), Bytes(c.begin(), c.begin() + 95)),
             Cat({0}, Cat(U32(16), Bytes(c.begin() + 96, c.end())))),
         0x6A80},
        {"neither", Bytes(128, 0x42), 0x6A80},
    };
    for (const auto &t : cases) {
        CardReply r = b.S(Ext(0xA0, Cat(Cat(b.Ids(), U32(0x401)),
                                        Cat(U32(static_cast<uint32_t>(t.wrapped.size())), t.wrapped))));
        EXPECT_EQ(r.sw, t.sw) << t.name;
        // Refused rows have no key to try, and an answer of another size holds no usable id.
        if (t.sw != 0x9000 || r.data.size() != 2)
            continue;
        Bytes init = Cat(Cat(b.Ids(), r.data), Cat(U32(0x401), Cat(U16(0), Cat(U32(0), U32(0)))));
        EXPECT_EQ(b.P(Ext(0xA4, init)).sw, 0x9000);
        // An accepted import returns just an id, so encrypting one block proves that the card
        // unwrapped the right key.
        EXPECT_EQ(b.P(Ext(0xAA, Cat(Cat(b.Ids(), r.data), block))).data,
                  host::Cipher("SM4-ECB", key, {}, block, true))
            << t.name;
    }
    // EC deletes the certificate of the half, EB its key.
    ASSERT_EQ(b.P(Ext(0x4C, Cat(b.Ids(), Cat({0}, Cat(U32(4), Text("cert")))))).sw, 0x9000);
    EXPECT_EQ(b.P(Tlv(0xEC, Cat(b.Ids(), {0, 0, 0, 0}))).sw, 0x9000);
    EXPECT_EQ(b.P(Ext(0x80, 0x4E, 0, 0, b.Ids())).sw, 0x6A88) << "certificate gone";
    // Key and certificate of one half are deleted separately; the RSA pair can still be exported
    // after its certificate is gone.
    EXPECT_EQ(b.S(Ext(0x80, 0x88, 1, 0, b.Ids())).sw, 0x9000) << "the key stays";
}

TEST(Type2Keys, RsaWrappingKeySizeFollowsTheBitCount)
{
    KeyBench b;
    uint16_t id = Import(b, 0x401, Bytes(16, 7), true);
    Key rsa(EVP_RSA_gen(1024));
    Bytes n = host::BnBytes(rsa.pkey, OSSL_PKEY_PARAM_RSA_N, 128);
    // The modulus keeps its 128 bytes and just the announced bit count varies: 1024 matches, while
    // 2048 would need 256 bytes and is refused for its length.
    auto wrap = [&](uint32_t bits) {
        return b.P(
            Ext(0x5C, Cat(Cat(Cat(U16(0xFFFF), U16(0xFFFF)), U16(id)), Cat(Cat(U32(bits), n), U32(65537)))));
    };
    CardReply ok = wrap(1024);
    ASSERT_EQ(ok.sw, 0x9000);
    EXPECT_EQ(host::RsaPkcs1(rsa.pkey, ok.data, false), Bytes(16, 7));
    EXPECT_EQ(wrap(2048).sw, 0x6700) << "the modulus must have bits / 8 bytes";
}

} // namespace
} // namespace vt
