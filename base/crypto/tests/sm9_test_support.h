// Helpers for the SM9 tests: hex strings and fixed "random" scalars fed
// through the random-scalar test seam.
#ifndef KV_CRYPTO_TESTS_SM9_TEST_SUPPORT_H
#define KV_CRYPTO_TESTS_SM9_TEST_SUPPORT_H

#include "crypto/random_scalar.h"
#include "crypto_test_util.h"

#include <cctype>
#include <deque>
#include <string>

namespace kvtest {

inline std::string Upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string Hex(const uint8_t *p, size_t n) { return Upper(ToHex(p, n)); }

// Right-aligned in 32 bytes.
inline Bytes Scalar(const std::string &hex)
{
    Bytes b = FromHex(hex);
    Bytes out(32 - b.size(), 0);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// While alive, the random scalars drawn by the library are the given values,
// in order.
class FixedScalars {
public:
    explicit FixedScalars(std::initializer_list<std::string> values)
    {
        for (const std::string &v : values)
            queue_.push_back(Scalar(v));
        kv::crypto::testing::SetScalarSource(&FixedScalars::Next, this);
    }
    ~FixedScalars() { kv::crypto::testing::ClearScalarSource(); }
    FixedScalars(const FixedScalars &) = delete;
    FixedScalars &operator=(const FixedScalars &) = delete;

    size_t remaining() const { return queue_.size(); }

private:
    static KvResult Next(void *context, uint8_t *out, size_t len)
    {
        auto *self = static_cast<FixedScalars *>(context);
        if (self->queue_.empty() || len != 32)
            return KV_ERR_RANDOM;
        std::copy(self->queue_.front().begin(), self->queue_.front().end(), out);
        self->queue_.pop_front();
        return KV_OK;
    }

    std::deque<Bytes> queue_;
};

} // namespace kvtest

#endif
