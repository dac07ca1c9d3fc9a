// The type-1 driver's container-key cryptography against the type-1 card model
// in process (a made-up transport hands every command to the model): SM2
// encryption of 1 MiB in 64 KiB parts with a container's public key, and the
// host-side signature checks of SM2 and RSA-2048, each next to OpenSSL.
#include "drivers/type1/kvtype1.h"
#include "drivers/type1/type1_keyref.h"
#include "kv_build_settings.h"
#include "made_up_transport.h"
#include "model/token_crypto.h"
#include "model/type1_card.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using vt::Bytes;

// One message is 16 parts. The loop in Sm2EncryptOurs finds the last part by an exact match, so
// kMessage must stay a multiple of kPart.
constexpr uint32_t kMessage = 1u << 20, kPart = 64u << 10;

using Link = madeup::CardLink<vt::Type1Card>;

// The maker's vendor id with a type-1 product id.
madeup::Device Type1Device()
{
    char path[96];
    snprintf(path, sizeof(path), "IOUSB#Vid_%04X&Pid_D022#Bus_01#Location_1#Class=03,Interface=00",
             (unsigned)KV_MAKER_VENDOR_ID);
    // The vendor and product ids stand both in the path text and in this number, and the two must
    // be changed together.
    return {Link::Plain, path, (uint32_t)KV_MAKER_VENDOR_ID << 16 | 0xD022u};
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A mounted token on the model with one container whose exchange key is an SM2 key.
struct Bench {
    vt::Type1Card card;
    // A copy of the driver's hook block, so one entry can be replaced without touching the global
    // one.
    BlkType1HookTag hooks = g_blkType1Hook;
    BlkDrvFunTag table = {};
    PKey key{vt::GenerateSm2(), EVP_PKEY_free};
    uint32_t slot = 0, cnt = 0;
    // Set only by the last step of the constructor. Every early return leaves it false, and the
    // cases test it before they use the token.
    bool ok = false;

    Bench()
    {
        // The card has to be attached before the slot starts, because from then on commands are
        // answered by it.
        Link::Attach(&card);
        char serial[17];
        // Two digits, eight of process id and six of a fixed number fill the 16 characters before
        // the terminator. Process 0x1234 gets "3000001234000001", so parallel runs use different
        // serials.
        snprintf(serial, sizeof(serial), "30%08X%06X", (unsigned)getpid(), 0x000001);
        if (card.Control("set", {{"serial", serial}, {"user_pin", "12345678"}, {"pins_reset", "1"}}) !=
                "ok" ||
            card.Control("fixture", {{"name", "formatted"}}) != "ok" || !key)
            return;
        // The second argument also differs by process: id 0x1234 gives 0x00123400 ^ 0x7C000000 =
        // 0x7C123400.
        slot = madeup::StartSlot(Type1Device(), ((uint32_t)getpid() << 8) ^ 0x7C000000u);
        if (!slot)
            return;
        hooks.Type1HookTransmit = madeup::SecureAsPlain;
        Type1SetHookBlock(&hooks);
        BlkZuzEvaroCtxTag *ctx = nullptr;
        Bytes pin = card.PinForm("12345678");
        // The chain stops at the first failure, and its order matters: the token is opened and its
        // context fetched, the PIN is presented, and only then is the container created, through
        // the function table just filled in.
        if (ZuzEvaroOpen(slot) != 0 || Type1GetMountedCtx(slot, &ctx) != 0 ||
            FatAuthSend(slot, 1, pin.data(), 16) != 0 || HookGetType1DrvFunList(&table) != 0 ||
            table.DrvCntCreate(slot, 0, "bench", &cnt) != 0)
            return;
        // The key files written into the card, the key block through the volume.
        Bytes xy = vt::Sm2Point(key.get()), d = vt::KeyNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
        Bytes pub = {0x00, 0x01, 0x00, 0x01}, priv = {0x80, 0x01, 0x00, 0x01};
        pub.insert(pub.end(), xy.begin(), xy.end());
        priv.insert(priv.end(), d.begin(), d.end());
        // Overwrites the start of files that already exist in the card. std::copy does not enlarge
        // them, so they must hold at least 4 + 64 = 68 bytes here and 4 + 32 = 36 for the private
        // key.
        std::copy(pub.begin(), pub.end(), card.Ef(0x8004)->begin());
        std::copy(priv.begin(), priv.end(), card.Ef(0x9004)->begin());
        uint8_t *rec = nullptr, copy[KV_T1_CNT_SIZE];
        if (Type1ResolveContainer(ctx, cnt, &rec) != 0)
            return;
        // The record is edited in a local copy and handed to Type1WriteContainer, so the change
        // reaches the volume through the driver's own write path.
        memcpy(copy, rec, sizeof(copy));
        uint8_t *b = Type1KeyBlock(copy, 1);
        b[0] = b[1] = b[3] = b[4] = 1;
        b[5] = 5;
        ok = Type1WriteContainer(ctx, cnt, copy) == 0;
    }
    // Also runs after an early return, since the constructor still completed. The token is
    // released while its slot and card are still there, and the card is detached last, before the
    // members it refers to are destroyed.
    ~Bench()
    {
        ZuzEvaroRelease(slot);
        Type1SetHookBlock(nullptr);
        DevSlotFinal();
        DevSlotSetOpsProvider(nullptr);
        Link::Attach(nullptr);
    }
};

void Sm2EncryptOurs(benchmark::State &state)
{
    Bench b;
    Bytes msg(kMessage, 0x5A), out(kMessage + 96);
    for (auto _ : state) {
        uint32_t at = 0;
        // A failed set-up skips the parts altogether, and the check after the loop then reports
        // the error.
        for (uint32_t done = 0; b.ok && done < kMessage; done += kPart) {
            uint32_t len = (uint32_t)out.size() - at;
            // True only for the sixteenth part, where done is 983040 and adding 65536 reaches
            // 1048576.
            uint32_t last = done + kPart == kMessage ? 1 : 0;
            if (b.table.DrvCntEnc(b.slot, 0, b.cnt, 1, last, 0, msg.data() + done, kPart, out.data() + at,
                                  &len) != 0) {
                b.ok = false;
                break;
            }
            // Output is packed by what each call reports, not by kPart, since the 96 extra bytes
            // have to appear somewhere. Only the total is checked: 1048576 + 96 = 1048672.
            at += len;
        }
        if (!b.ok || at != kMessage + 96) {
            state.SkipWithError("DrvCntEnc failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMessage);
}

void Sm2EncryptOpenssl(benchmark::State &state)
{
    PKey key(vt::GenerateSm2(), EVP_PKEY_free);
    // The DER wrapping of a message this size adds at most 114 bytes: 70 for two integers, 34 for
    // the hash and two headers of 5, so 200 is enough.
    Bytes msg(kMessage, 0x5A), out(kMessage + 200);
    EVP_PKEY_CTX *c = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr;
    bool ok = c && EVP_PKEY_encrypt_init(c) > 0;
    for (auto _ : state) {
        size_t n = out.size();
        if (!ok || EVP_PKEY_encrypt(c, out.data(), &n, msg.data(), msg.size()) <= 0) {
            state.SkipWithError("OpenSSL SM2 encryption failed");
            // SkipWithError does not leave a range-based loop by itself, so the break is needed.
            break;
        }
    }
    EVP_PKEY_CTX_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMessage);
}

// A digest, its signature in OpenSSL's form and in the driver's, and the key record.
struct Signed {
    // The owning pointer makes this type movable but not copyable, so the make functions hand the
    // key over to their caller.
    PKey key{nullptr, EVP_PKEY_free};
    Bytes digest = Bytes(32, 0x3C), der, raw;
    BlkAsymKeyTag record = {};
};

Signed MakeSm2()
{
    Signed s;
    s.key.reset(vt::GenerateSm2());
    s.raw = vt::Sm2SignDigest(s.key.get(), s.digest);
    Bytes xy = vt::Sm2Point(s.key.get());
    s.record.algorithm = KV_ASYM_ALG_SM2;
    s.record.byteLen = 32;
    memcpy(s.record.body.sm2.x, xy.data(), 32);
    memcpy(s.record.body.sm2.y, xy.data() + 32, 32);
    // DER of r and s for OpenSSL.
    auto integer = [](const uint8_t *p) {
        size_t n = 32;
        // DER wants the shortest form, so leading zeros go, but one byte always stays, even for
        // the value zero.
        while (n > 1 && *p == 0)
            ++p, --n;
        Bytes v{0x02};
        // DER integers are signed, so a set top bit needs a zero byte in front to stay positive.
        // For 00 00 85 and 29 more bytes, n becomes 30 and the result is 02 1F 00 85 and the rest.
        bool pad = p[0] & 0x80;
        v.push_back((uint8_t)(n + pad));
        if (pad)
            v.push_back(0);
        v.insert(v.end(), p, p + n);
        return v;
    };
    Bytes r = integer(s.raw.data()), t = integer(s.raw.data() + 32);
    // One length byte is enough: each integer takes at most 35 bytes, and their sum of 70 is below
    // the 128 where DER's long form begins.
    s.der = {0x30, (uint8_t)(r.size() + t.size())};
    s.der.insert(s.der.end(), r.begin(), r.end());
    s.der.insert(s.der.end(), t.begin(), t.end());
    return s;
}

Signed MakeRsa()
{
    Signed s;
    s.key.reset(vt::GenerateRsa(2048));
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_from_pkey(nullptr, s.key.get(), nullptr);
    size_t n = 256;
    s.der.resize(n);
    if (c && EVP_PKEY_sign_init(c) > 0 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) > 0 &&
        EVP_PKEY_sign(c, s.der.data(), &n, s.digest.data(), s.digest.size()) > 0)
        s.raw = s.der;
    EVP_PKEY_CTX_free(c);
    Bytes mod = vt::KeyNumber(s.key.get(), OSSL_PKEY_PARAM_RSA_N, 256);
    Bytes e = vt::KeyNumber(s.key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
    s.record.algorithm = KV_ASYM_ALG_RSA;
    s.record.byteLen = 256;
    memcpy(s.record.body.rsa.modulus, mod.data(), 256);
    s.record.body.rsa.pubExpLen = 4;
    memcpy(s.record.body.rsa.pubExp, e.data(), 4);
    return s;
}

void VerifyOurs(benchmark::State &state, Signed (*make)())
{
    Bench b;
    // The key and signature are made once, outside the timing. The function pointer picks SM2 or
    // RSA, and the record's algorithm field tells the driver which one it got.
    Signed s = make();
    for (auto _ : state) {
        if (!b.ok ||
            b.table.DrvVerifySignHash(b.slot, &s.record, 0, s.digest.data(), (uint32_t)s.digest.size(),
                                      s.raw.data(), (uint32_t)s.raw.size()) != 0) {
            state.SkipWithError("DrvVerifySignHash failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void VerifyOpenssl(benchmark::State &state, Signed (*make)(), bool rsa)
{
    Signed s = make();
    EVP_PKEY_CTX *c = s.key ? EVP_PKEY_CTX_new_from_pkey(nullptr, s.key.get(), nullptr) : nullptr;
    // Padding and hash are set only for RSA, so rsa must be true exactly when make is MakeRsa. The
    // options come after the init because they apply to an operation already started.
    bool ok = c && EVP_PKEY_verify_init(c) > 0 &&
              (!rsa || (EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) > 0 &&
                        EVP_PKEY_CTX_set_signature_md(c, EVP_sha256()) > 0));
    for (auto _ : state) {
        if (!ok || EVP_PKEY_verify(c, s.der.data(), s.der.size(), s.digest.data(), s.digest.size()) != 1) {
            state.SkipWithError("OpenSSL verification failed");
            break;
        }
    }
    EVP_PKEY_CTX_free(c);
    state.SetItemsProcessed(state.iterations());
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("type1_sm2_encrypt_1m_parts/ours", Sm2EncryptOurs)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("type1_sm2_encrypt_1m_parts/openssl", Sm2EncryptOpenssl)
        ->Unit(benchmark::kMillisecond);
    // Arguments after the function are passed on to it behind the state, which lets one function
    // serve both algorithms.
    benchmark::RegisterBenchmark("type1_sm2_verify_hash/ours", VerifyOurs, MakeSm2);
    benchmark::RegisterBenchmark("type1_sm2_verify_hash/openssl", VerifyOpenssl, MakeSm2, false);
    benchmark::RegisterBenchmark("type1_rsa2048_verify_hash/ours", VerifyOurs, MakeRsa);
    benchmark::RegisterBenchmark("type1_rsa2048_verify_hash/openssl", VerifyOpenssl, MakeRsa, true);
    return true;
}();

} // namespace
