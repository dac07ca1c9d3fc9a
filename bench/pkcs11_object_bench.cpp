// PKCS#11 objects on the token, ours against SoftHSM 2 holding the same
// objects as token objects: a whole search (C_FindObjectsInit +
// C_FindObjects + C_FindObjectsFinal, logged in) and C_GetAttributeValue of
// a container certificate, over 1, 10 and 50 containers of a type-2 token
// and 1 and 8 of a type-1 token (its most). Every search reads the token
// again, so each of our cases also reports the card commands one call costs
// (counter card_commands). Both sides are timed in real time: our card
// answers from another process.
#include "pkcs11_object_tokens.h"

#include <benchmark/benchmark.h>

namespace {

using namespace p11bench;

// A logged-in session of the module on that slot with `containers`
// containers' objects; 0 when it cannot be had.
CK_SESSION_HANDLE Prepared(Module &m, int type, int containers)
{
    CK_SESSION_HANDLE h = 0;
    if (!m.ready)
        return 0;
    if (type == 0) {
        if (m.f->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
            return 0;
        if (m.f->C_Login(h, CKU_USER, Utf8(kPeerUserPin), strlen(kPeerUserPin)) != CKR_OK ||
            !GrowPeer(h, containers)) {
            m.f->C_CloseSession(h);
            return 0;
        }
        return h;
    }
    OurToken &t = Token(type, containers);
    if (!t.ready ||
        m.f->C_OpenSession(t.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
        return 0;
    if (m.f->C_Login(h, CKU_USER, Utf8(kUserPin), strlen(kUserPin)) != CKR_OK) {
        m.f->C_CloseSession(h);
        return 0;
    }
    return h;
}

bool Search(Module &m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *found, CK_ULONG *count,
            CK_ATTRIBUTE *t = nullptr, CK_ULONG n = 0)
{
    return m.f->C_FindObjectsInit(h, t, n) == CKR_OK && m.f->C_FindObjects(h, found, 1024, count) == CKR_OK &&
           m.f->C_FindObjectsFinal(h) == CKR_OK;
}

// type 0: SoftHSM; 1 and 2: our token of that type.
void FindAll(benchmark::State &state, int type, int containers)
{
    Module &m = type ? Ours() : Peer();
    CK_SESSION_HANDLE h = Prepared(m, type, containers);
    if (!h) {
        state.SkipWithError("token not ready");
        return;
    }
    std::vector<CK_OBJECT_HANDLE> found(1024);
    CK_ULONG count = 0;
    for (auto _ : state) {
        if (!Search(m, h, found.data(), &count) || count < CK_ULONG(3 * containers)) {
            state.SkipWithError("search failed or found too few objects");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["objects"] = double(count);
    if (type)
        state.counters["card_commands"] =
            double(Token(type, containers).Commands([&] { Search(m, h, found.data(), &count); }));
    m.f->C_CloseSession(h);
}

void CertValue(benchmark::State &state, int type, int containers)
{
    Module &m = type ? Ours() : Peer();
    CK_SESSION_HANDLE h = Prepared(m, type, containers);
    if (!h) {
        state.SkipWithError("token not ready");
        return;
    }
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    std::string label = "C0";
    CK_ATTRIBUTE byLabel[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                              {CKA_LABEL, &label[0], label.size()}};
    CK_OBJECT_HANDLE cert = 0;
    CK_ULONG count = 0;
    if (!Search(m, h, &cert, &count, byLabel, 2) || count != 1) {
        state.SkipWithError("no certificate C0");
        m.f->C_CloseSession(h);
        return;
    }
    Bytes value(8192);
    auto get = [&] {
        CK_ATTRIBUTE a = {CKA_VALUE, value.data(), value.size()};
        return m.f->C_GetAttributeValue(h, cert, &a, 1) == CKR_OK && a.ulValueLen == Material().cert.size();
    };
    for (auto _ : state) {
        if (!get()) {
            state.SkipWithError("C_GetAttributeValue failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (type)
        state.counters["card_commands"] = double(Token(type, containers).Commands(get));
    m.f->C_CloseSession(h);
}

// Registered in growing container counts: the SoftHSM token only gains objects.
const int kRegistered = [] {
    for (int n : {1, 8, 10, 50}) {
        for (int type : {1, 2}) {
            if ((type == 1 && n > 8) || (type == 2 && n == 8))
                continue;
            const std::string tail = "_type" + std::to_string(type) + "_" + std::to_string(n);
            benchmark::RegisterBenchmark(("pkcs11_find_objects" + tail + "/ours").c_str(),
                                         [=](benchmark::State &s) { FindAll(s, type, n); })
                ->UseRealTime();
            benchmark::RegisterBenchmark(("pkcs11_find_objects" + tail + "/softhsm").c_str(),
                                         [=](benchmark::State &s) { FindAll(s, 0, n); })
                ->UseRealTime();
            benchmark::RegisterBenchmark(("pkcs11_cert_value" + tail + "/ours").c_str(),
                                         [=](benchmark::State &s) { CertValue(s, type, n); })
                ->UseRealTime();
            benchmark::RegisterBenchmark(("pkcs11_cert_value" + tail + "/softhsm").c_str(),
                                         [=](benchmark::State &s) { CertValue(s, 0, n); })
                ->UseRealTime();
        }
    }
    return 0;
}();

} // namespace
