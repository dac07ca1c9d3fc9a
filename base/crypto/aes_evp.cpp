// AES in ECB and CBC through OpenSSL's EVP interface (which uses AES-NI where
// the CPU has it). The cipher objects are fetched once per process.
#include <openssl/evp.h>

#include <string.h>

#include "kvbase.h"

namespace {

// Fetched ECB and CBC ciphers for AES-128, -192 and -256.
struct AesCiphers {
    EVP_CIPHER *cipher[3][2] = {};
    AesCiphers()
    {
        static const char *const kNames[3][2] = {
            {"AES-128-ECB", "AES-128-CBC"}, {"AES-192-ECB", "AES-192-CBC"}, {"AES-256-ECB", "AES-256-CBC"}};
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 2; ++m)
                cipher[k][m] = EVP_CIPHER_fetch(nullptr, kNames[k][m], nullptr);
    }
    ~AesCiphers()
    {
        for (auto &row : cipher)
            for (EVP_CIPHER *c : row)
                EVP_CIPHER_free(c);
    }
};

const EVP_CIPHER *Cipher(int keyIndex, int mode)
{
    static const AesCiphers ciphers;
    return ciphers.cipher[keyIndex][mode];
}

} // namespace

extern "C" {

int mrAesEncDec(const uint8_t *pu1Key, uint32_t u4Family, const uint8_t *pu1Iv, const uint8_t *pu1In,
                uint64_t u8Len, uint8_t *pu1Out, uint64_t *pu8OutLen, uint32_t u4Mode, uint32_t u4Decrypt)
{
    if (u4Family < 5 || u4Family > 7 || u4Mode > 1 || pu1Key == nullptr || pu1In == nullptr ||
        pu1Out == nullptr)
        return 0;
    const EVP_CIPHER *cipher = Cipher(static_cast<int>(u4Family - 5), static_cast<int>(u4Mode));
    if (cipher == nullptr)
        return 0;
    static const uint8_t kZeroIv[16] = {0};
    const uint8_t *iv = u4Mode == 1 ? (pu1Iv != nullptr ? pu1Iv : kZeroIv) : nullptr;
    uint64_t whole = u8Len / 16 * 16;
    if (whole > 0x7FFFFFF0u)
        return 0; // EVP takes int lengths
    // A trailing partial block stays as copied.
    if (pu1Out != pu1In)
        memmove(pu1Out + whole, pu1In + whole, u8Len - whole);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr)
        return 0;
    int ok = EVP_CipherInit_ex2(ctx, cipher, pu1Key, iv, u4Decrypt != 0 ? 0 : 1, nullptr);
    int outLen = 0;
    if (ok == 1)
        ok = EVP_CIPHER_CTX_set_padding(ctx, 0);
    if (ok == 1 && whole > 0)
        ok = EVP_CipherUpdate(ctx, pu1Out, &outLen, pu1In, static_cast<int>(whole));
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1)
        return 0;
    if (pu8OutLen != nullptr)
        *pu8OutLen = u8Len;
    return 1;
}

} // extern "C"
