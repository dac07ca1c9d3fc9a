// Cryptography of the card emulations (block ciphers, digests, RSA and SM2
// key pairs), on OpenSSL 3 EVP only. Keys are kept in the card's own byte
// forms: RSA as a DER private key, SM2 as d || X || Y.
#pragma once

#include "model/bytes.h"

#include <string>

namespace vt {

// Digest by OpenSSL name ("SHA1", "SM3", "SHA256", ...); empty on failure.
Bytes Digest(const char *name, const Bytes &data);
Bytes Hmac(const char *digest, const Bytes &key, const Bytes &data);

// Block cipher by OpenSSL name ("SM4-ECB", "AES-128-CBC", "DES-EDE3-CBC", ...),
// no padding: the input must be whole blocks. False on failure.
bool BlockCipher(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                 Bytes &out);
// CBC-MAC: the last block of the CBC encryption of whole blocks.
bool CbcMac(const std::string &cbcName, const Bytes &key, const Bytes &iv, const Bytes &in, Bytes &out);

// Constant-time comparison of equal-length byte strings.
bool SameBytes(const Bytes &a, const Bytes &b);

// Random bytes from OpenSSL; empty on failure.
Bytes CardRandom(size_t n);

// RSA key pairs (DER private key).
bool RsaGenerate(unsigned bits, Bytes &der);
// The test pool's key pair of that size instead of a new one.
bool RsaPoolKey(unsigned bits, Bytes &der);
// A private key from its parts (p, q, dP, dQ, qInv); false unless they form a working key pair.
bool RsaFromParts(const Bytes &n, const Bytes &e, const Bytes &d, const std::vector<Bytes> &crt, Bytes &der);
bool RsaPublicParts(const Bytes &der, Bytes &n, Bytes &e);
// A private key from the DER RSAPrivateKey at the start of in (bytes after the
// element are ignored); false unless it is a working key pair.
bool RsaFromDer(const Bytes &in, Bytes &der);
// block^d mod n; block as long as n and below it.
bool RsaRawPrivate(const Bytes &der, const Bytes &block, Bytes &out);
// PKCS#1 v1.5 type 2 encryption under a public key given by its parts.
bool RsaPkcs1Encrypt(const Bytes &n, const Bytes &e, const Bytes &data, Bytes &out);
bool RsaPkcs1Decrypt(const Bytes &der, const Bytes &data, Bytes &out);

// SM2 key pairs on the recommended curve: d || X || Y (96 bytes).
bool Sm2Generate(Bytes &key);
// The key pair d || X || Y of a private value d (1 <= d < n - 1).
bool Sm2FromPrivate(const Bytes &d, Bytes &key);
// Public key X || Y of a d || X || Y key.
Bytes Sm2Public(const Bytes &key);
// r || s over the 32-byte value e as given (no identity digest).
bool Sm2SignDigest(const Bytes &key, const Bytes &digest, Bytes &rs);
bool Sm2VerifyDigest(const Bytes &publicXY, const Bytes &digest, const Bytes &rs);
// Ciphertexts as C1 (X || Y) || C3 || C2.
bool Sm2Encrypt(const Bytes &publicXY, const Bytes &plain, Bytes &cipher);
bool Sm2Decrypt(const Bytes &key, const Bytes &cipher, Bytes &plain);
// An SM2 key pair d || X || Y from a PEM private-key file; empty when unreadable.
Bytes Sm2KeyFromPem(const std::string &path);
// The digest signed for a message under the default identity: SM3(Z || message).
Bytes Sm2MessageDigest(const Bytes &publicXY, const Bytes &message);
// Z of a party is Sm2Z(id, X || Y) of model/token_crypto.h.
// The shared key of the SM2 key exchange: own static and temporary keys
// (d || X || Y), the peer's static and temporary public keys, the Z values of
// sponsor and responder; klen bytes from the SM3 KDF.
bool Sm2Agree(const Bytes &own, const Bytes &ownTemp, const Bytes &peer, const Bytes &peerTemp,
              const Bytes &zSponsor, const Bytes &zResponder, size_t klen, Bytes &key);

} // namespace vt
