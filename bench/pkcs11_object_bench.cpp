// PKCS#11 objects on the token, ours against SoftHSM 2 holding the same
// objects as token objects: a whole search (C_FindObjectsInit +
// C_FindObjects + C_FindObjectsFinal, logged in) and C_GetAttributeValue of
// a container certificate, over 1, 10 and 50 containers of a type-2 token
// and 1 and 8 of a type-1 token (its most), and a whole search over 10 data
// objects of a type-2 token (a token of their own on both sides). Every
// search reads the token again, so each of our cases also reports the card
// commands one call costs (counter card_commands). Both sides are timed in
// real time: our card answers from another process.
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

// Whole searches on a prepared session (0: none) that must find at least
// `wanted` objects; for our token the card commands of one search are
// counted too.
void TimeSearches(benchmark::State &state, Module &m, CK_SESSION_HANDLE h, CK_ULONG wanted, OurToken *ours)
{
    if (!h) {
        state.SkipWithError("token not ready");
        return;
    }
    std::vector<CK_OBJECT_HANDLE> found(1024);
    CK_ULONG count = 0;
    for (auto _ : state) {
        if (!Search(m, h, found.data(), &count) || count < wanted) {
            state.SkipWithError("search failed or found too few objects");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["objects"] = double(count);
    if (ours)
        state.counters["card_commands"] = double(ours->Commands([&] { Search(m, h, found.data(), &count); }));
    m.f->C_CloseSession(h);
}

// type 0: SoftHSM; 1 and 2: our token of that type.
void FindAll(benchmark::State &state, int type, int containers)
{
    Module &m = type ? Ours() : Peer();
    CK_SESSION_HANDLE h = Prepared(m, type, containers);
    TimeSearches(state, m, h, CK_ULONG(3 * containers), type ? &Token(type, containers) : nullptr);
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

// Ten data objects, every other one private, each with a 64-byte value.
constexpr int kDataObjects = 10;

bool MakeDataObjects(Module &m, CK_SESSION_HANDLE h)
{
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    Bytes value(64, 0x5A);
    for (int i = 0; i < kDataObjects; ++i) {
        CK_BBOOL isPrivate = i % 2 ? CK_TRUE : CK_FALSE;
        std::string label = "D" + std::to_string(i);
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof(data)},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, &isPrivate, 1},
                            {CKA_LABEL, &label[0], label.size()},
                            {CKA_VALUE, value.data(), value.size()}};
        CK_OBJECT_HANDLE o = 0;
        if (m.f->C_CreateObject(h, t, 5, &o) != CKR_OK)
            return false;
    }
    return true;
}

// SoftHSM's second token, initialised for the data objects alone; 0 when
// it cannot be had.
CK_SLOT_ID PeerDataSlot()
{
    static const CK_SLOT_ID slot = []() -> CK_SLOT_ID {
        Module &m = Peer();
        CK_UTF8CHAR label[32], so[] = "benchso1";
        memset(label, ' ', sizeof(label));
        memcpy(label, "data", 4);
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        CK_TOKEN_INFO info;
        // Asked for the count first, SoftHSM lists the free slot that its
        // first token's initialisation made.
        if (!m.ready || m.f->C_GetSlotList(CK_FALSE, nullptr, &n) != CKR_OK || n > 8 ||
            m.f->C_GetSlotList(CK_FALSE, ids, &n) != CKR_OK)
            return 0;
        bool made = false;
        for (CK_ULONG i = 0; i < n && !made; ++i)
            made = m.f->C_GetTokenInfo(ids[i], &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED) &&
                   m.f->C_InitToken(ids[i], so, 8, label) == CKR_OK;
        // An initialised token gets a slot number of its own: the one labelled "data".
        n = 8;
        if (!made || m.f->C_GetSlotList(CK_TRUE, ids, &n) != CKR_OK)
            return 0;
        for (CK_ULONG i = 0; i < n; ++i) {
            if (m.f->C_GetTokenInfo(ids[i], &info) != CKR_OK || memcmp(info.label, label, sizeof(label)) != 0)
                continue;
            CK_SESSION_HANDLE h = 0;
            bool ok = m.f->C_OpenSession(ids[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) ==
                          CKR_OK &&
                      m.f->C_Login(h, CKU_SO, so, 8) == CKR_OK &&
                      m.f->C_InitPIN(h, Utf8(kPeerUserPin), strlen(kPeerUserPin)) == CKR_OK;
            if (h)
                m.f->C_CloseSession(h);
            return ok ? ids[i] : 0;
        }
        return 0;
    }();
    return slot;
}

// A logged-in session on that side's token of data objects (ours: a type-2
// token without containers), which are made at the first call on that token;
// 0 when it cannot be had.
CK_SESSION_HANDLE PreparedData(Module &m, bool ours)
{
    static bool peerMade = false;
    OurToken *token = ours ? &Token(2, 0) : nullptr;
    const CK_SLOT_ID slot = ours ? (token->ready ? token->slot : 0) : PeerDataSlot();
    bool &made = ours ? token->dataMade : peerMade;
    const char *pin = ours ? kUserPin : kPeerUserPin;
    CK_SESSION_HANDLE h = 0;
    if (!m.ready || !slot ||
        m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
        return 0;
    if (m.f->C_Login(h, CKU_USER, Utf8(pin), strlen(pin)) != CKR_OK ||
        (!made && !(made = MakeDataObjects(m, h)))) {
        m.f->C_CloseSession(h);
        return 0;
    }
    return h;
}

void FindData(benchmark::State &state, bool ours)
{
    Module &m = ours ? Ours() : Peer();
    CK_SESSION_HANDLE h = PreparedData(m, ours);
    TimeSearches(state, m, h, CK_ULONG(kDataObjects), ours ? &Token(2, 0) : nullptr);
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
    const std::string data = "pkcs11_find_objects_type2_data" + std::to_string(kDataObjects);
    benchmark::RegisterBenchmark((data + "/ours").c_str(), [](benchmark::State &s) {
        FindData(s, true);
    })->UseRealTime();
    benchmark::RegisterBenchmark((data + "/softhsm").c_str(), [](benchmark::State &s) {
        FindData(s, false);
    })->UseRealTime();
    return 0;
}();

} // namespace
