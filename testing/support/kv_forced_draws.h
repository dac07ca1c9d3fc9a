// Random draws a test forces, so that code that draws identifiers at random
// draws one it gave before. While a value is forced, every draw of four bytes
// from the OpenSSL pool of this process gives the value's two bytes, low
// first, then two fixed bytes; other draws come from the pool as before. The
// token library a test program loads shares the pool with it.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stddef.h>
#include <stdint.h>

namespace kvtest {

namespace forced_draws {

// Bit 16: a value is forced; bits 0-15: the value.
inline uint32_t &Value()
{
    static uint32_t value = 0;
    return value;
}

inline int Bytes(unsigned char *out, int n)
{
    const uint32_t forced = Value();
    if ((forced >> 16) && n == 4) {
        out[0] = uint8_t(forced), out[1] = uint8_t(forced >> 8), out[2] = out[3] = 0x5A;
        return 1;
    }
    return EVP_RAND_generate(RAND_get0_public(nullptr), out, size_t(n), 0, 0, nullptr, 0);
}
inline int Seed(const void *, int) { return 1; }
inline int Add(const void *, int, double) { return 1; }
inline int Status() { return 1; }

} // namespace forced_draws

// Draws of four bytes give the value until ForgetForcedDraws.
inline void ForceDraws(uint16_t value)
{
    static const RAND_METHOD method = {forced_draws::Seed, forced_draws::Bytes, nullptr,
                                       forced_draws::Add,  forced_draws::Bytes, forced_draws::Status};
    forced_draws::Value() = 0x10000u | value;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RAND_set_rand_method(&method);
#pragma GCC diagnostic pop
}

inline void ForgetForcedDraws()
{
    forced_draws::Value() = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    RAND_set_rand_method(nullptr);
#pragma GCC diagnostic pop
}

} // namespace kvtest
