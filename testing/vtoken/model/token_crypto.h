// The token side's own cryptography, on OpenSSL EVP only.
#pragma once

#include "model/bytes.h"

namespace vt {

// block^e mod n without padding; block must be as long as n. False on failure.
bool RsaRawPublic(const Bytes &modulus, uint32_t exponent, const Bytes &block, Bytes &out);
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
