// The objects of the PKCS#11 object cases: one RSA-2048 key pair and its
// certificate per container, on our tokens (seeded through the library's Slot
// function list, one token per type and container count) and on SoftHSM's
// token as token objects under the same labels and ids.
#pragma once

#include "kvslotapi.h"
#include "pkcs11_module.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace p11bench {

using Bytes = std::vector<uint8_t>;

// Each token is set up with this PIN through the control service and then unlocked with it in
// SlotVerifyPin, so both steps must share the one constant.
inline constexpr char kUserPin[] = "User1234";

// One RSA-2048 key pair and a self-signed certificate for every container.
struct KeyMaterial {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    Bytes cert, subject;
    KeyMaterial()
    {
        X509 *x = X509_new();
        // On this early return cert and subject stay empty.
        if (!key || !x)
            return;
        // Version 3: the token's certificate parser takes no version-1
        // certificate, and a container with one lists none of its objects.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        // The offset is in seconds: 86400 * 30 = 2592000, so the certificate is valid for 30 days
        // from the start of the run.
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
        X509_set_pubkey(x, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
        // The issuer is taken from the finished subject, which makes the certificate self-issued;
        // this has to follow the CN entry above.
        X509_set_issuer_name(x, X509_get_subject_name(x));
        // The signature covers every field set so far, so signing comes last; a field changed
        // after it would no longer match.
        X509_sign(x, key, EVP_sha256());
        unsigned char *der = nullptr;
        // With der null, i2d_X509 allocates the buffer and returns its length. A negative result
        // leaves der null and is turned into a count of 0, so cert ends up empty.
        int n = i2d_X509(x, &der);
        cert.assign(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        // i2d_X509_NAME allocates only when der is null; otherwise it would write into the buffer
        // just released.
        der = nullptr;
        n = i2d_X509_NAME(X509_get_subject_name(x), &der);
        subject.assign(der, der + (n > 0 ? n : 0));
        OPENSSL_free(der);
        X509_free(x);
    }
    // Reads one parameter of the key by its OpenSSL name as a big-endian number, padded with
    // leading zeros to exactly width bytes. The result is either width bytes long or empty, and
    // empty means that the parameter is missing or does not fit. For the public exponent 65537,
    // width 4 gives 00 01 00 01 and width 3 gives 01 00 01.
    Bytes Number(const char *name, size_t width) const
    {
        BIGNUM *bn = nullptr;
        Bytes out(width);
        if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 ||
            BN_bn2binpad(bn, out.data(), int(width)) != int(width))
            out.clear();
        BN_free(bn);
        return out;
    }
};
// Built on the first call and kept for the whole process, so our tokens and SoftHSM's receive the
// same key pair and the slow key generation runs once.
inline const KeyMaterial &Material()
{
    static KeyMaterial material;
    return material;
}

// The Slot function list of our library (already loaded by Ours()), started
// for the current case and stopped when it ends.
struct SlotFunctions {
    // RTLD_NOLOAD loads nothing: it yields a handle only if the library is already in the process,
    // and null otherwise. That handle still counts as a reference, which the destructor gives back
    // with dlclose.
    void *library = dlopen(KV_BENCH_TOKEN_LIB, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    BlkSlotFunTag t;
    bool ready = false;
    SlotFunctions()
    {
        auto get =
            library ? reinterpret_cast<KvResult (*)(BlkSlotFunTag *)>(dlsym(library, "SlotGetFunctionList"))
                    : nullptr;
        memset(&t, 0, sizeof(t));
        // Set after the memset, which would wipe it, and before the table is handed to
        // SlotGetFunctionList.
        t.u4Size = sizeof(t);
        // The tests run left to right, so SlotLibInit is called through the table only after the
        // table has been filled successfully.
        ready = get && get(&t) == KV_OK && t.SlotLibInit() == KV_OK;
    }
    ~SlotFunctions()
    {
        // Only a successful SlotLibInit is paired with SlotLibFinal, and it must run before
        // dlclose, while the function pointers are still backed by this reference.
        if (ready)
            t.SlotLibFinal();
        if (library)
            dlclose(library);
    }
};
// Returns null when the library or its start-up failed. The pointer leads into the object held for
// the current case, so callers fetch it again rather than keep it for a later case.
inline BlkSlotFunTag *SlotApi()
{
    static std::unique_ptr<SlotFunctions> held;
    SlotFunctions &functions = bench::ForThisCase(held);
    return functions.ready ? &functions.t : nullptr;
}

// Lists the device slots, at most 32. A failed call gives an empty list, just as having no device
// does.
inline std::vector<uint32_t> DeviceSlots()
{
    uint32_t list[32] = {}, count = 32;
    BlkSlotFunTag *t = SlotApi();
    if (!t || t->SlotList(1, list, &count) != KV_OK)
        return {};
    // count carries the capacity in and a number out; the clamp keeps the copy inside the array
    // should that number be above 32.
    return std::vector<uint32_t>(list, list + std::min(count, 32u));
}
// Lists the PKCS#11 slots with a token present. More than 32 of them make C_GetSlotList fail with
// CKR_BUFFER_TOO_SMALL, which comes back as an empty list.
inline std::vector<CK_SLOT_ID> P11Slots(Module &m)
{
    CK_SLOT_ID ids[32];
    CK_ULONG n = 32;
    if (m.f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK)
        return {};
    return std::vector<CK_SLOT_ID>(ids, ids + n);
}
// Finds what a step added by comparing the lists taken before and after it: {1, 2} and {1, 2, 5}
// give 5. With several new values the first in after wins. 0 stands for nothing new, so a slot
// whose real value is 0 counts as not found.
template <typename T> T NewOne(const std::vector<T> &before, const std::vector<T> &after)
{
    for (T v : after)
        if (std::find(before.begin(), before.end(), v) == before.end())
            return v;
    return 0;
}

// The RSA-2048 pair of the key material in the token's key record.
inline bool KeyRecord(BlkAsymKeyTag *r)
{
    const KeyMaterial &k = Material();
    memset(r, 0, sizeof(*r));
    r->algorithm = KV_ASYM_ALG_RSA;
    // 2048 bits are 256 bytes; each prime and each CRT value below takes half of that, 128.
    r->byteLen = 256;
    r->body.rsa.pubExpLen = 4;
    // Ties each OpenSSL parameter name to its field in the record and the width it is padded to,
    // so the loop below can fill them all alike.
    struct Part {
        const char *name;
        uint8_t *to;
        size_t width;
    } parts[] = {
        {OSSL_PKEY_PARAM_RSA_E, r->body.rsa.pubExp, 4},
        {OSSL_PKEY_PARAM_RSA_N, r->body.rsa.modulus, 256},
        {OSSL_PKEY_PARAM_RSA_D, r->body.rsa.privExp, 256},
        {OSSL_PKEY_PARAM_RSA_FACTOR1, r->body.rsa.prime1, 128},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, r->body.rsa.prime2, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT1, r->body.rsa.exponent1, 128},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, r->body.rsa.exponent2, 128},
        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, r->body.rsa.coefficient, 128},
    };
    for (const Part &p : parts) {
        // The result is either empty or exactly p.width bytes, so after the empty test the memcpy
        // cannot read past it. A false return can leave the record partly filled.
        Bytes v = k.Number(p.name, p.width);
        if (v.empty())
            return false;
        memcpy(p.to, v.data(), p.width);
    }
    return true;
}

// One of our tokens with containers C0, C1, ... seeded through the Slot
// function list of the loaded library, in the provider's application, for
// the current case; removed from the service when it ends.
// Type-2 drivers write key pairs into the exchange half only; type-1 tokens
// take the signature half.
struct OurToken {
    uint32_t id = 0, deviceSlot = 0;
    CK_SLOT_ID slot = 0;
    bool ready = false;
    bool dataMade = false; // the data-object cases' objects

    // Makes the token through the control service, finds its two slot numbers by comparing the
    // lists from before and after, then opens the application, verifies the PIN and fills the
    // containers. Each step runs only if ready is still true, so one failure skips the rest and
    // leaves ready false for the caller to test.
    OurToken(int type, int containers)
    {
        Module &m = Ours();
        BlkSlotFunTag *t = SlotApi();
        BlkAsymKeyTag record;
        if (!m.ready || !t || !KeyRecord(&record))
            return;
        vt::ControlClient control(vt::TheBenchService().socket);
        // Both lists must be taken before control.Create, or the new token would already be in
        // them and NewOne would find nothing.
        const std::vector<uint32_t> devicesBefore = DeviceSlots();
        const std::vector<CK_SLOT_ID> slotsBefore = P11Slots(m);
        // Shared by all tokens of the process and raised before use, so the first token gets
        // ports=11, the next ports=12, and no two get the same value.
        static int port = 10;
        const std::string ports = " ports=" + std::to_string(++port);
        if (type == 1) {
            id = control.Create("kind=hid1 pid=0xD022 card=type1" + ports);
            ready = id && control.Command("card id=" + std::to_string(id) + " op=set user_pin=" + kUserPin +
                                          " so_pin=Admin1234 pins_reset=1");
        } else {
            id = control.Create("kind=hid2 pid=0xC10F card=type2" + ports);
            ready = id &&
                    control.Command("card id=" + std::to_string(id) +
                                    " op=app name=" KV_BENCH_APP_NAME " so=Admin1234 user=" + kUserPin +
                                    " tries=6") &&
                    control.Command("card id=" + std::to_string(id) + " op=set max_containers=64");
        }
        deviceSlot = NewOne(devicesBefore, DeviceSlots());
        slot = NewOne(slotsBefore, P11Slots(m));
        uint32_t app = 0;
        ready = ready && deviceSlot && slot && t->SlotAppOpen(deviceSlot, KV_BENCH_APP_NAME, &app) == KV_OK;
        ready = ready && t->SlotVerifyPin(app, 1, kUserPin, uint32_t(strlen(kUserPin))) == KV_OK;
        // Selects the half described above the struct: 2, the signature half, for type 1 and 1,
        // the exchange half, for the others.
        const uint32_t spec = type == 1 ? 2 : 1;
        const Bytes &cert = Material().cert;
        for (int i = 0; ready && i < containers; ++i) {
            uint32_t cnt = 0;
            const std::string name = "C" + std::to_string(i);
            ready = t->SlotCntCreate(app, name.c_str(), &cnt) == KV_OK &&
                    t->SlotCntWriteAsymKey(cnt, spec, 1, &record) == KV_OK &&
                    t->SlotCntWriteAsymKey(cnt, spec, 0, &record) == KV_OK &&
                    t->SlotCntWriteCert(cnt, spec, cert.data(), uint32_t(cert.size())) == KV_OK;
        }
        // Depends on app rather than ready, so an opened application is closed even when the PIN
        // or a container step failed.
        if (app)
            t->SlotAppClose(app);
        memset(&record, 0, sizeof(record));
    }
    ~OurToken()
    {
        // id is 0 if the constructor returned early or the service created no token, and then
        // there is nothing to remove. A token whose seeding failed has an id and is still removed.
        if (id)
            vt::ControlClient(vt::TheBenchService().socket).Command("remove id=" + std::to_string(id));
    }
    // A copy would carry the same id, and both destructors would ask the service to remove the
    // same token.
    OurToken(const OurToken &) = delete;
    OurToken &operator=(const OurToken &) = delete;
    // The device's card commands while fn runs once.
    template <typename F> size_t Commands(F fn)
    {
        vt::ControlClient control(vt::TheBenchService().socket);
        // Emptied first, so that the commands of seeding and of earlier measurements are not
        // counted for fn.
        control.Command("clear-trace id=" + std::to_string(id));
        fn();
        return control.Trace(id).size();
    }
};
inline OurToken &Token(int type, int containers)
{
    static std::unique_ptr<std::map<int, std::unique_ptr<OurToken>>> held;
    // Type and container count are folded into one key, for example 2064 for type 2 with 64
    // containers; the keys stay distinct for counts below 1000. Within a case, equal arguments
    // return the same token, also one whose seeding failed, so callers check ready.
    std::unique_ptr<OurToken> &t = bench::ForThisCase(held)[type * 1000 + containers];
    if (!t)
        t = std::make_unique<OurToken>(type, containers);
    return *t;
}

// SoftHSM's token with the same objects as token objects.
inline bool GrowPeer(CK_SESSION_HANDLE h, int wanted)
{
    Module &m = Peer();
    const KeyMaterial &k = Material();
    // The exponent is 3 bytes wide here, not 4 as in the key record: a PKCS#11 big integer is
    // given without leading zero bytes.
    const Bytes n = k.Number(OSSL_PKEY_PARAM_RSA_N, 256), e = k.Number(OSSL_PKEY_PARAM_RSA_E, 3),
                d = k.Number(OSSL_PKEY_PARAM_RSA_D, 256), p = k.Number(OSSL_PKEY_PARAM_RSA_FACTOR1, 128),
                q = k.Number(OSSL_PKEY_PARAM_RSA_FACTOR2, 128),
                dp = k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, 128),
                dq = k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, 128),
                qi = k.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY, certClass = CKO_CERTIFICATE;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ULONG x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    // CK_ATTRIBUTE holds a non-const pointer even for values that C_CreateObject only reads.
    auto v = [](const Bytes &b) { return const_cast<uint8_t *>(b.data()); };
    // The token only gains objects: the cases run in growing counts.
    static int made = 0;
    // The count outlives the call, so only the missing objects are made: after a call for 4, a
    // call for 8 adds C4 to C7. CKA_PRIVATE objects need a session h with the user logged in, and
    // token objects need it to be read/write.
    for (; made < wanted; ++made) {
        std::string label = "C" + std::to_string(made), id = label + "#1";
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof(pubClass)},
                              {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_LABEL, &label[0], label.size()},
                              {CKA_ID, &id[0], id.size()},
                              {CKA_MODULUS, v(n), n.size()},
                              {CKA_PUBLIC_EXPONENT, v(e), e.size()}};
        CK_ATTRIBUTE pri[] = {{CKA_CLASS, &priClass, sizeof(priClass)},
                              {CKA_KEY_TYPE, &rsa, sizeof(rsa)},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_PRIVATE, &yes, 1},
                              {CKA_SIGN, &yes, 1},
                              {CKA_LABEL, &label[0], label.size()},
                              {CKA_ID, &id[0], id.size()},
                              {CKA_MODULUS, v(n), n.size()},
                              {CKA_PUBLIC_EXPONENT, v(e), e.size()},
                              {CKA_PRIVATE_EXPONENT, v(d), d.size()},
                              {CKA_PRIME_1, v(p), p.size()},
                              {CKA_PRIME_2, v(q), q.size()},
                              {CKA_EXPONENT_1, v(dp), dp.size()},
                              {CKA_EXPONENT_2, v(dq), dq.size()},
                              {CKA_COEFFICIENT, v(qi), qi.size()}};
        CK_ATTRIBUTE cert[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                               {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_LABEL, &label[0], label.size()},
                               {CKA_ID, &id[0], id.size()},
                               {CKA_SUBJECT, v(k.subject), k.subject.size()},
                               {CKA_VALUE, v(k.cert), k.cert.size()}};
        // The handles are not kept; token objects stay on the token after the session ends.
        CK_OBJECT_HANDLE o = 0;
        if (m.f->C_CreateObject(h, pub, sizeof(pub) / sizeof(pub[0]), &o) != CKR_OK ||
            m.f->C_CreateObject(h, pri, sizeof(pri) / sizeof(pri[0]), &o) != CKR_OK ||
            m.f->C_CreateObject(h, cert, sizeof(cert) / sizeof(cert[0]), &o) != CKR_OK)
            return false;
    }
    return true;
}

} // namespace p11bench
