// Byte helpers of the card tests: hex literals and concatenation.
#pragma once

#include "model/bytes.h"

#include <gtest/gtest.h>
#include <string>

namespace vt {

// The bytes of a hex literal; a malformed literal fails the test.
inline Bytes H(const std::string &hex)
{
    Bytes b;
    EXPECT_TRUE(FromHex(hex, b)) << hex;
    return b;
}

inline Bytes Cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace vt
