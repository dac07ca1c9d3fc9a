// The independent side of the SKF client tests: keys, ciphers, digests and
// signatures computed with OpenSSL, and the GM/T 0016 blobs filled from them.
#pragma once

#include "skf_gmt0016.h"

#include <stdint.h>

#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace skfclient {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string &hex);
std::string ToHex(const Bytes &bytes);

// An OpenSSL key that frees itself.
class OsslKey {
public:
    explicit OsslKey(EVP_PKEY *key = nullptr) : key_(key) {}
    OsslKey(OsslKey &&other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    OsslKey &operator=(OsslKey &&other) noexcept;
    OsslKey(const OsslKey &) = delete;
    OsslKey &operator=(const OsslKey &) = delete;
    ~OsslKey();
    EVP_PKEY *get() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    EVP_PKEY *key_;
};

// SM2 keys and their blobs (numbers right-aligned in 64-byte fields).
OsslKey NewSm2Key();
Bytes Sm2PrivateScalar(const OsslKey &key); // 32 bytes
Bytes Sm2PublicXY(const OsslKey &key);      // x || y, 64 bytes
gmt::ECCPUBLICKEYBLOB Sm2PublicBlob(const OsslKey &key);
gmt::ECCPRIVATEKEYBLOB Sm2PrivateBlob(const OsslKey &key);
// An SM2 public key from a blob (BitLen 256).
OsslKey Sm2KeyFromBlob(const gmt::ECCPUBLICKEYBLOB &blob);

// SM2 encryption as OpenSSL does it, as an ECCCIPHERBLOB of 164 + length
// bytes; and the decryption of such a blob (false when OpenSSL refuses it).
Bytes Sm2EncryptToBlob(const OsslKey &key, const Bytes &plain);
bool Sm2DecryptBlob(const OsslKey &key, const Bytes &blob, Bytes *plain);
// SM2 signatures of a 32-byte digest as ECCSIGNATUREBLOB and back.
gmt::ECCSIGNATUREBLOB Sm2SignDigest(const OsslKey &key, const Bytes &digest);
bool Sm2VerifyDigest(const OsslKey &key, const Bytes &digest, const gmt::ECCSIGNATUREBLOB &signature);
// Z of GB/T 32918: SM3(ENTL || ID || a || b || xG || yG || xA || yA).
Bytes Sm2Z(const Bytes &xy, const std::string &id);
// The key of length bytes that one party of an SM2 key agreement (GM/T
// 0003.3) computes from its static private key d, its temporary key pair
// (r, rXY) and the other party's static and temporary public keys (x || y,
// 64 bytes each): U = [d + x1~ r](P + [x2~] R), K = KDF(xU || yU || ZA ||
// ZB) with SM3, ZA the sponsor's Z and ZB the responder's in both roles.
// Written here with OpenSSL's EC arithmetic on the SM2 curve and SM3.
Bytes Sm2AgreedKey(const Bytes &d, const Bytes &r, const Bytes &rXY, const Bytes &peerXY,
                   const Bytes &peerRXY, const Bytes &zSponsor, const Bytes &zResponder, size_t length);

// RSA keys and their blobs.
OsslKey NewRsaKey(int bits);
gmt::RSAPUBLICKEYBLOB RsaPublicBlob(const OsslKey &key);
gmt::RSAPRIVATEKEYBLOB RsaPrivateBlob(const OsslKey &key);
// A complete private key from a private-key blob (BitLen/8 modulus bytes).
OsslKey RsaKeyFromBlob(const gmt::RSAPRIVATEKEYBLOB &blob);
// The raw RSA operations without padding.
Bytes RsaRawPublic(const OsslKey &key, const Bytes &in);
Bytes RsaRawPrivate(const OsslKey &key, const Bytes &in);
// PKCS#1 v1.5 decryption (empty when OpenSSL refuses it) and encryption.
Bytes RsaDecryptPkcs1(const OsslKey &key, const Bytes &in);
Bytes RsaEncryptPkcs1(const OsslKey &key, const Bytes &in);
// An RSA public key from a blob; a private key as PKCS#1 RSAPrivateKey DER.
OsslKey RsaKeyFromPublicBlob(const gmt::RSAPUBLICKEYBLOB &blob);
Bytes RsaPrivateDer(const OsslKey &key);
// PKCS#1 v1.5 signature check of a digest under hashName ("SHA256", ...).
bool RsaVerifyDigest(const OsslKey &key, const char *hashName, const Bytes &digest, const Bytes &signature);

// Symmetric ciphers by name ("SM4-ECB", "SM4-CBC", ...), padding on or off.
Bytes CipherEncrypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding);
Bytes CipherDecrypt(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in, bool padding);
// A digest by name ("SM3", "SHA1", "SHA256").
Bytes Digest(const char *name, const Bytes &data);

} // namespace skfclient
