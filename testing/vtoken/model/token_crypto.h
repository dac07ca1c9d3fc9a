// The token side's own cryptography, on OpenSSL EVP only.
#pragma once

#include "model/bytes.h"

#include <openssl/evp.h>
#include <string>

namespace vt {

// block^e mod n without padding; block must be as long as n. False on failure.
bool RsaRawPublic(const Bytes &modulus, uint32_t exponent, const Bytes &block, Bytes &out);
// block^d mod n without padding; block as long as the modulus.
bool RsaRawPrivate(EVP_PKEY *key, const Bytes &block, Bytes &out);
// X || Y of an SM2 key (64 bytes), empty on failure.
Bytes Sm2Point(EVP_PKEY *key);
// r || s of an SM2 signature over the given 32-byte value (no identity value).
Bytes Sm2SignDigest(EVP_PKEY *key, const Bytes &digest);
// An RSA private key from its primes and public exponent (d and the CRT
// values computed); null when p and q do not make a key.
EVP_PKEY *RsaFromPrimes(const Bytes &p, const Bytes &q, uint32_t e);
// An SM2 private key from d (its public point computed); null for a bad d.
EVP_PKEY *Sm2FromPrivate(const Bytes &d);
// A new key: RSA with e = 65537 or SM2.
EVP_PKEY *GenerateRsa(unsigned bits);
EVP_PKEY *GenerateSm2();
// An RSA key pair of the test key pool (keys/pool_rsa<bits>.pem), which
// stands in for generation where a test does not need a fresh key; null when
// the pool has no key of that size.
EVP_PKEY *PoolRsaKey(unsigned bits);
// A private key from a PEM file of the test key folder; null when it cannot be read.
EVP_PKEY *KeyFolderKey(const std::string &file);
// 00 01 FF.. 00 data in k bytes, the block of an RSA signature; empty when data does not fit.
Bytes Type1Block(size_t k, const Bytes &data);
// Big-endian value of a key parameter, left-padded to width bytes (empty on failure).
Bytes KeyNumber(EVP_PKEY *key, const char *name, size_t width);

// SM2 arithmetic for decryption and key agreement (GM/T 0003, cofactor 1).
// d·P for P = X || Y (64 bytes); false when P is not on the curve.
bool Sm2Multiply(const Bytes &d, const Bytes &xy, Bytes &out);
// Z of an identity and a public point: SM3(ENTL || id || a || b || xG || yG || xP || yP).
Bytes Sm2Z(const Bytes &id, const Bytes &xy);
// SM3 key derivation in counter mode from 1.
Bytes Sm3Kdf(const Bytes &z, size_t length);
// A fresh random scalar r and its point r·G.
bool Sm2Ephemeral(Bytes &r, Bytes &rxy);
// The key-agreement point V = t·(P + x̄(R)·R) with t = (d + x̄(ownR)·r) mod n
// and x̄(Q) = 2^127 + (xQ mod 2^127); false for a point not on the curve.
bool Sm2AgreePoint(const Bytes &d, const Bytes &r, const Bytes &ownR, const Bytes &peerP, const Bytes &peerR,
                   Bytes &v);

// Two-key triple DES in ECB, no padding; input a multiple of 8 bytes.
bool Des3Ecb(const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out);
// SM4 in ECB, no padding; input a multiple of 16 bytes.
bool Sm4Ecb(const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out);
// SM3 digest (32 bytes); false when the provider has no SM3.
bool Sm3(const Bytes &in, Bytes &out);
// ISO 9797-1 MAC algorithm 3 with padding method 2 under a two-key 3DES key
// and an 8-byte initial value: single DES over the leading blocks (3DES with
// K1 = K2, as the default provider has no single DES), 3DES over the last.
// The first four bytes.
bool RetailMac4(const Bytes &key16, const Bytes &iv8, const Bytes &data, Bytes &out);

} // namespace vt
