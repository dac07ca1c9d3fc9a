// Base64, Base58 and the DER forms of public and private keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvbase.h"
#include "pki_test_util.h"

using namespace pkitest;

namespace {

TEST(PkiEncodings, Base64Rfc4648Vectors)
{
    const struct {
        const char *bytes;
        const char *text;
    } vectors[] = {{"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                   {"Man", "TWFu"},      {"M", "TQ=="},         {"Ma", "TWE="}};
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.text);
        const uint32_t n = static_cast<uint32_t>(std::strlen(v.bytes));
        const uint32_t textLen = static_cast<uint32_t>(std::strlen(v.text));
        char text[16];
        // The return value leaves out the terminating zero, but the capacity has to include it,
        // hence textLen + 1.
        EXPECT_EQ(KvBase64Encode(reinterpret_cast<const uint8_t *>(v.bytes), n, text, textLen + 1), textLen);
        EXPECT_STREQ(text, v.text);
        // Without room for the zero nothing partial is kept: the result is 0 and the text is
        // emptied.
        EXPECT_EQ(KvBase64Encode(reinterpret_cast<const uint8_t *>(v.bytes), n, text, textLen), 0u);
        EXPECT_STREQ(text, "");
        uint8_t out[16];
        // The filler 0xEE makes the check of out[n] meaningful: the plain decoder writes a zero
        // after the data, so its buffer needs n + 1 bytes.
        std::memset(out, 0xEE, sizeof(out));
        ASSERT_EQ(KvBase64Decode(v.text, textLen, out), n);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), v.bytes);
        EXPECT_EQ(out[n], 0);
        // One byte too few makes the call store the needed n in size, and that value is enough for
        // the retry.
        uint32_t size = n - 1;
        EXPECT_EQ(KvBase64DecodeEx(v.text, textLen, out, &size), KV_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(size, n);
        ASSERT_EQ(KvBase64DecodeEx(v.text, textLen, out, &size), KV_OK);
    }
    // Every byte value survives the round trip.
    uint8_t all[256];
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);
    char text[400];
    const uint32_t len = KvBase64Encode(all, 256, text, sizeof(text));
    // 256 bytes are 85 full groups of three and one byte left over, so 86 groups of four
    // characters.
    ASSERT_EQ(len, 344u);
    uint8_t back[300];
    ASSERT_EQ(KvBase64Decode(text, len, back), 256u);
    EXPECT_EQ(std::memcmp(all, back, 256), 0);
}

TEST(PkiEncodings, Base64RefusesInvalidText)
{
    // The rows cover incomplete or excess padding, a lone last character, padding inside a group,
    // text after padding, white space, and characters outside the alphabet, including '-' from the
    // URL variant. The last row needs an explicit length, because its embedded zero would
    // otherwise end the string.
    const std::string invalid[] = {
        "Zg=",    "Z",        "Zm9vY",    "Zm=v", "=m9v", "Zm9v====", "Zm 9v",
        "Zm9v\n", "Zg==Zm9v", "Zm9\xC3v", "Zm9-", "Z===", "Zm==Zm9v", std::string("Zm\0v", 4)};
    for (const std::string &text : invalid) {
        const uint32_t len = static_cast<uint32_t>(text.size());
        uint8_t out[16];
        // The plain decoder returns 0 both for a refusal and for empty input; KvBase64DecodeEx
        // gives a result code that names the error.
        EXPECT_EQ(KvBase64Decode(text.data(), len, out), 0u) << text;
        uint32_t size = sizeof(out);
        EXPECT_EQ(KvBase64DecodeEx(text.data(), len, out, &size), KV_ERR_INVALID_DATA) << text;
    }
    uint8_t out[8];
    EXPECT_EQ(KvBase64Decode("Zm9v", 0, out), 0u);
    EXPECT_EQ(KvBase64Decode(nullptr, 4, out), 0u);
    // Unpadded last groups of two or three characters are read.
    EXPECT_EQ(KvBase64Decode("Zm9vYg", 6, out), 4u);
    EXPECT_EQ(KvBase64Encode(out, 0, reinterpret_cast<char *>(out), 8), 0u);
    EXPECT_EQ(GetB64Char(0), 'A');
    EXPECT_EQ(GetB64Char(63), '/');
    // Index 64, one past the alphabet, yields the padding character.
    EXPECT_EQ(GetB64Char(64), '=');
}

TEST(PkiEncodings, Base58)
{
    // A leading zero byte becomes a '1', and the rest is one large number in base 58. 39 hex = 57
    // is the last digit 'z', 3A hex = 58 is "21", and 00 FF is '1' followed by 255 = 4 * 58 + 23,
    // digits '5' and 'Q'.
    const struct {
        const char *hex;
        const char *text;
    } cases[] = {
        {"48 65 6C 6C 6F 20 57 6F 72 6C 64 21", "2NEpo7TZRRrLZSi2U"},
        {"00 00 01", "112"},
        {"00", "1"},
        {"00 00 00", "111"},
        {"39", "z"},
        {"3A", "21"},
        {"00 FF", "15Q"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const Bytes in = Hex(c.hex);
        char text[64];
        uint32_t size = sizeof(text);
        ASSERT_EQ(KvBase58Encode(in.data(), static_cast<uint32_t>(in.size()), text, &size), KV_OK);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
    }
    const Bytes in = Hex("00 00 01");
    char text[8];
    // "112" and its zero take 4 bytes, yet a capacity of 4 is refused and 5 is accepted. A refusal
    // leaves size unchanged, so it does not tell the caller how much to allocate.
    uint32_t size = 4;
    EXPECT_EQ(KvBase58Encode(in.data(), 3, text, &size), KV_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    size = 5;
    EXPECT_EQ(KvBase58Encode(in.data(), 3, text, &size), KV_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(KvBase58Encode(in.data(), 0, text, &size), KV_ERR_PARAM);
    EXPECT_EQ(KvBase58Encode(in.data(), 3, nullptr, &size), KV_ERR_PARAM);
}

TEST(PkiEncodings, SubjectPublicKeyInfoFromTheReferenceTool)
{
    const struct {
        const char *file;
        uint32_t alg;
        uint32_t byteLen;
    } cases[] = {
        {"rsa_spki.der", KV_ASYM_RSA, 256},
        {"sm2_spki.der", KV_ASYM_SM2, 32},
        {"p256_spki.der", KV_ASYM_SECP256R1, 32},
        {"p384_spki.der", KV_ASYM_SECP384R1, 48},
    };
    const Bytes rsaPublic = DataFile("rsa2048_pub.der");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes spki = DataFile(c.file);
        ASSERT_FALSE(spki.empty());
        // Both records start uninitialised and are then compared as whole structs, so the two
        // readers have to set the unused bytes too and not just the fields of the key at hand.
        BlkAsymKeyTag flat, fromTree;
        ASSERT_EQ(KvDerGetPubKeyViaSequence(spki.data(), static_cast<uint32_t>(spki.size()), &flat), KV_OK);
        Tree tree(spki);
        ASSERT_EQ(tree.rv, KV_OK);
        ASSERT_EQ(KvDerTreeGetPublicKey(tree.root, &fromTree), KV_OK);
        EXPECT_EQ(std::memcmp(&flat, &fromTree, sizeof(flat)), 0);
        EXPECT_EQ(flat.algorithm, c.alg);
        EXPECT_EQ(flat.byteLen, c.byteLen);

        // The key written back is the value inside the BIT STRING (RSA: RSAPublicKey).
        uint32_t size = 0;
        // The first call asks for the size, the second writes the key.
        ASSERT_EQ(KvDerEncodePubKey(&flat, nullptr, &size), KV_OK);
        Bytes encoded(size);
        ASSERT_EQ(KvDerEncodePubKey(&flat, encoded.data(), &size), KV_OK);
        if (c.alg == KV_ASYM_RSA) {
            EXPECT_EQ(encoded, rsaPublic);
            EXPECT_EQ(flat.body.rsa.pubExpLen, 3u);
            EXPECT_EQ(ToHex(flat.body.rsa.pubExp, 3), "01 00 01");
        } else {
            // The last 2 * byteLen + 1 bytes are the uncompressed point, 04 and the two
            // coordinates: 65 bytes for a 32-byte curve and 97 for P-384.
            EXPECT_EQ(encoded, Bytes(spki.end() - (2 * c.byteLen + 1), spki.end()));
        }
        // The node form of the key builds the same SubjectPublicKeyInfo again.
        BlkBerNodeTag *keyNode = nullptr, *algId = nullptr;
        ASSERT_EQ(KvDerTreeNewPubKey(&flat, &keyNode), KV_OK);
        // For a curve key the node is already the BIT STRING. For RSA it is the bare RSAPublicKey,
        // so it is flattened, freed and wrapped here before it can stand in a
        // SubjectPublicKeyInfo.
        if (c.alg == KV_ASYM_RSA) {
            Bytes inner = Flat(keyNode);
            KvBerTreeFree(keyNode);
            ASSERT_EQ(KvDerTreeNewBitString(inner.data(), static_cast<uint32_t>(inner.size()), &keyNode),
                      KV_OK);
        }
        ASSERT_EQ(KvDerTreeNewSignOid(c.alg, 0, &algId), KV_OK);
        // The algorithm must come first, so algId is the last argument. It then holds the SEQUENCE
        // that owns both nodes, and freeing algId is enough.
        ASSERT_EQ(KvDerTreeNewParent2(0x30, &keyNode, &algId), KV_OK);
        EXPECT_EQ(Flat(algId), spki);
        KvBerTreeFree(algId);
    }
    BlkAsymKeyTag key;
    // A bare RSAPublicKey is recognised without naming an algorithm.
    ASSERT_EQ(KvDerDecodePubKey(rsaPublic.data(), static_cast<uint32_t>(rsaPublic.size()), &key), KV_OK);
    EXPECT_EQ(key.algorithm, KV_ASYM_RSA);
    EXPECT_EQ(key.byteLen, 256u);
}

// secp224k1 has a 224-bit field but a 225-bit order: points carry 28-byte
// coordinates (as OpenSSL writes them) while the key record keeps 29 bytes.
TEST(PkiEncodings, Secp224k1PointsUseTheFieldLength)
{
    const std::string gx = "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C";
    const std::string gy = "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5";
    // OpenSSL's SubjectPublicKeyInfo of d = 1.
    const Bytes spki = Hex("304E301006072A8648CE3D020106052B81040020033A0004" + gx + gy);
    // The field form is 1 + 2 * 28 = 57 bytes. The form below has a zero before both coordinates,
    // which makes 1 + 2 * 29 = 59.
    const Bytes point = Hex("04" + gx + gy);
    const Bytes oldPoint = Hex("0400" + gx + "00" + gy);

    BlkAsymKeyTag flat, fromTree, fromPoint, fromOld;
    ASSERT_EQ(KvDerGetPubKeyViaSequence(spki.data(), static_cast<uint32_t>(spki.size()), &flat), KV_OK);
    Tree tree(spki);
    ASSERT_EQ(tree.rv, KV_OK);
    ASSERT_EQ(KvDerTreeGetPublicKey(tree.root, &fromTree), KV_OK);
    // The total length tells the two forms apart, so 57 and 59 are both accepted for this curve.
    ASSERT_EQ(KvDerDecodePubKeyEx(point.data(), 57, KV_ASYM_SECP224K1, &fromPoint), KV_OK);
    ASSERT_EQ(KvDerDecodePubKeyEx(oldPoint.data(), 59, KV_ASYM_SECP224K1, &fromOld), KV_OK);
    EXPECT_EQ(flat.algorithm, KV_ASYM_SECP224K1);
    EXPECT_EQ(flat.byteLen, 29u);
    // A 28-byte coordinate is right-aligned in the 29-byte record behind one zero.
    EXPECT_EQ(ToHex(flat.body.ecc.x, 29), ToHex(Hex("00" + gx)));
    EXPECT_EQ(ToHex(flat.body.ecc.y, 29), ToHex(Hex("00" + gy)));
    // The four ways in must give the same record byte for byte, so that later code need not know
    // which form was read.
    for (const BlkAsymKeyTag *other : {&fromTree, &fromPoint, &fromOld})
        EXPECT_EQ(std::memcmp(&flat, other, sizeof(flat)), 0);

    // Written back: 57 bytes, and the same SubjectPublicKeyInfo.
    uint8_t out[128];
    uint32_t size = sizeof(out);
    ASSERT_EQ(KvDerEncodePubKey(&flat, out, &size), KV_OK);
    EXPECT_EQ(Bytes(out, out + size), point);
    BlkBerNodeTag *keyNode = nullptr, *algId = nullptr;
    ASSERT_EQ(KvDerTreeNewPubKey(&flat, &keyNode), KV_OK);
    ASSERT_EQ(KvDerTreeNewSignOid(KV_ASYM_SECP224K1, 0, &algId), KV_OK);
    // algId becomes the parent with the algorithm first and the key second, as in the input.
    ASSERT_EQ(KvDerTreeNewParent2(0x30, &keyNode, &algId), KV_OK);
    EXPECT_EQ(Flat(algId), spki);
    KvBerTreeFree(algId);

    // Lengths of neither form, and a record whose coordinate does not fit the field.
    EXPECT_EQ(KvDerDecodePubKeyEx(point.data(), 56, KV_ASYM_SECP224K1, &fromPoint), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvDerDecodePubKeyEx(oldPoint.data(), 58, KV_ASYM_SECP224K1, &fromPoint), KV_ERR_INVALID_DATA);
    // x[0] is the extra byte in front of the 28 that are written. It may be dropped while it is
    // zero; with a 1 there, the point written would be a different one.
    flat.body.ecc.x[0] = 1;
    size = sizeof(out);
    EXPECT_EQ(KvDerEncodePubKey(&flat, out, &size), KV_ERR_PARAM);
    EXPECT_EQ(KvEccGetFieldLen(KV_ASYM_SECP224K1), 28u);
    EXPECT_EQ(KvEccGetFieldLen(KV_ASYM_SECP521R1), 66u);
    // An identifier with no known field length gives 0, so a caller must test for 0 before using
    // the result as a size.
    EXPECT_EQ(KvEccGetFieldLen(0x106), 0u);
}

TEST(PkiEncodings, PublicKeyForms)
{
    const Bytes spki = DataFile("sm2_spki.der");
    const Bytes point(spki.end() - 65, spki.end());
    BlkAsymKeyTag key;
    ASSERT_EQ(KvDerDecodePubKey(point.data(), 65, &key), KV_OK);
    // A bare 65-byte point does not name its curve, and this call takes it as SM2. Points of other
    // curves have to go through KvDerDecodePubKeyEx with the algorithm given.
    EXPECT_EQ(key.algorithm, KV_ASYM_SM2);
    EXPECT_EQ(std::memcmp(key.body.sm2.x, point.data() + 1, 32), 0);
    const Bytes wrapped(spki.end() - 68, spki.end()); // 03 42 00 04 ...
    EXPECT_EQ(KvDerDecodePubKey(wrapped.data(), static_cast<uint32_t>(wrapped.size()), &key),
              KV_ERR_INVALID_DATA);
    // The record held an SM2 key from the call before. A failed decode must clear it, or the old
    // key would look like the result.
    EXPECT_EQ(key.algorithm, 0u);
    EXPECT_EQ(KvDerDecodePubKey(point.data(), 0, &key), KV_ERR_PARAM);

    const Bytes p256 = DataFile("p256_spki.der");
    const Bytes p256Point(p256.end() - 65, p256.end());
    ASSERT_EQ(KvDerDecodePubKeyEx(p256Point.data(), 65, KV_ASYM_SECP256R1, &key), KV_OK);
    EXPECT_EQ(key.algorithm, KV_ASYM_SECP256R1);
    // A P-384 point takes 97 bytes, so the length alone rules out this pairing. The checks below
    // refuse a length one short and an unknown algorithm number.
    EXPECT_EQ(KvDerDecodePubKeyEx(p256Point.data(), 65, KV_ASYM_SECP384R1, &key), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvDerDecodePubKeyEx(p256Point.data(), 64, KV_ASYM_SM2, &key), KV_ERR_INVALID_DATA);
    EXPECT_EQ(KvDerDecodePubKeyEx(p256Point.data(), 65, 7, &key), KV_ERR_INVALID_DATA);

    // A modulus whose first byte has the high bit gets a sign byte.
    std::memset(&key, 0, sizeof(key));
    key.algorithm = KV_ASYM_RSA;
    key.byteLen = 256;
    std::memset(key.body.rsa.modulus, 0xC0, 256);
    key.body.rsa.pubExpLen = 3;
    std::memcpy(key.body.rsa.pubExp, "\x01\x00\x01", 3);
    uint8_t out[600];
    uint32_t size = sizeof(out);
    ASSERT_EQ(KvDerEncodePubKey(&key, out, &size), KV_OK);
    // The modulus takes 257 = 0101 hex bytes with its sign byte. Its header adds 4 and the
    // exponent 5, which makes 266 = 010A hex.
    EXPECT_EQ(ToHex(out, 8), "30 82 01 0A 02 82 01 01");
    EXPECT_EQ(out[8], 0x00);

    // Over-long numbers are refused rather than cut.
    Bytes longN = {0x30, 0x82, 0x02, 0x0A, 0x02, 0x82, 0x02, 0x01};
    // 0x201 is 513 bytes, one more than the 512 a modulus may have. With 7F in front no sign byte
    // is involved, so the number really is that long.
    longN.insert(longN.end(), 0x201, 0x7F);
    longN.insert(longN.end(), {0x02, 0x01, 0x03});
    // The sequence length is set to the true 4 + 513 + 3 = 520, so that the refusal comes from the
    // modulus and not from a header that disagrees with the data.
    longN[2] = static_cast<uint8_t>((longN.size() - 4) >> 8);
    longN[3] = static_cast<uint8_t>(longN.size() - 4);
    EXPECT_EQ(KvDerDecodePubKey(longN.data(), static_cast<uint32_t>(longN.size()), &key),
              KV_ERR_INVALID_DATA);

    key.algorithm = 0x77;
    size = sizeof(out);
    // For an unknown algorithm the flat encoder reports success with size 0, while the node
    // builder refuses it. Callers of the flat form have to check the size as well as the result
    // code.
    ASSERT_EQ(KvDerEncodePubKey(&key, out, &size), KV_OK);
    EXPECT_EQ(size, 0u);
    BlkBerNodeTag *node = nullptr;
    EXPECT_EQ(KvDerTreeNewPubKey(&key, &node), KV_ERR_PARAM);
}

TEST(PkiEncodings, RsaPrivateKeyRoundTrip)
{
    const Bytes der = DataFile("rsa2048_key.der");
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    ASSERT_EQ(KvDerDecodePriKey(der.data(), static_cast<uint32_t>(der.size()), &key), KV_OK);
    EXPECT_EQ(key.algorithm, KV_ASYM_RSA);
    EXPECT_EQ(key.byteLen, 256u);
    uint32_t size = 0;
    ASSERT_EQ(KvDerEncodePriKey(&key, nullptr, &size), KV_OK);
    Bytes out(size);
    ASSERT_EQ(KvDerEncodePriKey(&key, out.data(), &size), KV_OK);
    // The output matches the input file byte for byte, so none of the private key's numbers was
    // lost or padded on the way.
    EXPECT_EQ(out, der);
    size = static_cast<uint32_t>(der.size() - 1);
    EXPECT_EQ(KvDerEncodePriKey(&key, out.data(), &size), KV_ERR_BUFFER_TOO_SMALL);
}

// RSAPrivateKey with a 256-byte modulus and the given prime length.
Bytes SyntheticRsaKey(uint32_t primeLen, uint32_t modulusLen)
{
    // The children are added in the order RSAPrivateKey requires: version, modulus, public
    // exponent, private exponent, first prime, then the four remaining numbers of 128 bytes. The
    // modulus length is taken from modulusLen.
    BlkBerNodeTag *seq = nullptr;
    KvDerTreeNewSequence(&seq);
    auto add = [&](uint32_t len, uint8_t fill) {
        Bytes v(len, fill);
        BlkBerNodeTag *n = nullptr;
        KvDerTreeNewBigInt(v.data(), len, &n);
        // The new node is handed over to the sequence, so freeing seq at the end releases the
        // children too.
        KvBerTreeAddChild(seq, n);
    };
    BlkBerNodeTag *version = nullptr;
    KvDerTreeNewInteger(0, &version);
    KvBerTreeAddChild(seq, version);
    add(modulusLen, 0xC1);
    add(3, 0x01);
    // The private exponent is made one byte shorter than the modulus to force padding when it is
    // read back.
    add(modulusLen - 1, 0x42);
    add(primeLen, 0x33);
    for (int i = 0; i < 4; ++i)
        add(128, 0x44);
    Bytes out = Flat(seq);
    KvBerTreeFree(seq);
    return out;
}

TEST(PkiEncodings, RsaPrivateKeyPaddingAndLimits)
{
    const Bytes shortP = SyntheticRsaKey(127, 256);
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    ASSERT_EQ(KvDerDecodePriKey(shortP.data(), static_cast<uint32_t>(shortP.size()), &key), KV_OK);
    // A 127-byte prime is right-aligned in 128 bytes, half of the modulus length, so index 0 is
    // zero and the value starts at index 1.
    EXPECT_EQ(key.body.rsa.prime1[0], 0x00);
    EXPECT_EQ(key.body.rsa.prime1[1], 0x33);
    EXPECT_EQ(key.body.rsa.prime1[127], 0x33);
    EXPECT_EQ(key.body.rsa.privExp[0], 0x00); // d padded to the modulus length
    EXPECT_EQ(key.body.rsa.privExp[1], 0x42);

    // Two limits apply. A prime of 129 bytes fits its storage but exceeds half of a 256-byte
    // modulus, which is a parameter error; 257 bytes do not fit the storage at all, which is a
    // short buffer.
    const struct {
        const char *name;
        uint32_t primeLen, modulusLen;
        KvResult rv;
    } refused[] = {
        {"prime longer than half", 129, 256, KV_ERR_PARAM},
        {"prime over 256 bytes", 257, 256, KV_ERR_BUFFER_TOO_SMALL},
        {"modulus over 512 bytes", 128, 513, KV_ERR_BUFFER_TOO_SMALL},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const Bytes der = SyntheticRsaKey(c.primeLen, c.modulusLen);
        std::memset(&key, 0, sizeof(key));
        EXPECT_EQ(KvDerDecodePriKey(der.data(), static_cast<uint32_t>(der.size()), &key), c.rv);
    }
    // The first tag has to be a SEQUENCE for RSA or an INTEGER for SM2, so an OCTET STRING is
    // refused at once.
    const Bytes wrongFirst = Hex("04 01 00");
    EXPECT_EQ(KvDerDecodePriKey(wrongFirst.data(), 3, &key), KV_ERR_INVALID_DATA);
    // The header promises 5 bytes but 4 follow, and they end in a lone tag.
    const Bytes cut = Hex("30 05 02 01 00 02");
    EXPECT_EQ(KvDerDecodePriKey(cut.data(), static_cast<uint32_t>(cut.size()), &key), KV_ERR_INVALID_DATA);
}

TEST(PkiEncodings, Sm2PrivateKeys)
{
    // An SM2 private key is written as a bare INTEGER. Up to 7F the 32 bytes stand as they are,
    // hence 02 20; from 80 on a sign byte makes it 33, hence 02 21 00.
    const struct {
        uint8_t first;
        const char *head;
    } cases[] = {{0x01, "02 20 01"}, {0x7F, "02 20 7F"}, {0x80, "02 21 00 80"}};
    for (const auto &c : cases) {
        BlkAsymKeyTag key;
        std::memset(&key, 0, sizeof(key));
        key.algorithm = KV_ASYM_SM2;
        key.byteLen = 32;
        std::memset(key.body.sm2.d, 0x5A, 32);
        key.body.sm2.d[0] = c.first;
        uint8_t out[64];
        uint32_t size = sizeof(out);
        ASSERT_EQ(KvDerEncodePriKey(&key, out, &size), KV_OK);
        const Bytes head = Hex(c.head);
        EXPECT_EQ(ToHex(out, head.size()), ToHex(head));
        // The expected head already includes the first byte of d, so 31 more bytes follow.
        EXPECT_EQ(size, head.size() + 31);
        BlkAsymKeyTag back;
        std::memset(&back, 0, sizeof(back));
        ASSERT_EQ(KvDerDecodePriKey(out, size, &back), KV_OK);
        EXPECT_EQ(back.algorithm, KV_ASYM_SM2);
        EXPECT_EQ(std::memcmp(back.body.sm2.d, key.body.sm2.d, 32), 0);
    }
    BlkAsymKeyTag p256;
    std::memset(&p256, 0, sizeof(p256));
    p256.algorithm = KV_ASYM_SECP256R1;
    uint8_t out[8] = {0};
    uint32_t size = sizeof(out);
    // This encoder refuses a P-256 key, and a refusal must leave both the size and the buffer
    // untouched.
    EXPECT_EQ(KvDerEncodePriKey(&p256, out, &size), KV_ERR_PARAM);
    EXPECT_EQ(size, sizeof(out));
    EXPECT_EQ(out[0], 0);

    // This INTEGER has three content bytes, which land at the right end of d, at index 29 to 31,
    // with zeros in front.
    Bytes small = Hex("02 03 00 01 02");
    BlkAsymKeyTag key;
    std::memset(&key, 0, sizeof(key));
    ASSERT_EQ(KvDerDecodePriKey(small.data(), 5, &key), KV_OK);
    EXPECT_EQ(ToHex(key.body.sm2.d + 29, 3), "00 01 02");
    // 33 bytes of 11 have no sign byte to strip, so the number is longer than the 32 bytes of d.
    Bytes big = {0x02, 0x21};
    big.insert(big.end(), 33, 0x11);
    EXPECT_EQ(KvDerDecodePriKey(big.data(), static_cast<uint32_t>(big.size()), &key), KV_ERR_INVALID_DATA);
}

TEST(PkiEncodings, FlatIntegerAndElementLength)
{
    // Two integers follow one another so that the test can see where the cursor stands after a
    // failure. The first has two padding zeros and the value 01 02.
    Bytes der = Hex("02 04 00 00 01 02 02 01 05");
    const uint8_t *cursor = der.data();
    uint32_t remaining = static_cast<uint32_t>(der.size());
    uint8_t out[4];
    uint32_t size = 1;
    EXPECT_EQ(KvDerDecodeBigInt(&cursor, &remaining, out, &size), KV_ERR_BUFFER_TOO_SMALL);
    // The needed size of 2 is not reported, and because the cursor has moved on, a caller that
    // wants to retry has to save its position beforehand.
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(remaining, 3u); // advanced past the value all the same
    size = sizeof(out);
    ASSERT_EQ(KvDerDecodeBigInt(&cursor, &remaining, out, &size), KV_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(out[0], 5);
    Bytes octets = Hex("04 01 00");
    cursor = octets.data();
    remaining = 3;
    EXPECT_EQ(KvDerDecodeBigInt(&cursor, &remaining, out, &size), KV_ERR_INVALID_DATA);

    // The total is tag, length field and value together: 30 82 01 00 gives 1 + 3 + 256 = 260. Five
    // length bytes are accepted when the first is zero, as in 1000000 + 7 hex. A length of 2^32
    // and the indefinite form 80 give 0.
    const struct {
        const char *der;
        uint32_t total, field;
    } lengths[] = {{"30 03", 5, 1},
                   {"30 82 01 00", 260, 3},
                   {"9F 21 01", 4, 1},
                   {"04 85 00 01 00 00 00", 0x1000007, 6},
                   {"04 85 01 00 00 00 00", 0, 0},
                   {"30 80", 0, 0}};
    for (const auto &c : lengths) {
        const Bytes in = Hex(c.der);
        uint32_t field = 0;
        // The function gets no input size and works from the header alone, since the values are
        // absent here. The caller must provide a complete header and compare the total with the
        // bytes it has.
        EXPECT_EQ(KvDerGetElementLen(in.data(), &field), c.total) << c.der;
        EXPECT_EQ(field, c.field) << c.der;
    }
}

} // namespace
