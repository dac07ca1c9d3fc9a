// The algorithm OID table and the tool that writes it out as source text.
#include <cstdio>
#include <cstring>

#include "kvbase.h"
#include "pki/der_oid.h"

namespace {

// Keeps a constant table that ties algorithm names to dotted OIDs and their DER elements, and
// writes the same list out as C source text. Row fills each named entry during compilation, so a
// malformed OID breaks the build instead of surfacing at run time. KvBuildAlgOidList walks the
// table until it meets a row with an empty name, encodes the dotted text again at run time and
// lets KvHex2Code turn the bytes into string escapes. The blank row must therefore stay last, and
// new entries belong above it.
constexpr uint8_t kOidTag = 0x06;

// Reached only from a row whose OID does not encode; being no constexpr
// function it stops the compile of the table.
void InvalidOidInTable() {}

// One table row: the texts copied, the DER element encoded from the OID.
template <size_t N, size_t M> constexpr BlkAlgOidTag Row(const char (&name)[N], const char (&oid)[M])
{
    // N and M are array sizes and so include the closing NUL: "RSA" gives N = 4. A text that fills
    // its field exactly still ends in a NUL.
    static_assert(N <= sizeof(BlkAlgOidTag::szName) && M <= sizeof(BlkAlgOidTag::szOid), "row text too long");
    // Value-initialised, so the bytes behind the texts and behind the DER element are zero.
    BlkAlgOidTag row{};
    // Plain loops are used because std::memcpy cannot run in a constant expression.
    for (size_t i = 0; i < N; ++i)
        row.szName[i] = name[i];
    for (size_t i = 0; i < M; ++i)
        row.szOid[i] = oid[i];
    uint32_t len = 0;
    // M - 1 leaves the NUL out of the OID text. The content goes in at offset 2, and the capacity
    // shrinks by the same 2, because the tag and length bytes are filled in afterwards, once len
    // is known.
    if (kv::pki::EncodeOidContent(oid, M - 1, row.pu1Der + 2, sizeof(row.pu1Der) - 2, &len) != KV_OK)
        InvalidOidInTable();
    // For "1.2.840.113549" the content is 2A 86 48 86 F7 0D, so len is 6 and the finished element
    // reads 06 06 2A 86 48 86 F7 0D.
    row.pu1Der[0] = kOidTag;
    // One length byte is DER's short form, which can express at most 127 content bytes.
    row.pu1Der[1] = static_cast<uint8_t>(len);
    return row;
}

} // namespace

extern "C" {

// Name and dotted OID; the DER element is built from the dotted text at
// compile time. RSA_digestedData and RSA_hashedData share an OID.
constexpr BlkAlgOidTag g_pblkAlgOid[] = {
    Row("RSA", "1.2.840.113549"),
    Row("PKCS", "1.2.840.113549.1"),
    Row("RSA_HASH", "1.2.840.113549.2"),
    Row("RSA_ENCRYPT", "1.2.840.113549.3"),
    Row("PKCS_1", "1.2.840.113549.1.1"),
    Row("PKCS_2", "1.2.840.113549.1.2"),
    Row("PKCS_3", "1.2.840.113549.1.3"),
    Row("PKCS_4", "1.2.840.113549.1.4"),
    Row("PKCS_5", "1.2.840.113549.1.5"),
    Row("PKCS_6", "1.2.840.113549.1.6"),
    Row("PKCS_7", "1.2.840.113549.1.7"),
    Row("PKCS_8", "1.2.840.113549.1.8"),
    Row("PKCS_9", "1.2.840.113549.1.9"),
    Row("PKCS_10", "1.2.840.113549.1.10"),
    Row("PKCS_12", "1.2.840.113549.1.12"),
    Row("RSA_RSA", "1.2.840.113549.1.1.1"),
    Row("RSA_MD2RSA", "1.2.840.113549.1.1.2"),
    Row("RSA_MD4RSA", "1.2.840.113549.1.1.3"),
    Row("RSA_MD5RSA", "1.2.840.113549.1.1.4"),
    Row("RSA_SHA1RSA", "1.2.840.113549.1.1.5"),
    Row("RSA_SETOAEP_RSA", "1.2.840.113549.1.1.6"),
    Row("RSAES_OAEP", "1.2.840.113549.1.1.7"),
    Row("RSA_MGF1", "1.2.840.113549.1.1.8"),
    Row("RSA_PSPECIFIED", "1.2.840.113549.1.1.9"),
    Row("RSA_SSA_PSS", "1.2.840.113549.1.1.10"),
    Row("RSA_SHA256RSA", "1.2.840.113549.1.1.11"),
    Row("RSA_SHA384RSA", "1.2.840.113549.1.1.12"),
    Row("RSA_SHA512RSA", "1.2.840.113549.1.1.13"),
    Row("RSA_DH", "1.2.840.113549.1.3.1"),
    Row("RSA_data", "1.2.840.113549.1.7.1"),
    Row("RSA_signedData", "1.2.840.113549.1.7.2"),
    Row("RSA_envelopedData", "1.2.840.113549.1.7.3"),
    Row("RSA_signEnvData", "1.2.840.113549.1.7.4"),
    Row("RSA_digestedData", "1.2.840.113549.1.7.5"),
    Row("RSA_hashedData", "1.2.840.113549.1.7.5"),
    Row("RSA_encryptedData", "1.2.840.113549.1.7.6"),
    Row("RSA_emailAddr", "1.2.840.113549.1.9.1"),
    Row("RSA_unstructName", "1.2.840.113549.1.9.2"),
    Row("RSA_contentType", "1.2.840.113549.1.9.3"),
    Row("RSA_messageDigest", "1.2.840.113549.1.9.4"),
    Row("RSA_signingTime", "1.2.840.113549.1.9.5"),
    Row("RSA_counterSign", "1.2.840.113549.1.9.6"),
    Row("RSA_challengePwd", "1.2.840.113549.1.9.7"),
    Row("RSA_unstructAddr", "1.2.840.113549.1.9.8"),
    Row("RSA_extCertAttrs", "1.2.840.113549.1.9.9"),
    Row("RSA_certExtensions", "1.2.840.113549.1.9.14"),
    Row("RSA_SMIMECapabilities", "1.2.840.113549.1.9.15"),
    Row("RSA_preferSignedData", "1.2.840.113549.1.9.15.1"),
    Row("RSA_SMIMEalg", "1.2.840.113549.1.9.16.3"),
    Row("RSA_SMIMEalgESDH", "1.2.840.113549.1.9.16.3.5"),
    Row("RSA_SMIMEalgCMS3DESwrap", "1.2.840.113549.1.9.16.3.6"),
    Row("RSA_SMIMEalgCMSRC2wrap", "1.2.840.113549.1.9.16.3.7"),
    Row("RSA_MD2", "1.2.840.113549.2.2"),
    Row("RSA_MD4", "1.2.840.113549.2.4"),
    Row("RSA_MD5", "1.2.840.113549.2.5"),
    Row("RSA_RC2CBC", "1.2.840.113549.3.2"),
    Row("RSA_RC4", "1.2.840.113549.3.4"),
    Row("RSA_DES_EDE3_CBC", "1.2.840.113549.3.7"),
    Row("RSA_RC5_CBCPad", "1.2.840.113549.3.9"),
    Row("ANSI_X942", "1.2.840.10046"),
    Row("ANSI_X942_DH", "1.2.840.10046.2.1"),
    Row("X957", "1.2.840.10040"),
    Row("X957_DSA", "1.2.840.10040.4.1"),
    Row("X957_SHA1DSA", "1.2.840.10040.4.3"),
    Row("ECC_PUBLIC_KEY", "1.2.840.10045.2.1"),
    Row("ECC_CURVE_P256", "1.2.840.10045.3.1.7"),
    Row("ECC_CURVE_P384", "1.3.132.0.34"),
    Row("ECC_CURVE_P521", "1.3.132.0.35"),
    Row("ECDSA_SHA1", "1.2.840.10045.4.1"),
    Row("ECDSA_SPECIFIED", "1.2.840.10045.4.3"),
    Row("ECDSA_SHA256", "1.2.840.10045.4.3.2"),
    Row("ECDSA_SHA384", "1.2.840.10045.4.3.3"),
    Row("ECDSA_SHA512", "1.2.840.10045.4.3.4"),
    Row("NIST_AES128_CBC", "2.16.840.1.101.3.4.1.2"),
    Row("NIST_AES192_CBC", "2.16.840.1.101.3.4.1.22"),
    Row("NIST_AES256_CBC", "2.16.840.1.101.3.4.1.42"),
    Row("NIST_AES128_WRAP", "2.16.840.1.101.3.4.1.5"),
    Row("NIST_AES192_WRAP", "2.16.840.1.101.3.4.1.25"),
    Row("NIST_AES256_WRAP", "2.16.840.1.101.3.4.1.45"),
    Row("DH_SINGLE_PASS_STDDH_SHA1_KDF", "1.3.133.16.840.63.0.2"),
    Row("DS", "2.5"),
    Row("DSALG", "2.5.8"),
    Row("DSALG_CRPT", "2.5.8.1"),
    Row("DSALG_HASH", "2.5.8.2"),
    Row("DSALG_SIGN", "2.5.8.3"),
    Row("DSALG_RSA", "2.5.8.1.1"),
    Row("OIW", "1.3.14"),
    Row("OIWSEC", "1.3.14.3.2"),
    Row("OIWSEC_md4RSA", "1.3.14.3.2.2"),
    Row("OIWSEC_md5RSA", "1.3.14.3.2.3"),
    Row("OIWSEC_md4RSA2", "1.3.14.3.2.4"),
    Row("OIWSEC_desECB", "1.3.14.3.2.6"),
    Row("OIWSEC_desCBC", "1.3.14.3.2.7"),
    Row("OIWSEC_desOFB", "1.3.14.3.2.8"),
    Row("OIWSEC_desCFB", "1.3.14.3.2.9"),
    Row("OIWSEC_desMAC", "1.3.14.3.2.10"),
    Row("OIWSEC_rsaSign", "1.3.14.3.2.11"),
    Row("OIWSEC_dsa", "1.3.14.3.2.12"),
    Row("OIWSEC_shaDSA", "1.3.14.3.2.13"),
    Row("OIWSEC_mdc2RSA", "1.3.14.3.2.14"),
    Row("OIWSEC_shaRSA", "1.3.14.3.2.15"),
    Row("OIWSEC_dhCommMod", "1.3.14.3.2.16"),
    Row("OIWSEC_desEDE", "1.3.14.3.2.17"),
    Row("OIWSEC_sha", "1.3.14.3.2.18"),
    Row("OIWSEC_mdc2", "1.3.14.3.2.19"),
    Row("OIWSEC_dsaComm", "1.3.14.3.2.20"),
    Row("OIWSEC_dsaCommSHA", "1.3.14.3.2.21"),
    Row("OIWSEC_rsaXchg", "1.3.14.3.2.22"),
    Row("OIWSEC_keyHashSeal", "1.3.14.3.2.23"),
    Row("OIWSEC_md2RSASign", "1.3.14.3.2.24"),
    Row("OIWSEC_md5RSASign", "1.3.14.3.2.25"),
    Row("OIWSEC_sha1", "1.3.14.3.2.26"),
    Row("OIWSEC_dsaSHA1", "1.3.14.3.2.27"),
    Row("OIWSEC_dsaCommSHA1", "1.3.14.3.2.28"),
    Row("OIWSEC_sha1RSASign", "1.3.14.3.2.29"),
    Row("OIWDIR", "1.3.14.7.2"),
    Row("OIWDIR_CRPT", "1.3.14.7.2.1"),
    Row("OIWDIR_HASH", "1.3.14.7.2.2"),
    Row("OIWDIR_SIGN", "1.3.14.7.2.3"),
    Row("OIWDIR_md2", "1.3.14.7.2.2.1"),
    Row("OIWDIR_md2RSA", "1.3.14.7.2.3.1"),
    Row("INFOSEC", "2.16.840.1.101.2.1"),
    Row("INFOSEC_sdnsSignature", "2.16.840.1.101.2.1.1.1"),
    Row("INFOSEC_mosaicSignature", "2.16.840.1.101.2.1.1.2"),
    Row("INFOSEC_sdnsConfidentiality", "2.16.840.1.101.2.1.1.3"),
    Row("INFOSEC_mosaicConfidentiality", "2.16.840.1.101.2.1.1.4"),
    Row("INFOSEC_sdnsIntegrity", "2.16.840.1.101.2.1.1.5"),
    Row("INFOSEC_mosaicIntegrity", "2.16.840.1.101.2.1.1.6"),
    Row("INFOSEC_sdnsTokenProtection", "2.16.840.1.101.2.1.1.7"),
    Row("INFOSEC_mosaicTokenProtection", "2.16.840.1.101.2.1.1.8"),
    Row("INFOSEC_sdnsKeyManagement", "2.16.840.1.101.2.1.1.9"),
    Row("INFOSEC_mosaicKeyManagement", "2.16.840.1.101.2.1.1.10"),
    Row("INFOSEC_sdnsKMandSig", "2.16.840.1.101.2.1.1.11"),
    Row("INFOSEC_mosaicKMandSig", "2.16.840.1.101.2.1.1.12"),
    Row("INFOSEC_SuiteASignature", "2.16.840.1.101.2.1.1.13"),
    Row("INFOSEC_SuiteAConfidentiality", "2.16.840.1.101.2.1.1.14"),
    Row("INFOSEC_SuiteAIntegrity", "2.16.840.1.101.2.1.1.15"),
    Row("INFOSEC_SuiteATokenProtection", "2.16.840.1.101.2.1.1.16"),
    Row("INFOSEC_SuiteAKeyManagement", "2.16.840.1.101.2.1.1.17"),
    Row("INFOSEC_SuiteAKMandSig", "2.16.840.1.101.2.1.1.18"),
    Row("INFOSEC_mosaicUpdatedSig", "2.16.840.1.101.2.1.1.19"),
    Row("INFOSEC_mosaicKMandUpdSig", "2.16.840.1.101.2.1.1.20"),
    Row("INFOSEC_mosaicUpdatedInteg", "2.16.840.1.101.2.1.1.21"),
    Row("NIST_sha256", "2.16.840.1.101.3.4.2.1"),
    Row("NIST_sha384", "2.16.840.1.101.3.4.2.2"),
    Row("NIST_sha512", "2.16.840.1.101.3.4.2.3"),
    Row("SM2", "1.2.156.10197.1.301"),
    Row("SM3", "1.2.156.10197.1.401"),
    Row("SM2_SM3", "1.2.156.10197.1.501"),
    Row("RSA_SM2", "1.2.156.10197.1.504"),
    BlkAlgOidTag{},
};

// Writes each byte as a four-character C escape and returns the number of characters without the
// NUL. The caller must provide 4 * u4Count + 1 characters: 6 bytes need 25 and return 24. A null
// szOut returns 0 with nothing written.
uint32_t KvHex2Code(const uint8_t *pu1Data, uint32_t u4Count, char *szOut)
{
    if (szOut == nullptr)
        return 0;
    static const char kHex[] = "0123456789ABCDEF";
    // Set before the data check, so null data still leaves a valid empty string behind.
    szOut[0] = '\0';
    if (pu1Data == nullptr)
        return 0;
    for (uint32_t i = 0; i < u4Count; ++i) {
        // Byte i owns the characters from 4 * i to 4 * i + 3; byte 2 starts at character 8.
        char *at = szOut + 4 * i;
        at[0] = '\\';
        at[1] = 'x';
        // High nibble first: 0x2A gives index 2 and then index 10, which reads \x2A. In C a hex
        // escape runs on as long as hex digits follow, so the backslash of the next group is what
        // ends this one.
        at[2] = kHex[pu1Data[i] >> 4];
        at[3] = kHex[pu1Data[i] & 0x0F];
    }
    szOut[4 * u4Count] = '\0';
    return 4 * u4Count;
}

// Writes one initialiser line per table row to szPath. The first row that fails to encode ends the
// loop; the lines before it stay in the file, and the error is returned after the file is closed.
KvResult KvBuildAlgOidList(const char *szPath)
{
    // Columns of one line: the name from 0, the OID from 48, the DER from 96.
    constexpr size_t kLine = 256;
    // The columns are also limits: the name part is formatted into 48 characters and the OID part
    // into the 48 after it.
    constexpr size_t kOidColumn = 48;
    constexpr size_t kDerColumn = 96;
    FILE *file = nullptr;
    KvResult rv = KvFileOpenA(&file, szPath, "wt");
    if (rv != KV_OK)
        return rv;
    // The terminator is recognised by its empty name alone, so a real row must never have one.
    for (const BlkAlgOidTag *row = g_pblkAlgOid; row->szName[0] != '\0'; ++row) {
        // The DER comes from the run-time encoder, not from the row's own pu1Der.
        uint8_t der[KV_DER_OID_MAX];
        uint32_t derLen = 0;
        rv = KvDerOidStr2Hex(row->szOid, der, &derLen);
        if (rv != KV_OK)
            break;
        char line[kLine];
        // The whole line starts as blanks, which become the padding between the columns.
        std::memset(line, ' ', sizeof(line));
        // For "RSA" this writes {"RSA", and n is 7.
        int n = std::snprintf(line, kOidColumn, "{\"%s\",", row->szName);
        // snprintf ended its text with a NUL. Left in place, it would make the final %s stop after
        // the name, so it is turned back into padding.
        line[n] = ' ';
        // "1.2.840.113549" has 14 characters, 17 with its quotes and comma, so the NUL to be
        // blanked is at 48 + 17 = 65.
        n = std::snprintf(line + kOidColumn, kDerColumn - kOidColumn, "\"%s\",", row->szOid);
        line[kOidColumn + n] = ' ';
        line[kDerColumn] = '"';
        // The escapes start just behind the opening quote, at column 97. The NUL that KvHex2Code
        // adds is overwritten by the closing text below.
        const uint32_t code = KvHex2Code(der, derLen, line + kDerColumn + 1);
        // With an 8-byte element code is 32, so the closing quote lands at 96 + 1 + 32 = 129. The
        // NUL written here is the one that ends the line.
        std::snprintf(line + kDerColumn + 1 + code, kLine - kDerColumn - 1 - code, "\"},");
        std::fprintf(file, "%s\r\n", line);
    }
    // Reached after a full run and after a break alike, so the file is closed in both cases.
    KvFileClose(&file);
    return rv;
}

} // extern "C"
