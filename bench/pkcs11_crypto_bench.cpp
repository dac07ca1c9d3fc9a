// PKCS#11 cryptography on the host side, ours against SoftHSM 2 with the
// keys as session objects on both sides (no token read is timed): SHA-256
// over 1 MiB in 64 KiB C_DigestUpdate parts, AES-128-CBC C_Encrypt of
// 1 MiB, RSA-2048 C_Encrypt (CKM_RSA_PKCS), and the cost of one 16-byte
// C_DigestInit + C_Digest. SoftHSM has no SM3: SM3 in 64 KiB parts is
// compared with OpenSSL's EVP.
#include "pkcs11_module.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <vector>

namespace {

using namespace p11bench;

// Times PKCS#11 calls on a session that each such case opens for itself, with any key created in
// it before timing starts. Thin wrappers hand one of the two modules to a shared body, so both
// libraries receive the same calls on the same input. Inside the timed loops a failing call ends
// the case with an error. Throughput cases report bytes and the per-call cases report items.
constexpr size_t kTotal = 1 << 20, kPart = 64 << 10;
constexpr CK_MECHANISM_TYPE kCkmSm3 = 0x10005; // the vendor SM3 mechanism of our library

const std::vector<uint8_t> &Input()
{
    // Built on the first call and then shared by the cases, so none of them pays for the fill
    // inside its timed loop.
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kTotal);
        // The cast keeps the low 8 bits: index 1 gives 138, and index 2 gives 269, stored as 13.
        for (size_t i = 0; i < d.size(); ++i)
            d[i] = uint8_t(i * 131 + 7);
        return d;
    }();
    return data;
}

// A session of the module's token, closed with the object.
struct Session {
    Module &m;
    // Zero stands for no session; the destructor, Create and the callers test for it.
    CK_SESSION_HANDLE h = 0;
    explicit Session(Module &module) : m(module)
    {
        // A module that is not ready is never called, and a failed open puts the handle back to 0
        // whatever the call left in it.
        if (m.ready &&
            m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
            h = 0;
    }
    ~Session()
    {
        // Closing the session also destroys the session objects made in it, which is why the cases
        // never destroy their keys.
        if (h)
            m.f->C_CloseSession(h);
    }
    // Returns 0 both when there is no session and when the library rejects the template, so a
    // caller needs only one check.
    CK_OBJECT_HANDLE Create(CK_ATTRIBUTE *t, CK_ULONG n)
    {
        CK_OBJECT_HANDLE o = 0;
        return h && m.f->C_CreateObject(h, t, n, &o) == CKR_OK ? o : 0;
    }
};

void Digest(benchmark::State &state, Module &m, CK_MECHANISM_TYPE mechanism)
{
    Session s(m);
    if (!s.h) {
        state.SkipWithError("library or token not available");
        return;
    }
    const std::vector<uint8_t> &data = Input();
    CK_MECHANISM mech = {mechanism, nullptr, 0};
    for (auto _ : state) {
        uint8_t digest[64];
        // The length goes in as the buffer size and comes back as the digest size, so it is set
        // again in each iteration.
        CK_ULONG length = sizeof(digest);
        bool ok = m.f->C_DigestInit(s.h, &mech) == CKR_OK;
        // The total is an exact multiple of the part, 1048576 / 65536 = 16 updates, so a fixed
        // part length ends exactly at the end of the data. A total that is not a multiple would
        // make the last update read past it.
        for (size_t at = 0; ok && at < data.size(); at += kPart)
            ok = m.f->C_DigestUpdate(s.h, const_cast<uint8_t *>(data.data() + at), kPart) == CKR_OK;
        if (!ok || m.f->C_DigestFinal(s.h, digest, &length) != CKR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
void Sha256Ours(benchmark::State &state) { Digest(state, Ours(), CKM_SHA256); }
void Sha256Peer(benchmark::State &state) { Digest(state, Peer(), CKM_SHA256); }
void Sm3Ours(benchmark::State &state) { Digest(state, Ours(), kCkmSm3); }
// Registration takes a function of the state alone, so the wrappers pick the module, and they do
// so when the case runs rather than at registration.
BENCHMARK(Sha256Ours)->Name("pkcs11_sha256_update/ours");
BENCHMARK(Sha256Peer)->Name("pkcs11_sha256_update/softhsm");
BENCHMARK(Sm3Ours)->Name("pkcs11_sm3_update/ours");

void Sm3OpenSsl(benchmark::State &state)
{
    const std::vector<uint8_t> &data = Input();
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_MD *sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
    // Same input and part size as Digest, so the two SM3 results differ by library and interface,
    // not by workload.
    for (auto _ : state) {
        uint8_t digest[32];
        unsigned int length = 0;
        bool ok = EVP_DigestInit_ex(ctx, sm3, nullptr) == 1;
        for (size_t at = 0; ok && at < data.size(); at += kPart)
            ok = EVP_DigestUpdate(ctx, data.data() + at, kPart) == 1;
        if (!ok || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
            state.SkipWithError("OpenSSL SM3 failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(sm3);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
BENCHMARK(Sm3OpenSsl)->Name("pkcs11_sm3_update/openssl");

void AesCbc(benchmark::State &state, Module &m)
{
    Session s(m);
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // CKA_TOKEN false makes the key a session object, and CKA_PRIVATE false lets it be used
    // without a login, which this case never does.
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof(secret)},
                        {CKA_KEY_TYPE, &aes, sizeof(aes)},
                        {CKA_TOKEN, &no, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_VALUE, value, sizeof(value)}};
    // The count must match the number of entries in the template.
    CK_OBJECT_HANDLE key = s.Create(t, 6);
    if (!key) {
        state.SkipWithError("no AES session key");
        return;
    }
    const std::vector<uint8_t> &data = Input();
    // CKM_AES_CBC adds no padding, so the output is as long as the input, which must be a multiple
    // of 16 bytes; 1 MiB is 65536 blocks.
    std::vector<uint8_t> out(kTotal);
    uint8_t iv[16] = {};
    CK_MECHANISM mech = {CKM_AES_CBC, iv, sizeof(iv)};
    for (auto _ : state) {
        CK_ULONG length = out.size();
        // C_Encrypt ends the operation, so every iteration has to initialise it again.
        if (m.f->C_EncryptInit(s.h, &mech, key) != CKR_OK ||
            m.f->C_Encrypt(s.h, const_cast<uint8_t *>(data.data()), data.size(), out.data(), &length) !=
                CKR_OK) {
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}
void AesOurs(benchmark::State &state) { AesCbc(state, Ours()); }
void AesPeer(benchmark::State &state) { AesCbc(state, Peer()); }
BENCHMARK(AesOurs)->Name("pkcs11_aes128_cbc_encrypt/ours");
BENCHMARK(AesPeer)->Name("pkcs11_aes128_cbc_encrypt/softhsm");

// One RSA-2048 public key for both sides.
std::vector<uint8_t> RsaNumber(const char *name)
{
    // Generated on the first call and kept, so the modulus and exponent, asked for separately,
    // belong to the same key.
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    BIGNUM *bn = nullptr;
    std::vector<uint8_t> out;
    // With a null pointer passed in, OpenSSL allocates the number, and it is freed below. On
    // failure the vector stays empty.
    if (key && EVP_PKEY_get_bn_param(key, name, &bn) == 1) {
        // Big-endian with no leading zeros, the form PKCS#11 expects: an exponent of 65537 becomes
        // the 3 bytes 01 00 01.
        out.resize(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
    }
    BN_free(bn);
    return out;
}

void RsaEncrypt(benchmark::State &state, Module &m)
{
    Session s(m);
    std::vector<uint8_t> modulus = RsaNumber(OSSL_PKEY_PARAM_RSA_N),
                         exponent = RsaNumber(OSSL_PKEY_PARAM_RSA_E);
    CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &pub, sizeof(pub)},
                        {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                        {CKA_TOKEN, &no, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_MODULUS, modulus.data(), modulus.size()},
                        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    CK_OBJECT_HANDLE key = s.Create(t, 6);
    // A 2048-bit modulus takes 256 bytes, which is also the size of the output buffer below; a
    // failed key generation ends here too.
    if (!key || modulus.size() != 256) {
        state.SkipWithError("no RSA public session key");
        return;
    }
    // PKCS#1 v1.5 padding needs at least 11 bytes, so up to 245 would fit in a block; the
    // ciphertext is 256 bytes for any accepted input.
    uint8_t in[32] = {1, 2, 3}, out[256];
    CK_MECHANISM mech = {CKM_RSA_PKCS, nullptr, 0};
    for (auto _ : state) {
        CK_ULONG length = sizeof(out);
        if (m.f->C_EncryptInit(s.h, &mech, key) != CKR_OK ||
            m.f->C_Encrypt(s.h, in, sizeof(in), out, &length) != CKR_OK) {
            state.SkipWithError("RSA encryption failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
void RsaOurs(benchmark::State &state) { RsaEncrypt(state, Ours()); }
void RsaPeer(benchmark::State &state) { RsaEncrypt(state, Peer()); }
BENCHMARK(RsaOurs)->Name("pkcs11_rsa2048_encrypt/ours");
BENCHMARK(RsaPeer)->Name("pkcs11_rsa2048_encrypt/softhsm");

// The per-call cost: C_DigestInit + C_Digest of 16 bytes.
void SmallDigest(benchmark::State &state, Module &m)
{
    Session s(m);
    if (!s.h) {
        state.SkipWithError("library or token not available");
        return;
    }
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    uint8_t in[16] = {1}, digest[32];
    for (auto _ : state) {
        CK_ULONG length = sizeof(digest);
        // C_Digest finishes the operation, so each item is one full pair of calls, with so little
        // data that call overhead weighs heavily.
        if (m.f->C_DigestInit(s.h, &mech) != CKR_OK ||
            m.f->C_Digest(s.h, in, sizeof(in), digest, &length) != CKR_OK) {
            state.SkipWithError("digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    // Counted in items, not bytes, as the cost per call is what matters here.
    state.SetItemsProcessed(state.iterations());
}
void SmallOurs(benchmark::State &state) { SmallDigest(state, Ours()); }
void SmallPeer(benchmark::State &state) { SmallDigest(state, Peer()); }
BENCHMARK(SmallOurs)->Name("pkcs11_digest_call/ours");
BENCHMARK(SmallPeer)->Name("pkcs11_digest_call/softhsm");

} // namespace
