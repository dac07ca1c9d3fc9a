// No RSA private key material outlives a private operation: every block
// OpenSSL allocates is tracked, and after the call no block made during it
// may still hold p, q, dp or dq (in OpenSSL's little-endian limb order).
#include "rsa_test_keys.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace {

using kv::test::Bytes;
using kv::test::RsaTestKey;

struct Block {
    size_t size;
    uint64_t seq;
};

// Made on first use and never freed: OpenSSL may allocate before and after
// any static object of this program lives.
std::mutex &Lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}
std::map<void *, Block> &Blocks()
{
    static auto *blocks = new std::map<void *, Block>;
    return *blocks;
}
uint64_t g_seq = 0;
bool g_installed = false;

void *TrackedMalloc(size_t n, const char *, int)
{
    void *p = std::malloc(n);
    if (p != nullptr) {
        std::lock_guard<std::mutex> lock(Lock());
        Blocks()[p] = {n, ++g_seq};
    }
    return p;
}

void *TrackedRealloc(void *old, size_t n, const char *, int)
{
    std::lock_guard<std::mutex> lock(Lock());
    if (old != nullptr)
        Blocks().erase(old);
    void *p = std::realloc(old, n);
    if (p != nullptr)
        Blocks()[p] = {n, ++g_seq};
    return p;
}

void TrackedFree(void *p, const char *, int)
{
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        Blocks().erase(p);
    }
    std::free(p);
}

// Before main, so that OpenSSL has allocated nothing yet.
__attribute__((constructor)) void InstallTracker()
{
    g_installed = CRYPTO_set_mem_functions(TrackedMalloc, TrackedRealloc, TrackedFree) == 1;
}

uint64_t Mark()
{
    std::lock_guard<std::mutex> lock(Lock());
    return g_seq;
}

// Whether a block made after mark and still allocated holds the number
// (big-endian bytes) as OpenSSL stores it: least significant byte first.
bool LiveBlockHolds(uint64_t mark, const Bytes &number)
{
    Bytes limbs(number.rbegin(), number.rend());
    limbs.resize(16); // the two lowest limbs are plenty to recognise it
    std::lock_guard<std::mutex> lock(Lock());
    for (const auto &[ptr, block] : Blocks()) {
        if (block.seq <= mark || block.size < limbs.size())
            continue;
        const auto *bytes = static_cast<const uint8_t *>(ptr);
        if (std::search(bytes, bytes + block.size, limbs.begin(), limbs.end()) != bytes + block.size)
            return true;
    }
    return false;
}

Bytes Below(const RsaTestKey &key)
{
    Bytes x = key.n;
    x[0] = static_cast<uint8_t>(x[0] - 1);
    return x;
}

TEST(RsaKeyState, NoKeyMaterialOutlivesThePrivateOperation)
{
    ASSERT_TRUE(g_installed) << "OpenSSL allocated before the tracker was installed";
    const RsaTestKey warm = kv::test::MakeOpensslKey(1024), key = kv::test::MakeOpensslKey(1024);
    const Bytes xw = Below(warm), x = Below(key);
    Bytes out(key.modLen);
    // OpenSSL makes some state of its own on first use (error queue, ...).
    ASSERT_EQ(KvRsaDec(warm.modLen, warm.p.data(), warm.q.data(), warm.dp.data(), warm.dq.data(),
                       warm.qinv.data(), xw.data(), out.data()),
              KV_OK);

    const struct {
        const char *what;
        KvResult (*run)(const RsaTestKey &, const Bytes &, Bytes &);
    } calls[] = {
        {"KvRsaDec",
         [](const RsaTestKey &k, const Bytes &in, Bytes &o) {
             return KvRsaDec(k.modLen, k.p.data(), k.q.data(), k.dp.data(), k.dq.data(), k.qinv.data(),
                             in.data(), o.data());
         }},
        {"KvAsymSign",
         [](const RsaTestKey &k, const Bytes &in, Bytes &o) {
             const BlkAsymKeyTag rec = k.Record();
             uint32_t len = k.modLen;
             return KvAsymSign(&rec, in.data(), o.data(), &len);
         }},
        {"KvRsaSignMsg",
         [](const RsaTestKey &k, const Bytes &in, Bytes &o) {
             const BlkAsymKeyTag rec = k.Record();
             uint32_t len = k.modLen;
             return KvRsaSignMsg(&rec, KV_HASH_SHA256, in.data(), 32, o.data(), &len);
         }},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.what);
        const uint64_t mark = Mark();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(call.run(key, x, out), KV_OK);
        for (const Bytes *secret : {&key.p, &key.q, &key.dp, &key.dq})
            EXPECT_FALSE(LiveBlockHolds(mark, *secret));
    }
}

} // namespace
