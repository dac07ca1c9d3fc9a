// Algorithm identifiers: the OID table, builders, readers and mappings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "kvbase.h"
#include "pki_test_util.h"

using namespace pkitest;

namespace {

// Checks each table row in both directions: the dotted text is encoded and compared with the
// stored DER, then the stored DER is decoded and compared with the text. A row whose two columns
// disagree fails under its own name.
TEST(PkiAlgId, EveryTableRowCarriesTheDerOfItsOid)
{
    size_t rows = 0;
    // The table carries no row count here; a row with an empty name ends it, so that end row must
    // stay last.
    for (const BlkAlgOidTag *row = g_pblkAlgOid; row->szName[0] != '\0'; ++row, ++rows) {
        SCOPED_TRACE(row->szName);
        uint8_t der[KV_DER_OID_MAX];
        uint32_t len = 0;
        ASSERT_EQ(KvDerOidStr2Hex(row->szOid, der, &len), KV_OK);
        EXPECT_EQ(ToHex(row->pu1Der, len), ToHex(der, len));
        // The bytes after the encoded OID must be zero. The row is compared without a length field
        // of its own, and the decoder below gets no length either, so it has to find the end from
        // the DER itself.
        for (size_t i = len; i < sizeof(row->pu1Der); ++i)
            EXPECT_EQ(row->pu1Der[i], 0);
        char text[64];
        ASSERT_EQ(KvDerOidHex2Str(row->pu1Der, text, sizeof(text)), KV_OK);
        EXPECT_STREQ(text, row->szOid);
    }
    // Pins the table size, so adding or removing a row means changing this number too.
    EXPECT_EQ(rows, 150u);
}

// An algorithm of 0 selects the plain digest OID, and a hash of 0 selects the algorithm without a
// digest. Pairs with no OID give KV_ERR_PARAM, as SM2 with SHA-256 does, while 0 with 0 gives
// KV_ERR_NOT_FOUND.
TEST(PkiAlgId, SignatureAndDigestOids)
{
    const struct {
        uint32_t alg, hash;
        KvResult rv;
        const char *oid;
    } cases[] = {
        {KV_ASYM_RSA, 0, KV_OK, "1.2.840.113549.1.1.1"},
        {KV_ASYM_RSA, KV_HASH_SHA256, KV_OK, "1.2.840.113549.1.1.11"},
        {KV_ASYM_RSA, KV_HASH_SM3, KV_OK, "1.2.156.10197.1.504"},
        {KV_ASYM_SM2, 0, KV_OK, "1.2.156.10197.1.301.1"},
        {KV_ASYM_SM2, KV_HASH_SM3, KV_OK, "1.2.156.10197.1.501"},
        {KV_ASYM_SM2, KV_HASH_SHA256, KV_ERR_PARAM, ""},
        {KV_ASYM_SECP256R1, KV_HASH_SHA384, KV_OK, "1.2.840.10045.4.3.3"},
        {KV_ASYM_SECP256R1, 0, KV_OK, "1.2.840.10045.4.3"},
        {KV_ASYM_SECP256R1, KV_HASH_SM3, KV_ERR_PARAM, ""},
        {0, KV_HASH_SM3, KV_OK, "1.2.156.10197.1.401"},
        {0, KV_HASH_SHA1, KV_OK, "1.3.14.3.2.26"},
        {0, KV_HASH_SHA512, KV_OK, "2.16.840.1.101.3.4.2.3"},
        {0, 0, KV_ERR_NOT_FOUND, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.oid);
        char text[40] = "";
        // The refused cases share an empty OID and so an empty trace, which is why the two ids are
        // printed as well.
        ASSERT_EQ(KvAlgId2StrOid(c.alg, c.hash, text, sizeof(text)), c.rv) << c.alg << " " << c.hash;
        if (c.rv == KV_OK) {
            EXPECT_STREQ(text, c.oid);
        }
    }
}

TEST(PkiAlgId, PublicKeyAlgorithmIdentifiers)
{
    // RSA identifiers end in a NULL parameter, while the elliptic curve keys share one key OID and
    // carry the curve as the parameter. For SM2 the content is 9 bytes of key OID plus 10 of curve
    // OID, 19 in all, hence 30 13.
    const struct {
        uint32_t alg, hash;
        KvResult rv;
        const char *der;
    } cases[] = {
        {KV_ASYM_SM2, 0, KV_OK, "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D"},
        {KV_ASYM_RSA, 0, KV_OK, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
        {KV_ASYM_RSA, KV_HASH_SHA256, KV_OK, "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"},
        {KV_ASYM_SECP256R1, 0, KV_OK, "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"},
        {KV_ASYM_RSA, KV_HASH_SHA3_256, KV_ERR_PARAM, ""},
        {KV_ASYM_ECDSA_NOCURVE, 0, KV_ERR_PARAM, ""},
        {0x1FF, 0, KV_ERR_PARAM, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KvDerTreeNewSignOid(c.alg, c.hash, &node), c.rv);
        if (c.rv == KV_OK) {
            EXPECT_EQ(ToHex(NodeBytes(node)), ToHex(Hex(c.der)));
        }
    }
    // The curve lookup takes no buffer size, so the array must hold the longest text asked for
    // with its terminator; the 12 characters expected below fit. SM2 is refused here although its
    // key identifier above does carry a curve OID.
    char curve[20];
    EXPECT_EQ(KvEccAlgId2StrOid(KV_ASYM_SM2, curve), KV_ERR_PARAM);
    ASSERT_EQ(KvEccAlgId2StrOid(KV_ASYM_SECP256K1, curve), KV_OK);
    EXPECT_STREQ(curve, "1.3.132.0.10");
}

TEST(PkiAlgId, ReadingAlgorithmIdentifiers)
{
    // Each input goes through two readers. The full one accepts a signature OID that names a hash
    // but no key type, giving algorithm 0, while the key-only one refuses it: ECDSA with SHA-256
    // is such a case.
    const struct {
        const char *name;
        const char *der;
        KvResult rv;
        uint32_t alg, hash;
        KvResult asymRv; // of the key-only reader
        uint32_t asymAlg;
    } cases[] = {
        {"SM2 key", "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D", KV_OK, 2, 0, KV_OK, 2},
        {"P-384 key", "30 10 06 07 2A 86 48 CE 3D 02 01 06 05 2B 81 04 00 22", KV_OK, 0x104, 0, KV_OK, 0x104},
        {"ECDSA-SHA256 alone", "30 0A 06 08 2A 86 48 CE 3D 04 03 02", KV_OK, 0, KV_HASH_SHA256,
         KV_ERR_INVALID_DATA, 0},
        {"ECDSA-SHA256 with NULL", "30 0C 06 08 2A 86 48 CE 3D 04 03 02 05 00", KV_OK, 0, KV_HASH_SHA256,
         KV_ERR_INVALID_DATA, 0},
        {"RSA with SHA-1", "30 0D 06 09 2A 86 48 86 F7 0D 01 01 05 05 00", KV_OK, 1, KV_HASH_SHA1, KV_OK, 1},
        {"unknown OID", "30 05 06 03 2A 03 04", KV_ERR_INVALID_DATA, 0, 0, KV_ERR_INVALID_DATA, 0},
        {"unknown curve", "30 0E 06 07 2A 86 48 CE 3D 02 01 06 03 2A 03 04", KV_ERR_INVALID_DATA, 3, 0,
         KV_ERR_INVALID_DATA, 0},
        {"not a sequence", "31 05 06 03 55 04 03", KV_ERR_INVALID_DATA, 0, 0, KV_ERR_INVALID_DATA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes der = Hex(c.der);
        Tree tree(der);
        ASSERT_EQ(tree.rv, KV_OK);
        // The starting value differs from every expected result, so an output left unwritten on
        // success shows up, even where 0 is expected.
        uint32_t alg = 0xFFFF, hash = 0xFFFF;
        ASSERT_EQ(KvDerGetAlgIdFromAlgSequence(tree.root, &alg, &hash), c.rv);
        // The unknown curve row fails, yet the reader still reports algorithm 3, so the output is
        // checked there despite the error.
        if (c.rv == KV_OK || c.alg == 3) {
            EXPECT_EQ(alg, c.alg);
        }
        if (c.rv == KV_OK) {
            EXPECT_EQ(hash, c.hash);
        }
        uint32_t asym = 0xFFFF;
        // This reader takes the encoded bytes rather than the parsed tree.
        ASSERT_EQ(KvDerGetAsymAlgIdFromSequence(der.data(), static_cast<uint32_t>(der.size()), &asym),
                  c.asymRv);
        if (c.asymRv == KV_OK) {
            EXPECT_EQ(asym, c.asymAlg);
        }
    }
    // The header announces 19 content bytes but 5 follow. It stands outside the table because the
    // loop first requires that the input parses as a tree.
    const Bytes cut = Hex("30 13 06 07 2A 86 48");
    uint32_t asym = 0;
    EXPECT_EQ(KvDerGetAsymAlgIdFromSequence(cut.data(), static_cast<uint32_t>(cut.size()), &asym),
              KV_ERR_INVALID_DATA);
}

TEST(PkiAlgId, CipherAndPasswordSchemeOids)
{
    // The mode column is 1 for CBC and 0 for ECB. Plain cipher OIDs give hash 0, and password
    // schemes give both a hash and a cipher.
    const struct {
        const char *oid;
        KvResult rv;
        uint32_t hash, symm, mode;
    } pbe[] = {
        {"2.16.840.1.101.3.4.1.41", KV_OK, 0, KV_SYMM_AES256, 0},
        {"1.2.840.113549.1.12.1.3", KV_OK, KV_HASH_SHA1, KV_SYMM_3DES_3KEY, 1},
        {"1.2.840.113549.1.5.3", KV_OK, KV_HASH_MD5, KV_SYMM_DES, 1},
        {"1.2.840.113549.3.7", KV_OK, 0, KV_SYMM_3DES_3KEY, 1},
        {"1.2.840.113549.1.1.1", KV_ERR_INVALID_DATA, 0, 0, 1},
    };
    for (const auto &c : pbe) {
        SCOPED_TRACE(c.oid);
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KvDerTreeNewOid(c.oid, &node), KV_OK);
        // Mode starts at 7, a value no row expects, because it is checked on failure too: the RSA
        // OID is refused but must still leave mode at 1.
        uint32_t hash = 0, symm = 0, mode = 7;
        EXPECT_EQ(KvDerOid2PBEKvAlgId(node, &hash, &symm, &mode), c.rv);
        EXPECT_EQ(mode, c.mode);
        if (c.rv == KV_OK) {
            EXPECT_EQ(hash, c.hash);
            EXPECT_EQ(symm, c.symm);
        }
        KvBerTreeFree(node);
    }
    // This mapping has a single algorithm output for ciphers and signature schemes alike, so SM4
    // and RSA come back through the same variable.
    const struct {
        const char *oid;
        uint32_t alg, hash;
    } envelope[] = {{"1.2.156.10197.1.301.3", KV_SYMM_SM4, 0}, {"1.3.14.3.2.29", KV_ASYM_RSA, KV_HASH_SHA1}};
    for (const auto &c : envelope) {
        BlkBerNodeTag *node = nullptr;
        ASSERT_EQ(KvDerTreeNewOid(c.oid, &node), KV_OK);
        uint32_t alg = 0, hash = 0;
        EXPECT_EQ(KvDerOid2KvAlgId(node, &alg, &hash), KV_OK);
        EXPECT_EQ(alg, c.alg);
        EXPECT_EQ(hash, c.hash);
        KvBerTreeFree(node);
    }
}

TEST(PkiAlgId, FlatAlgorithmIdentifiers)
{
    uint32_t size = 0;
    // A null output asks for the size: 2 header bytes, 11 for the OID element and 2 for the NULL
    // make 15.
    ASSERT_EQ(KvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, nullptr, &size), KV_OK);
    EXPECT_EQ(size, 15u);
    uint8_t out[64];
    // One byte less than needed must be refused. The size is both input and output, so it is set
    // again before each call that writes.
    size = 14;
    EXPECT_EQ(KvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &size), KV_ERR_BUFFER_TOO_SMALL);
    size = sizeof(out);
    ASSERT_EQ(KvDerEncodeAlg("1.2.840.113549.1.1.1", nullptr, 0, out, &size), KV_OK);
    EXPECT_EQ(ToHex(out, size), "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00");
    // The parameter is passed as a finished DER element and takes the place of the default NULL.
    const Bytes param = Hex("06 08 2A 81 1C CF 55 01 82 2D");
    size = sizeof(out);
    ASSERT_EQ(KvDerEncodeAlg("1.2.840.10045.2.1", param.data(), 10, out, &size), KV_OK);
    EXPECT_EQ(ToHex(out, size), "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D");
    // A single arc is no valid OID, since DER packs the first two arcs together.
    EXPECT_EQ(KvDerEncodeAlg("7", nullptr, 0, out, &size), KV_ERR_INVALID_DATA);

    // The return value is the encoded length. The call completes before ToHex reads the buffer, so
    // filling and reading it in one expression works.
    EXPECT_EQ(ToHex(out, KvDerOidSequence("1.2.156.10197.1.401", out)),
              "30 0C 06 08 2A 81 1C CF 55 01 83 11 05 00");
    // The tree builder with a null parameter must give the same bytes as the flat one.
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(KvDerTreeNewSequenceOid("1.2.156.10197.1.401", nullptr, &node), KV_OK);
    EXPECT_EQ(ToHex(NodeBytes(node)), "30 0C 06 08 2A 81 1C CF 55 01 83 11 05 00");
}

TEST(PkiAlgId, TableListing)
{
    // Two bytes at four characters each plus the terminator need 9; the returned 8 leaves the
    // terminator out.
    char hex[9];
    const uint8_t bytes[] = {0x06, 0xAB};
    EXPECT_EQ(KvHex2Code(bytes, 2, hex), 8u);
    EXPECT_STREQ(hex, "\\x06\\xAB");

    // mkstemp replaces the six X characters in place, so the path must be a writable array.
    char path[] = "/tmp/pki_algid_listXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The list builder opens the file by its path, so the descriptor is not needed.
    close(fd);
    ASSERT_EQ(KvBuildAlgOidList(path), KV_OK);
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The name can go at once, as the first line has already been read.
    unlink(path);
    // Columns are padded to 48 characters: the name field takes 7 and 41 spaces, the OID field 17
    // and 31 spaces. The trailing carriage return remains because getline removes just the newline
    // of the CR LF ending.
    const std::string expected = std::string("{\"RSA\",") + std::string(41, ' ') + "\"1.2.840.113549\"," +
                                 std::string(31, ' ') + "\"\\x06\\x06\\x2A\\x86\\x48\\x86\\xF7\\x0D\"},\r";
    EXPECT_EQ(line, expected);
    EXPECT_NE(KvBuildAlgOidList("/nonexistent-dir/list.txt"), KV_OK);
}

} // namespace
