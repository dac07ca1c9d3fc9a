// The type-1 card's device attestation: an SM2 and an RSA-2048 device key,
// made on first use and kept in the card file, with DER certificates issued
// by the test CA of testing/vtoken/keys; their certificates (FA 01), device
// signatures over a key file's public key (80 47) and the signed answer of
// 80 FB.
#include "model/type1_card.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vt {

namespace {

// Makes the card's two device key pairs when they are first needed and answers with their
// certificates or with signatures made by them. DeviceCertificate, DeviceSignKey and
// DeviceSignature each call EnsureDeviceKeys before they read the stored keys, so the two keys and
// two certificates are replaced together or left as they were. The SM2 key is kept as its 32-byte
// d and the RSA key as DER, so a signature rebuilds an EVP_PKEY from the bytes and frees it again.
// An empty byte string stands for failure throughout and ends in an error status.
uint16_t Word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The caller owns the object returned. Null means that the file could not be opened or parsed; the
// file is closed in both cases.
template <typename T> T *ReadPem(const char *file, T *(*read)(FILE *, T **, pem_password_cb *, void *))
{
    std::string path = std::string(VT_VENDOR_KEY_DIR) + "/" + file;
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    T *out = read(f, nullptr, nullptr, nullptr);
    fclose(f);
    return out;
}

// A DER certificate for key, issued by the test CA.
Bytes Certify(EVP_PKEY *key, const std::string &name, const Bytes &serial)
{
    // All objects are allocated first and tested in one chain, because the OpenSSL free functions
    // accept null and one clean-up path then serves every failure.
    EVP_PKEY *caKey = ReadPem<EVP_PKEY>("test_ca.pem", PEM_read_PrivateKey);
    X509 *ca = ReadPem<X509>("test_ca.crt", PEM_read_X509);
    X509 *cert = X509_new();
    X509_NAME *subject = X509_NAME_new();
    ASN1_INTEGER *number = ASN1_INTEGER_new();
    BIGNUM *serialBn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    Bytes out;
    // Version 2 encodes X.509 v3, as the field counts from zero. X509_sign has to stay last, since
    // it covers the fields set before it. The lifetime is 630,720,000 seconds, which still fits a
    // 32-bit long.
    bool ok = caKey && ca && cert && subject && number && serialBn && BN_to_ASN1_INTEGER(serialBn, number) &&
              X509_set_version(cert, 2) && X509_set_serialNumber(cert, number) &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1, 0) &&
              X509_set_subject_name(cert, subject) && X509_set_issuer_name(cert, X509_get_subject_name(ca)) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 20) &&
              X509_set_pubkey(cert, key) && X509_sign(cert, caKey, EVP_sha256()) > 0;
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself. A failed chain gives -1, so out stays
    // empty and tells the caller.
    int len = ok ? i2d_X509(cert, &der) : -1;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    BN_free(serialBn);
    ASN1_INTEGER_free(number);
    X509_NAME_free(subject);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return out;
}

EVP_PKEY *RsaFromDer(const Bytes &der)
{
    // d2i_PrivateKey moves the pointer it is given, so it gets a copy. The caller frees the key.
    const unsigned char *p = der.data();
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
}

// The length is two bytes, high byte first, so v may hold at most 65535 bytes; 300 bytes give 01
// 2C.
void PutTlv(Bytes &out, uint8_t tag, const Bytes &v)
{
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(v.size() >> 8));
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
}

} // namespace

bool Type1Card::EnsureDeviceKeys()
{
    // One missing item is enough to make all four again, since a certificate has to match its key.
    if (!deviceSm2_.empty() && !deviceRsa_.empty() && !certSm2_.empty() && !certRsa_.empty())
        return true;
    EVP_PKEY *sm2 = GenerateSm2();
    // With rsaPool_ set the RSA key comes from a fixed PEM file, so cards with that switch share
    // it.
    EVP_PKEY *rsa = rsaPool_ ? ReadPem<EVP_PKEY>("pool_rsa2048.pem", PEM_read_PrivateKey) : GenerateRsa(2048);
    std::string serial = ToHex(settings_.serial);
    Bytes sm2Serial = settings_.serial, rsaSerial = settings_.serial;
    // The last byte keeps the serial numbers of the two certificates apart, as both have the same
    // issuer.
    sm2Serial.push_back(1);
    rsaSerial.push_back(2);
    Bytes d = sm2 ? KeyNumber(sm2, OSSL_PKEY_PARAM_PRIV_KEY, 32) : Bytes();
    unsigned char *der = nullptr;
    int derLen = rsa ? i2d_PrivateKey(rsa, &der) : -1;
    Bytes certSm2 = sm2 ? Certify(sm2, "VT device " + serial + " SM2", sm2Serial) : Bytes();
    Bytes certRsa = rsa ? Certify(rsa, "VT device " + serial + " RSA", rsaSerial) : Bytes();
    // The members change only when both keys and both certificates exist, so a partial result is
    // never stored.
    bool ok = d.size() == 32 && derLen > 0 && !certSm2.empty() && !certRsa.empty();
    if (ok) {
        deviceSm2_ = d;
        deviceRsa_.assign(der, der + derLen);
        certSm2_ = certSm2;
        certRsa_ = certRsa;
        Touch();
    }
    if (der)
        OPENSSL_clear_free(der, static_cast<size_t>(derLen));
    EVP_PKEY_free(sm2);
    EVP_PKEY_free(rsa);
    return ok;
}

CardReply Type1Card::DeviceCertificate(const Bytes &v)
{
    // FA 01 01 selects the SM2 certificate and FA 01 00 the RSA one.
    if (v.size() != 3 || v[1] != 1 || v[2] > 1)
        return Sw(0x6A80);
    if (!EnsureDeviceKeys())
        return Sw(0x6F00);
    CardReply r;
    r.data = v[2] == 1 ? certSm2_ : certRsa_;
    return r;
}

CardReply Type1Card::DeviceSignKey(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 > 1)
        return Sw(0x6A86);
    // The data are the key file id and an algorithm byte that must agree with P2: 06 for SM2, 01
    // for RSA.
    if (a.data.size() != 3 || a.data[2] != (a.p2 == 1 ? 0x06 : 0x01))
        return Sw(0x6700);
    Bytes pub = PublicRecord(Word(a.data, 0));
    // ImportEnvelope starts an SM2 record with 00 and an RSA record with 02. Only the RSA record
    // ends in a 4-byte exponent, which is cut off below: 4 + 256 + 4 bytes leave 256 to hash, and
    // 4 + 64 leave 64.
    bool sm2Record = !pub.empty() && pub[0] == 0x00;
    if (pub.empty())
        return Sw(0x6A88);
    if (!EnsureDeviceKeys())
        return Sw(0x6F00);
    CardReply r;
    if (a.p2 == 1) {
        // SM2 over SM3 of the key bytes (X || Y, or the modulus of an RSA record).
        Bytes keyBytes(pub.begin() + 4, sm2Record ? pub.end() : pub.end() - 4), digest;
        EVP_PKEY *key = Sm2FromPrivate(deviceSm2_);
        r.data = key && Sm3(keyBytes, digest) ? Sm2SignDigest(key, digest) : Bytes();
        EVP_PKEY_free(key);
    } else {
        // RSA over SHA-256 of the modulus (of X || Y for an SM2 record).
        Bytes keyBytes(pub.begin() + 4, sm2Record ? pub.end() : pub.end() - 4);
        EVP_PKEY *key = RsaFromDer(deviceRsa_);
        static const uint8_t kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        Bytes digest(32);
        unsigned int n = 0;
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        bool ok =
            key && md && EVP_Digest(keyBytes.data(), keyBytes.size(), digest.data(), &n, md, nullptr) > 0;
        EVP_MD_free(md);
        if (ok) {
            // Builds the block 00 01 FF.. 00 kInfo digest. For a 256-byte key the zero separator
            // is at 204, kInfo at 205 to 223 and the digest at 224 to 255.
            size_t k = static_cast<size_t>(EVP_PKEY_get_size(key));
            Bytes block(k, 0xFF);
            block[0] = 0;
            block[1] = 1;
            block[k - sizeof kInfo - 33] = 0;
            std::copy(kInfo, kInfo + sizeof kInfo, block.end() - 32 - sizeof kInfo);
            std::copy(digest.begin(), digest.end(), block.end() - 32);
            if (!RsaRawPrivate(key, block, r.data))
                r.data.clear();
        }
        EVP_PKEY_free(key);
    }
    return r.data.empty() ? Sw(0x6F00) : r;
}

CardReply Type1Card::DeviceSignature(const Type1Apdu &a)
{
    if (a.p1 != 0 || a.p2 != 0)
        return Sw(0x6A86);
    // C0 08 {00, w(2), b0, s1, s2, fid(2)} C1 length(2) data1 C2 length(1) data2.
    const Bytes &v = a.data;
    if (v.size() < 10 + 3 + 2 || v[0] != 0xC0 || v[1] != 0x08 || v[10] != 0xC1)
        return Sw(0x6700);
    size_t len1 = Word(v, 11);
    // The first test keeps the two reads after it inside v, so the order matters. With len1 = 32,
    // C2 is at 45, its length at 46, and the whole must be 47 bytes plus that length.
    if (13 + len1 + 2 > v.size() || v[13 + len1] != 0xC2 || 13 + len1 + 2 + v[14 + len1] != v.size())
        return Sw(0x6700);
    uint8_t signCode = v[6];
    uint16_t fid = Word(v, 8);
    Bytes data1(v.begin() + 13, v.begin() + 13 + static_cast<long>(len1));
    uint16_t sw = 0;
    // The key file signs first, so a bad file id or signing code returns its own status before
    // device keys are made.
    Bytes c0 = SignWith(fid, signCode, data1, sw);
    if (c0.empty())
        return Sw(sw);
    if (!EnsureDeviceKeys())
        return Sw(0x6F00);
    // The device key signs SM3 over data1 followed by the first signature, which ties that
    // signature to this card.
    Bytes signedBytes = data1, digest;
    signedBytes.insert(signedBytes.end(), c0.begin(), c0.end());
    EVP_PKEY *device = Sm2FromPrivate(deviceSm2_);
    Bytes c1 = device && Sm3(signedBytes, digest) ? Sm2SignDigest(device, digest) : Bytes();
    EVP_PKEY_free(device);
    if (c1.empty())
        return Sw(0x6F00);
    CardReply r;
    PutTlv(r.data, 0xC0, c0);
    PutTlv(r.data, 0xC1, c1);
    PutTlv(r.data, 0xC2, certSm2_);
    return r;
}

} // namespace vt
