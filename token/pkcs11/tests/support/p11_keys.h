// Session-object keys for the operation tests.
#pragma once

#include "p11_fixture.h"

#include <vector>

namespace p11test {

// Each flag has three states: negative leaves the attribute out, 0 writes false and a positive
// value writes true. A test can thus tell a missing attribute from a false one.
struct KeyFlags {
    int encrypt = -1; // -1: attribute left out
    int decrypt = -1;
    int sign = 1;
    int signRecover = -1;
    int verify = 1;
};

// The template sets no CKA_TOKEN, so the result is a session object. A failed creation is reported
// as a test failure and the handle returned is then not usable.
inline CK_OBJECT_HANDLE SecretKey(CK_SESSION_HANDLE h, CK_KEY_TYPE type, const std::vector<uint8_t> &value,
                                  KeyFlags flags = KeyFlags())
{
    static CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    static CK_BBOOL yes = 1, no = 0;
    std::vector<CK_ATTRIBUTE> t = {{CKA_CLASS, &secret, sizeof(secret)},
                                   {CKA_KEY_TYPE, &type, sizeof(type)},
                                   {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()}};
    auto add = [&](CK_ATTRIBUTE_TYPE a, int v) {
        if (v >= 0)
            t.push_back({a, v ? &yes : &no, 1});
    };
    add(CKA_ENCRYPT, flags.encrypt);
    add(CKA_DECRYPT, flags.decrypt);
    add(CKA_SIGN, flags.sign);
    add(CKA_SIGN_RECOVER, flags.signRecover);
    add(CKA_VERIFY, flags.verify);
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(CKR_OK, C_CreateObject(h, t.data(), t.size(), &key));
    return key;
}

// The pattern is repeatable and wraps at 256: Bytes(3, 250) gives 250, 1, 8.
inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(seed + i * 7);
    return out;
}

// Reads digits in pairs and skips spaces between them, so "30 21" gives two bytes. A lone last
// digit is dropped.
inline std::vector<uint8_t> FromHex(const char *hex)
{
    std::vector<uint8_t> out;
    for (const char *p = hex; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        unsigned v = 0;
        sscanf(p, "%2x", &v);
        out.push_back(uint8_t(v));
        p += 2;
    }
    return out;
}

} // namespace p11test
