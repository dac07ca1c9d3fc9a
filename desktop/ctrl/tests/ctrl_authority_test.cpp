// The software side of enrolment, without a token: requests built by the
// control API around keys that OpenSSL holds, certificates and envelopes of
// the test authority opened with OpenSSL, and signatures made by OpenSSL
// verified by the control API.
#include "KvStdCtrlCAPI.h"
#include "model/card_crypto.h"
#include "model/token_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using vt::Bytes;

// Requester::Sign hands one of these ids back with the signature: SHA-256 for an RSA key, SM3 for
// an SM2 key. SHA-1 is used only where the verification test signs once per digest. The id has to
// travel with its signature into KvCtrlConstructP10 and KvCtrlVerifySignature, because the raw
// signature bytes do not tell which hash they cover.
constexpr uint32_t kHashSha1 = 0x80000002u;
constexpr uint32_t kHashSha256 = 0x80000003u;
constexpr uint32_t kHashSm3 = 0x80000006u;
const char kSm2Id[] = "1234567812345678";

// A requester's key pair held by OpenSSL: RSA from the test pool or a new SM2 key.
struct Requester {
    // A null pointer here is what marks an SM2 requester: PublicDer, Sign and
    // ExpectEnvelopeOpensToCertKey all branch on it, so exactly one of the two keys may be filled.
    // The destructor gives the key back and EVP_PKEY_free accepts null. A copied Requester would
    // free the same key twice, which is why the helpers take it by reference.
    EVP_PKEY *rsa = nullptr;
    Bytes sm2; // d || X || Y
    ~Requester() { EVP_PKEY_free(rsa); }

    // The public key as the control API passes it: RSA SEQUENCE {n, e}, SM2 04 || X || Y.
    Bytes PublicDer() const
    {
        if (rsa == nullptr) {
            // 0x04 marks an uncompressed point, followed by X and Y of 32 bytes each, so the key
            // is 65 bytes long. The truncated-point check further down passes only 40 of them.
            Bytes der = {0x04};
            Bytes xy = vt::Sm2Public(sm2);
            der.insert(der.end(), xy.begin(), xy.end());
            return der;
        }
        unsigned char *out = nullptr;
        // With a null output pointer i2d_PublicKey allocates the buffer itself, so it must go back
        // through OPENSSL_free after the copy. A failure returns a negative length, which becomes
        // an empty key instead of a wild end pointer.
        int len = i2d_PublicKey(rsa, &out);
        Bytes der(out, out + (len > 0 ? len : 0));
        OPENSSL_free(out);
        return der;
    }
    // The raw signature the token would make over the message.
    Bytes Sign(const Bytes &msg, uint32_t *hash) const
    {
        if (rsa == nullptr) {
            *hash = kHashSm3;
            Bytes rs;
            // SM2 does not sign the plain hash of the message: the signer's id and public key are
            // hashed in ahead of it, so the digest needs the public half of the same key. The
            // result is r and s side by side, 64 bytes, with no DER around them.
            EXPECT_TRUE(vt::Sm2SignDigest(sm2, vt::Sm2MessageDigest(vt::Sm2Public(sm2), msg), rs));
            return rs;
        }
        *hash = kHashSha256;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        size_t len = 0;
        // EXPECT is used here, not ASSERT, since the fatal macros return without a value and only
        // compile in void functions. A failed step is therefore recorded and the method still
        // returns something.
        EXPECT_EQ(1, EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, rsa, nullptr));
        // Called without a buffer, EVP_DigestSign only gives the largest size a signature can
        // have. The second call writes the signature and sets the real length, to which the vector
        // is cut afterwards.
        EXPECT_EQ(1, EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()));
        Bytes sig(len);
        EXPECT_EQ(1, EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()));
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        return sig;
    }
};

// An RSA requester of the key size in bits, or an SM2 one for 0.
void MakeRequester(bool rsa, Requester *r, unsigned bits = 1024)
{
    // A failed ASSERT leaves only this helper; the calling test carries on with a requester that
    // has no key. The bits matter to RSA alone, and the pool key is owned by the requester from
    // here on.
    if (rsa)
        ASSERT_NE(nullptr, r->rsa = vt::PoolRsaKey(bits));
    else
        ASSERT_TRUE(vt::Sm2Generate(r->sm2));
}

// A PKCS#10 request of the certificate type for the DN, built by the control
// API and signed by the requester.
Bytes Request(uint32_t certType, const char *dn, const Requester &r)
{
    // One key serves as both the signing key and the key that wraps the envelope. Double types
    // need the second one and single types ignore it, so the same call suits every type, and the
    // envelope can later be opened with the requester's own private key.
    Bytes key = r.PublicDer();
    uint8_t info[2048];
    // infoLen goes in as the room in the buffer and comes back as the length written. The
    // signature must cover exactly those bytes, because KvCtrlConstructP10 puts the same info and
    // the signature together into the request.
    uint32_t infoLen = sizeof(info);
    EXPECT_EQ(KV_OK, KvCtrlConstructCertRequestInfo(certType, dn, key.data(), uint32_t(key.size()),
                                                    key.data(), uint32_t(key.size()), info, &infoLen));
    uint32_t hash = 0;
    Bytes sig = r.Sign(Bytes(info, info + infoLen), &hash);
    uint8_t p10[4096];
    uint32_t p10Len = sizeof(p10);
    EXPECT_EQ(KV_OK, KvCtrlConstructP10(info, infoLen, sig.data(), uint32_t(sig.size()), hash, p10, &p10Len));
    return Bytes(p10, p10 + p10Len);
}

// What one call of KvCtrlIssueCert gave back. The vectors stay empty when the call fails, and the
// last three also when a single request gets no envelope, so a test can tell these cases by
// emptiness.
struct Issued {
    KvResult rv = 0;
    Bytes signCert, session, priv, encCert;
};

Issued Issue(const Bytes &p10)
{
    Issued out;
    uint8_t sign[4096], session[512], priv[4096], enc[4096];
    // Each length is the room on the way in and the size on the way out. The arrays are not
    // initialised, so they are copied only after KV_OK, when the lengths describe what was
    // written.
    uint32_t signLen = sizeof(sign), sessionLen = sizeof(session), privLen = sizeof(priv),
             encLen = sizeof(enc);
    out.rv = KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), sign, &signLen, session, &sessionLen, priv,
                             &privLen, enc, &encLen);
    if (out.rv == KV_OK) {
        out.signCert.assign(sign, sign + signLen);
        out.session.assign(session, session + sessionLen);
        out.priv.assign(priv, priv + privLen);
        out.encCert.assign(enc, enc + encLen);
    }
    return out;
}

// Owns a certificate parsed from DER. The pointer is null when the bytes do not parse, so tests
// assert on it before use, and X509_free accepts null. The object must not be copied, or both
// copies would free the same certificate.
struct X509Ptr {
    X509 *p;
    explicit X509Ptr(const Bytes &der)
    {
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
        const unsigned char *at = der.data();
        p = d2i_X509(nullptr, &at, long(der.size()));
    }
    ~X509Ptr() { X509_free(p); }
};

std::string Name(const X509_NAME *name)
{
    char text[512];
    // The oneline form lists the parts in the order in which the certificate stores them, each
    // after a slash: "O=Org,CN=Alice" must come out as "/O=Org/CN=Alice". A comparison with it
    // therefore checks the order of the name as well as its values.
    X509_NAME_oneline(name, text, sizeof(text));
    return text;
}

// Runs an openssl command on the DER bytes in a temporary file; the first
// line it prints (standard error included) and its exit status.
std::string Openssl(const std::string &args, const Bytes &der, int *status = nullptr)
{
    // mkstemp writes the unique name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/ctrl_ca_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ssize_t(der.size()), write(fd, der.data(), der.size()));
    close(fd);
    std::string cmd = "openssl " + args + " -in " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512] = {};
    int rc = -1;
    if (p != nullptr) {
        if (fgets(line, sizeof(line), p) == nullptr)
            line[0] = '\0';
        // The rest of the output is read and dropped, so that the command can finish writing
        // instead of being cut off by a closed pipe, and pclose then reports the command's own
        // exit status. That status stays -1 if the command could not be started.
        while (fgetc(p) != EOF) {
        }
        rc = pclose(p);
    }
    unlink(path);
    if (status != nullptr)
        *status = rc;
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The issuer line as the openssl command prints it.
std::string IssuerByOpenssl(const Bytes &der) { return Openssl("x509 -inform DER -noout -issuer", der); }

// The authority key identifier of a certificate as hex.
std::string AuthorityKeyId(const X509 *cert)
{
    // A certificate without the extension gives an empty text. Two such certificates would compare
    // as equal, so a test that relies on equal identifiers also has to check that they are not
    // empty.
    const ASN1_OCTET_STRING *id = X509_get0_authority_key_id(const_cast<X509 *>(cert));
    return id ? vt::ToHex(Bytes(id->data, id->data + id->length)) : "";
}

// Opens the envelope with the requester's private key: the encryption key
// pair's private key, checked against the encryption certificate's key.
void ExpectEnvelopeOpensToCertKey(const Requester &r, const Issued &issued)
{
    X509Ptr enc(issued.encCert);
    ASSERT_NE(nullptr, enc.p);
    // The get0 call lends the key: it belongs to the certificate, must not be freed here and is
    // valid only while enc lives.
    EVP_PKEY *certKey = X509_get0_pubkey(enc.p);
    Bytes session;
    if (r.rsa == nullptr) {
        ASSERT_TRUE(vt::Sm2Decrypt(r.sm2, issued.session, session));
        ASSERT_EQ(16u, session.size());
        // The SM2 layout is 32 bytes of encrypted private value and then 64 clear bytes of X and
        // Y. 32 bytes are two whole SM4 blocks, so there is no padding to strip.
        ASSERT_EQ(96u, issued.priv.size());
        Bytes d;
        ASSERT_TRUE(vt::Sm4Ecb(session, Bytes(issued.priv.begin(), issued.priv.begin() + 32), false, d));
        Bytes pair;
        // The public point is computed again from the decrypted private value. Comparing it with
        // the clear X and Y, and those with the certificate, ties all three together; a wrong
        // session key would give another private value and so another point.
        ASSERT_TRUE(vt::Sm2FromPrivate(d, pair));
        Bytes xy(issued.priv.begin() + 32, issued.priv.end());
        EXPECT_EQ(xy, vt::Sm2Public(pair)) << "the clear X and Y belong to the private value";
        size_t len = 0;
        ASSERT_EQ(1, EVP_PKEY_get_octet_string_param(certKey, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len));
        Bytes point(len);
        ASSERT_EQ(1,
                  EVP_PKEY_get_octet_string_param(certKey, OSSL_PKEY_PARAM_PUB_KEY, point.data(), len, &len));
        // The first byte of the point is its format mark, so the comparison starts behind it, with
        // X and Y.
        EXPECT_EQ(xy, Bytes(point.begin() + 1, point.end())) << "the key of the encryption certificate";
        return;
    }
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, r.rsa, nullptr);
    // EVP_PKEY_decrypt takes the room from len and leaves the length of the plaintext there. 256
    // bytes are enough for RSA keys up to 2048 bits; the session key that comes out must be 16
    // bytes, one SM4 key.
    size_t len = 256;
    session.resize(len);
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ASSERT_EQ(1, EVP_PKEY_decrypt(ctx, session.data(), &len, issued.session.data(), issued.session.size()));
    EVP_PKEY_CTX_free(ctx);
    session.resize(len);
    ASSERT_EQ(16u, session.size());
    Bytes der;
    ASSERT_TRUE(vt::Sm4Ecb(session, issued.priv, false, der));
    ASSERT_FALSE(der.empty());
    // The last byte tells how many padding bytes were added, from 1 to 16. For example, 610 bytes
    // of key are filled up with 14 bytes to 624, a multiple of 16. The range is checked before the
    // cut, as a wrong value could otherwise wrap the new size around.
    size_t pad = der.back();
    ASSERT_TRUE(pad >= 1 && pad <= 16);
    der.resize(der.size() - pad);
    const unsigned char *at = der.data();
    EVP_PKEY *key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &at, long(der.size()));
    ASSERT_NE(nullptr, key) << "an RSAPrivateKey under the padding";
    // EVP_PKEY_eq answers 1 only for equal keys; 0 and negative values mean different keys, key
    // types or an unsupported comparison, so the test asks for exactly 1.
    EXPECT_EQ(1, EVP_PKEY_eq(key, certKey)) << "the key of the encryption certificate";
    EVP_PKEY_free(key);
}

TEST(CtrlAuthorityTest, SingleRequestGivesOneCertificateForEveryUsage)
{
    for (bool rsa : {true, false}) {
        SCOPED_TRACE(rsa ? "RSA" : "SM2");
        Requester r;
        MakeRequester(rsa, &r);
        Bytes p10 = Request(rsa ? 0 : 2, "CN=Alice,O=Org", r);
        Issued issued = Issue(p10);
        ASSERT_EQ(KV_OK, issued.rv);
        EXPECT_TRUE(issued.session.empty() && issued.priv.empty() && issued.encCert.empty());
        X509Ptr cert(issued.signCert);
        ASSERT_NE(nullptr, cert.p);
        // 0xF0 is the sum of digital signature 0x80, non-repudiation 0x40, key encipherment 0x20
        // and data encipherment 0x10. A double request splits the same bits over its two
        // certificates, 0xC0 for signing and 0x30 for encryption.
        EXPECT_EQ(0xF0u, X509_get_key_usage(cert.p));
        EXPECT_EQ("/CN=Alice/O=Org", Name(X509_get_subject_name(cert.p)));
        EXPECT_EQ("issuer=OU = Korvane Technologies, CN = Test Root Authority",
                  IssuerByOpenssl(issued.signCert))
            << "the company name of the edition";
    }
}

TEST(CtrlAuthorityTest, DoubleRequestEnvelopesAKeyPairOfItsOwn)
{
    for (bool rsa : {true, false}) {
        SCOPED_TRACE(rsa ? "RSA" : "SM2");
        Requester r;
        MakeRequester(rsa, &r);
        // 3 and 5 are double types for RSA and SM2, where the single test uses 0 and 2. The name
        // has its parts in the other order this time, to show that the request's order is kept.
        Bytes p10 = Request(rsa ? 3 : 5, "O=Org,CN=Alice", r);
        Issued first = Issue(p10);
        ASSERT_EQ(KV_OK, first.rv);
        X509Ptr sign(first.signCert), enc(first.encCert);
        ASSERT_NE(nullptr, sign.p);
        ASSERT_NE(nullptr, enc.p);
        EXPECT_EQ(0xC0u, X509_get_key_usage(sign.p));
        EXPECT_EQ(0x30u, X509_get_key_usage(enc.p));
        EXPECT_EQ("/O=Org/CN=Alice", Name(X509_get_subject_name(sign.p)));
        EXPECT_EQ("/O=Org/CN=Alice enc", Name(X509_get_subject_name(enc.p)));
        ExpectEnvelopeOpensToCertKey(r, first);
        // The user's encryption key is not the key that signed the certificates.
        EXPECT_NE(1, X509_verify(sign.p, X509_get0_pubkey(enc.p)));
        EXPECT_NE(1, X509_verify(enc.p, X509_get0_pubkey(enc.p)));
        EXPECT_EQ(AuthorityKeyId(sign.p), AuthorityKeyId(enc.p));

        // Each call makes up an authority of its own.
        Issued second = Issue(p10);
        ASSERT_EQ(KV_OK, second.rv);
        X509Ptr again(second.signCert);
        // The identifiers must exist for the comparisons around this line to mean anything: two
        // certificates without one would have passed as issued by the same authority above.
        ASSERT_FALSE(AuthorityKeyId(sign.p).empty());
        EXPECT_NE(AuthorityKeyId(sign.p), AuthorityKeyId(again.p));
    }
}

TEST(CtrlAuthorityTest, OpensslSignaturesVerify)
{
    const Bytes msg = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'e', 'x', 't'};
    for (bool rsa : {true, false}) {
        SCOPED_TRACE(rsa ? "RSA" : "SM2");
        Requester r;
        MakeRequester(rsa, &r);
        Issued issued = Issue(Request(rsa ? 0 : 2, "CN=Signer", r));
        ASSERT_EQ(KV_OK, issued.rv);
        const Bytes &cert = issued.signCert;
        std::vector<std::pair<uint32_t, Bytes>> sigs;
        if (rsa) {
            for (const char *md : {"SHA1", "SHA256"}) {
                EVP_MD_CTX *ctx = EVP_MD_CTX_new();
                // No size query here: 512 bytes are more than the 128 that a 1024-bit key signs
                // with, and the call cuts len down to the real size.
                size_t len = 512;
                Bytes sig(len);
                ASSERT_EQ(1, EVP_DigestSignInit_ex(ctx, nullptr, md, nullptr, nullptr, r.rsa, nullptr));
                ASSERT_EQ(1, EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()));
                EVP_MD_CTX_free(ctx);
                sig.resize(len);
                sigs.push_back({strcmp(md, "SHA1") == 0 ? kHashSha1 : kHashSha256, sig});
            }
        } else {
            Bytes rs;
            ASSERT_TRUE(vt::Sm2SignDigest(r.sm2, vt::Sm2MessageDigest(vt::Sm2Public(r.sm2), msg), rs));
            sigs.push_back({kHashSm3, rs});
        }
        for (auto &[hash, sig] : sigs) {
            EXPECT_EQ(KV_OK, KvCtrlVerifySignature(cert.data(), uint32_t(cert.size()), hash, msg.data(),
                                                   uint32_t(msg.size()), sig.data(), uint32_t(sig.size())));
            Bytes flipped = sig;
            // One changed bit in the middle leaves the length as it was, so the refusal has to
            // come from the verification itself and carry KV_ERR_VERIFY.
            flipped[flipped.size() / 2] ^= 0x01;
            EXPECT_EQ(KV_ERR_VERIFY,
                      KvCtrlVerifySignature(cert.data(), uint32_t(cert.size()), hash, msg.data(),
                                            uint32_t(msg.size()), flipped.data(), uint32_t(flipped.size())));
            // A truncated certificate is a parse failure, not an invalid signature.
            KvResult rv = KvCtrlVerifySignature(cert.data(), uint32_t(cert.size() / 2), hash, msg.data(),
                                                uint32_t(msg.size()), sig.data(), uint32_t(sig.size()));
            EXPECT_NE(KV_OK, rv);
            EXPECT_NE(KV_ERR_VERIFY, rv);
        }
        // An unknown hash id is an invalid signature.
        const Bytes &sig = sigs[0].second;
        EXPECT_EQ(KV_ERR_VERIFY,
                  KvCtrlVerifySignature(cert.data(), uint32_t(cert.size()), 0x80000077u, msg.data(),
                                        uint32_t(msg.size()), sig.data(), uint32_t(sig.size())));
        EXPECT_EQ(KV_ERR_PARAM, KvCtrlVerifySignature(nullptr, 0, kHashSm3, msg.data(), 1, sig.data(), 1));
        EXPECT_EQ(KV_ERR_PARAM, KvCtrlVerifySignature(cert.data(), 1, kHashSm3, nullptr, 1, sig.data(), 1));
        EXPECT_EQ(KV_ERR_PARAM, KvCtrlVerifySignature(cert.data(), 1, kHashSm3, msg.data(), 1, nullptr, 1));
    }
}

TEST(CtrlAuthorityTest, BadInputAndShortBuffers)
{
    Requester r;
    MakeRequester(false, &r);
    Bytes key = r.PublicDer();
    uint8_t out[2048];
    uint32_t len = sizeof(out);
    // A double type needs a wrapping key; a single type ignores one.
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructCertRequestInfo(4, "CN=A", key.data(), uint32_t(key.size()),
                                                           nullptr, 0, out, &len));
    uint8_t junk[3] = {0x30, 0x01, 0x00};
    // The length is both room and result. Without setting it back, the next call would get the
    // size left by the previous one as its room and could fail for that reason instead of the one
    // under test.
    len = sizeof(out);
    EXPECT_EQ(KV_OK, KvCtrlConstructCertRequestInfo(2, "CN=A", key.data(), uint32_t(key.size()), junk,
                                                    sizeof(junk), out, &len));
    len = sizeof(out);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructCertRequestInfo(2, nullptr, key.data(), uint32_t(key.size()),
                                                           nullptr, 0, out, &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructCertRequestInfo(2, "CN=A", nullptr, 0, nullptr, 0, out, &len));
    len = sizeof(out);
    EXPECT_NE(KV_OK, KvCtrlConstructCertRequestInfo(2, "CN=A", key.data(), 40, nullptr, 0, out, &len))
        << "a truncated point";
    uint8_t sig[64] = {};
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructP10(nullptr, 0, sig, 64, kHashSm3, out, &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructP10(out, 10, nullptr, 64, kHashSm3, out, &len));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlConstructP10(out, 10, sig, 64, kHashSm3, out, nullptr));

    // The signature is as long as its key's: every other length is refused
    // before a byte of it is read. Each signature sits in a heap block of
    // exactly its length, so a read past it shows.
    const struct {
        bool rsa;
        unsigned bits;
        uint32_t sigLen;
    } keys[] = {{true, 1024, 128}, {true, 2048, 256}, {true, 4096, 512}, {false, 0, 64}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.rsa ? "RSA-" + std::to_string(k.bits) : std::string("SM2"));
        Requester signer;
        MakeRequester(k.rsa, &signer, k.bits);
        Bytes pub = signer.PublicDer();
        uint8_t info[2048];
        uint32_t infoLen = sizeof(info);
        ASSERT_EQ(KV_OK, KvCtrlConstructCertRequestInfo(k.rsa ? 1 : 2, "CN=Mallory,O=Org", pub.data(),
                                                        uint32_t(pub.size()), nullptr, 0, info, &infoLen));
        uint32_t hash = 0;
        Bytes whole = signer.Sign(Bytes(info, info + infoLen), &hash);
        ASSERT_EQ(k.sigLen, whole.size());
        // For RSA-1024 this tries 128, 127, 129, 0 and 3 bytes. The copy below stops at the
        // shorter of the two lengths, so the block of 129 ends in a zero byte and the shorter ones
        // hold the start of the good signature. The block for length 0 is still a non-null
        // pointer, so that case tests the length alone.
        for (uint32_t sigLen : {k.sigLen, k.sigLen - 1, k.sigLen + 1, 0u, 3u}) {
            std::unique_ptr<uint8_t[]> block(new uint8_t[sigLen]);
            memset(block.get(), 0, sigLen);
            memcpy(block.get(), whole.data(), std::min<size_t>(sigLen, whole.size()));
            uint8_t p10[4096];
            uint32_t p10Len = sizeof(p10);
            const KvResult rv = KvCtrlConstructP10(info, infoLen, block.get(), sigLen, hash, p10, &p10Len);
            if (sigLen != k.sigLen) {
                EXPECT_EQ(KV_ERR_PARAM, rv) << "a signature of " << sigLen << " bytes";
                continue;
            }
            ASSERT_EQ(KV_OK, rv);
            int status = -1;
            // The distid option gives openssl the signer id that SM2 hashes ahead of the message;
            // both sides must use the same one for the signature to verify. RSA has no such id.
            const std::string said = Openssl(std::string("req -inform DER -verify -noout") +
                                                 (k.rsa ? "" : " -vfyopt distid:1234567812345678"),
                                             Bytes(p10, p10 + p10Len), &status);
            EXPECT_EQ(0, status) << "openssl verifies the request: " << said;
        }
    }

    Bytes p10 = Request(5, "CN=Alice,O=Org", r);
    uint8_t sign[4096], session[512], priv[512], enc[4096];
    uint32_t signLen = sizeof(sign), sessionLen = sizeof(session), privLen = sizeof(priv),
             encLen = sizeof(enc);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlIssueCert(nullptr, 0, sign, &signLen, session, &sessionLen, priv, &privLen,
                                            enc, &encLen));
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), sign, nullptr, session,
                                            &sessionLen, priv, &privLen, enc, &encLen));
    KvResult truncated = KvCtrlIssueCert(p10.data(), uint32_t(p10.size() - 1), sign, &signLen, session,
                                         &sessionLen, priv, &privLen, enc, &encLen);
    EXPECT_NE(KV_OK, truncated);
    Bytes tampered = p10;
    // The signature is the last field of a request, so the fifth byte from the end lies inside it.
    // The lengths around it stay intact and only the signature's value changes.
    tampered[tampered.size() - 5] ^= 0x01;
    EXPECT_NE(KV_OK, KvCtrlIssueCert(tampered.data(), uint32_t(tampered.size()), sign, &signLen, session,
                                     &sessionLen, priv, &privLen, enc, &encLen))
        << "a request whose signature does not verify";

    // The signature certificate's size query, then a buffer too short for it
    // (an SM2 signature varies in length by a byte or two).
    signLen = 0;
    sessionLen = sizeof(session), privLen = sizeof(priv), encLen = sizeof(enc);
    EXPECT_EQ(KV_OK, KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), nullptr, &signLen, session,
                                     &sessionLen, priv, &privLen, enc, &encLen));
    ASSERT_GT(signLen, 300u);
    signLen = 200;
    // The fill pattern makes a write visible: after a refusal for lack of room the first byte must
    // still be 0xA5, while the length has been raised to the size needed.
    memset(sign, 0xA5, sizeof(sign));
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), sign, &signLen,
                                                       session, &sessionLen, priv, &privLen, enc, &encLen));
    EXPECT_GT(signLen, 300u) << "the needed size";
    EXPECT_EQ(0xA5, sign[0]);
    // An encrypted private key of 96 bytes does not fit 95.
    signLen = sizeof(sign), sessionLen = sizeof(session), privLen = 95, encLen = sizeof(enc);
    memset(priv, 0xA5, sizeof(priv));
    EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), sign, &signLen,
                                                       session, &sessionLen, priv, &privLen, enc, &encLen));
    EXPECT_EQ(96u, privLen);
    EXPECT_EQ(0xA5, priv[0]);
    // A double request without the places for the envelope.
    signLen = sizeof(sign);
    EXPECT_EQ(KV_ERR_PARAM, KvCtrlIssueCert(p10.data(), uint32_t(p10.size()), sign, &signLen, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr));
}

} // namespace
