// The token side's own cryptography, on OpenSSL EVP only.
#pragma once

#include "model/bytes.h"

namespace vt {

// block^e mod n without padding; block must be as long as n. False on failure.
bool RsaRawPublic(const Bytes &modulus, uint32_t exponent, const Bytes &block, Bytes &out);
// Two-key triple DES in ECB, no padding; input a multiple of 8 bytes.
bool Des3Ecb(const Bytes &key16, const Bytes &in, bool encrypt, Bytes &out);

} // namespace vt
