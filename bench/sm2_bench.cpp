// SM2 side by side with OpenSSL: signing a digest, verification, message
// signing with Z, key generation, and encryption and decryption of 32 bytes.
// Signing and verification are also set against OpenSSL's ECDSA on P-256, a
// curve of the same size with hand-written arithmetic: the speed a 256-bit
// curve can reach on this machine.
#include "kvbase.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The signer identity for OpenSSL's side of message signing. It is passed with an explicit length
// of 16, so the terminating zero never enters Z.
const char kId[] = "1234567812345678";

// One OpenSSL SM2 key shared by the cases, with its numbers as bytes, and
// a signature and ciphertext of each side to verify and decrypt.
struct BenchKey {
    EVP_PKEY *pkey = nullptr;
    // The key's numbers at a fixed 32 bytes each, taken from pkey, so both libraries work with the
    // same key.
    uint8_t d[32], x[32], y[32];
    Bytes digest = Bytes(32, 0x5C);
    Bytes message = Bytes(64, 0xA7);
    Bytes plain = Bytes(32, 0x3E);
    uint8_t r[32], s[32];
    Bytes derSignature, ourCipher, theirCipher;

    BenchKey()
    {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        BIGNUM *priv = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv);
        // The padded form keeps the leading zeros. A private number that needs only 31 bytes still
        // fills d as 00 followed by those bytes, where an unpadded export would shift every byte
        // by one.
        BN_bn2binpad(priv, d, 32);
        // EVP_PKEY_get_bn_param allocated this number because priv was null on entry, so it is
        // released here, and wiped because it is the private key.
        BN_clear_free(priv);
        uint8_t encoded[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof(encoded), &len);
        // The public key arrives as an uncompressed point of 65 bytes: one format byte, then 32
        // bytes of x and 32 of y. The copies therefore start at offsets 1 and 33.
        std::copy(encoded + 1, encoded + 33, x);
        std::copy(encoded + 33, encoded + 65, y);

        KvSm2Sign(d, digest.data(), r, s);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        size_t sigLen = 0;
        // With a null output buffer the call only reports the largest size a signature can take.
        // The second call does the signing.
        EVP_PKEY_sign(ctx, nullptr, &sigLen, digest.data(), digest.size());
        derSignature.resize(sigLen);
        EVP_PKEY_sign(ctx, derSignature.data(), &sigLen, digest.data(), digest.size());
        // A DER signature varies in length with the leading bits of its two integers, so the
        // buffer is cut to what was really written. VerifyOpenssl passes size() as the exact
        // signature length.
        derSignature.resize(sigLen);
        EVP_PKEY_CTX_free(ctx);

        // Our ciphertext is 96 bytes longer than the plaintext, so 32 bytes become 128, the length
        // DecryptOurs passes as a constant.
        uint32_t cLen = 32 + 96;
        ourCipher.resize(cLen);
        KvSm2Enc(x, y, plain.data(), 32, ourCipher.data(), &cLen);
        ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_encrypt_init(ctx);
        size_t outLen = 0;
        EVP_PKEY_encrypt(ctx, nullptr, &outLen, plain.data(), plain.size());
        theirCipher.resize(outLen);
        EVP_PKEY_encrypt(ctx, theirCipher.data(), &outLen, plain.data(), plain.size());
        // OpenSSL writes the ciphertext as DER, whose length also varies. DecryptOpenssl relies on
        // size() being the written length, not the upper bound from the first call.
        theirCipher.resize(outLen);
        EVP_PKEY_CTX_free(ctx);
    }
};

const BenchKey &Key()
{
    // Built on the first call and then shared. The cases call Key() ahead of their timed loops, so
    // key generation and the sample signatures and ciphertexts stay out of the measurements.
    static BenchKey key;
    return key;
}

// An OpenSSL P-256 key with a DER signature of the same digest.
struct P256Key {
    EVP_PKEY *pkey = nullptr;
    Bytes digest = Bytes(32, 0x5C);
    Bytes derSignature;

    P256Key()
    {
        // For "EC" the key generator takes the curve name as a further argument, while "SM2" above
        // needs none.
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        size_t sigLen = 0;
        EVP_PKEY_sign(ctx, nullptr, &sigLen, digest.data(), digest.size());
        derSignature.resize(sigLen);
        EVP_PKEY_sign(ctx, derSignature.data(), &sigLen, digest.data(), digest.size());
        derSignature.resize(sigLen);
        EVP_PKEY_CTX_free(ctx);
    }
};

const P256Key &KeyP256()
{
    // Separate from BenchKey, so the P-256 key is generated only when one of the P-256 cases runs.
    static P256Key key;
    return key;
}

void Check(benchmark::State &state, bool ok, const char *what)
{
    // A failure turns the result of the run into an error with this text instead of a timing. The
    // test itself runs inside the timed loops, on both sides of each comparison.
    if (!ok)
        state.SkipWithError(what);
}

void SignOurs(benchmark::State &state)
{
    const BenchKey &k = Key();
    uint8_t r[32], s[32];
    for (auto _ : state) {
        Check(state, KvSm2Sign(k.d, k.digest.data(), r, s) == KV_OK, "KvSm2Sign failed");
        // Makes the result count as used, so the compiler cannot drop the work that produced it.
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}

void SignOpenssl(benchmark::State &state)
{
    const BenchKey &k = Key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    // An initialised context can sign any number of digests, so it is prepared once and the loop
    // times only the signing call.
    EVP_PKEY_sign_init(ctx);
    // Two 32-byte integers in DER take at most 2 + 2 * (2 + 33) = 72 bytes, so 80 is always
    // enough.
    Bytes sig(80);
    for (auto _ : state) {
        // The length is the buffer's capacity going in and the signature's size coming out.
        // Without the reset, a 70-byte signature would leave the next call with a stated capacity
        // of only 70.
        size_t len = sig.size();
        Check(state, EVP_PKEY_sign(ctx, sig.data(), &len, k.digest.data(), 32) == 1, "EVP_PKEY_sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void SignP256(benchmark::State &state)
{
    const P256Key &k = KeyP256();
    // Same steps as SignOpenssl with only the key changed, so the difference between the two
    // timings comes from the curve and its arithmetic.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    Bytes sig(80);
    for (auto _ : state) {
        size_t len = sig.size();
        Check(state, EVP_PKEY_sign(ctx, sig.data(), &len, k.digest.data(), 32) == 1, "P-256 sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void VerifyOurs(benchmark::State &state)
{
    const BenchKey &k = Key();
    for (auto _ : state)
        Check(state, KvSm2Verify(k.x, k.y, k.digest.data(), k.r, k.s) == KV_OK, "KvSm2Verify failed");
    state.SetItemsProcessed(state.iterations());
}

void VerifyOpenssl(benchmark::State &state)
{
    const BenchKey &k = Key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state)
        Check(state,
              EVP_PKEY_verify(ctx, k.derSignature.data(), k.derSignature.size(), k.digest.data(), 32) == 1,
              "EVP_PKEY_verify failed");
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void VerifyP256(benchmark::State &state)
{
    const P256Key &k = KeyP256();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state)
        Check(state,
              EVP_PKEY_verify(ctx, k.derSignature.data(), k.derSignature.size(), k.digest.data(), 32) == 1,
              "P-256 verify failed");
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void SignMsgOurs(benchmark::State &state)
{
    const BenchKey &k = Key();
    uint8_t sig[64];
    uint32_t len = 0;
    for (auto _ : state) {
        Check(state, KvSm2SignMsg(k.d, k.message.data(), 64, sig, &len) == KV_OK, "KvSm2SignMsg failed");
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void SignMsgOpenssl(benchmark::State &state)
{
    const BenchKey &k = Key();
    Bytes sig(80);
    for (auto _ : state) {
        // Both contexts are made and freed inside the loop, so OpenSSL's time covers the whole job
        // for one message: set-up, identity, Z, hashing and signing.
        EVP_MD_CTX *md = EVP_MD_CTX_new();
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
        // The identity must be in place before the message is processed, because Z is hashed ahead
        // of the message. Attaching pctx before EVP_DigestSignInit makes the init use it rather
        // than create a context without the identity.
        EVP_PKEY_CTX_set1_id(pctx, kId, 16);
        EVP_MD_CTX_set_pkey_ctx(md, pctx);
        size_t len = sig.size();
        bool ok = EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, k.pkey) == 1 &&
                  EVP_DigestSign(md, sig.data(), &len, k.message.data(), 64) == 1;
        Check(state, ok, "EVP_DigestSign failed");
        EVP_MD_CTX_free(md);
        // A key context attached with EVP_MD_CTX_set_pkey_ctx still belongs to the caller, so
        // freeing md does not free it.
        EVP_PKEY_CTX_free(pctx);
        benchmark::DoNotOptimize(sig.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void KeygenOurs(benchmark::State &state)
{
    uint8_t d[32], x[32], y[32];
    for (auto _ : state) {
        Check(state, KvSm2GenKey(d, x, y) == KV_OK, "KvSm2GenKey failed");
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

void KeygenOpenssl(benchmark::State &state)
{
    for (auto _ : state) {
        EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        Check(state, key != nullptr, "SM2 key generation failed");
        // Freed within the loop so keys do not pile up over the iterations. The release is
        // therefore part of the measured time.
        EVP_PKEY_free(key);
    }
    state.SetItemsProcessed(state.iterations());
}

void EncryptOurs(benchmark::State &state)
{
    const BenchKey &k = Key();
    Bytes out(128);
    for (auto _ : state) {
        // Capacity in, written length out, so it is set again for each call: 32 bytes of plaintext
        // plus 96.
        uint32_t len = 128;
        Check(state, KvSm2Enc(k.x, k.y, k.plain.data(), 32, out.data(), &len) == KV_OK, "KvSm2Enc failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void EncryptOpenssl(benchmark::State &state)
{
    const BenchKey &k = Key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_encrypt_init(ctx);
    // The DER form needs more room than ours: two integers of up to 35 bytes, hash and ciphertext
    // strings of 34 each and a 3-byte header make at most 141 bytes.
    Bytes out(256);
    for (auto _ : state) {
        size_t len = out.size();
        Check(state, EVP_PKEY_encrypt(ctx, out.data(), &len, k.plain.data(), 32) == 1,
              "EVP_PKEY_encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

void DecryptOurs(benchmark::State &state)
{
    const BenchKey &k = Key();
    Bytes out(32);
    for (auto _ : state) {
        uint32_t len = 32;
        Check(state, KvSm2Dec(k.d, k.ourCipher.data(), 128, out.data(), &len) == KV_OK, "KvSm2Dec failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void DecryptOpenssl(benchmark::State &state)
{
    const BenchKey &k = Key();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    Bytes out(64);
    for (auto _ : state) {
        size_t len = out.size();
        Check(state, EVP_PKEY_decrypt(ctx, out.data(), &len, k.theirCipher.data(), k.theirCipher.size()) == 1,
              "EVP_PKEY_decrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_PKEY_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
}

// The initialiser runs during static initialisation and registers the cases as a side effect. The
// returned value only gives the constant something to hold. Names have the form group/side, which
// places the two sides of a comparison under one group.
const bool kRegistered = [] {
    benchmark::RegisterBenchmark("sm2_sign/ours", SignOurs);
    benchmark::RegisterBenchmark("sm2_sign/openssl", SignOpenssl);
    benchmark::RegisterBenchmark("sm2_verify/ours", VerifyOurs);
    benchmark::RegisterBenchmark("sm2_verify/openssl", VerifyOpenssl);
    // SignOurs and VerifyOurs are registered a second time so that the P-256 groups hold a
    // measurement of their own for each side.
    benchmark::RegisterBenchmark("sm2_sign_vs_p256asm/ours", SignOurs);
    benchmark::RegisterBenchmark("sm2_sign_vs_p256asm/p256asm", SignP256);
    benchmark::RegisterBenchmark("sm2_verify_vs_p256asm/ours", VerifyOurs);
    benchmark::RegisterBenchmark("sm2_verify_vs_p256asm/p256asm", VerifyP256);
    benchmark::RegisterBenchmark("sm2_sign_msg/ours", SignMsgOurs);
    benchmark::RegisterBenchmark("sm2_sign_msg/openssl", SignMsgOpenssl);
    benchmark::RegisterBenchmark("sm2_keygen/ours", KeygenOurs);
    benchmark::RegisterBenchmark("sm2_keygen/openssl", KeygenOpenssl);
    benchmark::RegisterBenchmark("sm2_encrypt_32/ours", EncryptOurs);
    benchmark::RegisterBenchmark("sm2_encrypt_32/openssl", EncryptOpenssl);
    benchmark::RegisterBenchmark("sm2_decrypt_32/ours", DecryptOurs);
    benchmark::RegisterBenchmark("sm2_decrypt_32/openssl", DecryptOpenssl);
    return true;
}();

} // namespace
