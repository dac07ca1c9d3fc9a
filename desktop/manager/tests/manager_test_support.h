// What the manager's tests share: certificates made with OpenSSL, a
// certificate object over fixed DER, the recording stand-in's state, waiting,
// and a handler that records the model events it receives.
#pragma once

#include "kvmanager.h"
#include "recording_standin.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace mgrtest {

using namespace korvane;

// ---- Certificates ------------------------------------------------------------------------

struct CertSpec {
    // Each pair becomes one entry of the name, and MakeCert uses that same name as the issuer.
    std::vector<std::pair<std::string, std::string>> subject; // in order, e.g. {"O", "Org"}, {"CN", "Alice"}
    // Seconds from now. A negative value gives an expired certificate; keep it above -86400 so
    // that the end stays after notBefore, which is one day back.
    long notAfterFromNow = 365L * 86400;
    bool sm2 = false;
    // Borrowed: the certificate takes its own reference, so the caller still frees its key.
    EVP_PKEY *publicKey = nullptr; // the subject's key; the signing test key's own when null
    long version = 2;              // the version field: 0 (none written) to 2
};

// Both keys are made on the first call, whichever is asked for, and then shared by later calls for
// the life of the process. Callers must not free the result.
inline EVP_PKEY *TestKey(bool sm2)
{
    // The bit count goes through variadic arguments and is read back as a size_t, hence the cast;
    // a plain int would have the wrong type there.
    static EVP_PKEY *rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
    static EVP_PKEY *ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    return sm2 ? ec : rsa;
}

// Returns the DER of a certificate that names itself as issuer. With spec.publicKey set, the
// signature is still made with the test key, so it does not verify under the key the certificate
// carries.
inline std::vector<uint8_t> MakeCert(const CertSpec &spec)
{
    EVP_PKEY *key = TestKey(spec.sm2);
    X509 *x = X509_new();
    X509_set_version(x, spec.version);
    // The serial number is fixed, so two certificates with equal subjects also share issuer and
    // serial.
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterFromNow);
    X509_NAME *name = X509_get_subject_name(x);
    // The trailing -1, -1, 0 take the length from the terminating zero, append at the end and
    // start a new RDN, which keeps the order of spec.subject.
    for (const auto &rdn : spec.subject)
        X509_NAME_add_entry_by_txt(name, rdn.first.c_str(), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char *>(rdn.second.c_str()), -1, -1, 0);
    // The name is copied here, so the subject has to be complete first.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, spec.publicKey ? spec.publicKey : key);
    // The signature covers the fields set above, so signing comes last.
    X509_sign(x, key, spec.sm2 ? EVP_sm3() : EVP_sha256());
    std::vector<uint8_t> der(size_t(i2d_X509(x, nullptr)));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
    // start.
    unsigned char *at = der.data();
    i2d_X509(x, &at);
    X509_free(x);
    return der;
}

// High nibble first, two uppercase digits a byte: 0x0A, 0xF3 gives "0AF3". No bytes give an empty
// string.
inline std::string Hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A certificate object whose data is fixed DER.
class FixedCert : public CCert {
public:
    explicit FixedCert(std::vector<uint8_t> der) : CCert(nullptr, 0x10001, 2), der_(std::move(der)) {}
    KvResult GetCertData(uint8_t *buffer, uint32_t *length) override
    {
        return KvGetReturnData(der_.data(), uint32_t(der_.size()), buffer, length);
    }

private:
    std::vector<uint8_t> der_;
};

// ---- The recording stand-in --------------------------------------------------------------

template <typename Fn> Fn StandinEntry(const char *name)
{
    // RTLD_NOLOAD finds the library only if the process already has it loaded, so a lookup never
    // brings in a fresh copy with its own state.
    void *module = dlopen(KV_MANAGER_RECORDING_LIB, RTLD_NOW | RTLD_NOLOAD);
    Fn fn = module ? reinterpret_cast<Fn>(dlsym(module, name)) : nullptr;
    // This drops only the reference dlopen just added. The returned pointer stays valid as long as
    // another holder keeps the library loaded, so look it up again rather than store it.
    if (module)
        dlclose(module);
    return fn;
}

inline RecStandinState *Standin()
{
    auto get = StandinEntry<PFN_RecStandinState>("RecStandinGetState");
    return get ? get() : nullptr;
}

// The state set back to zeros while the client's monitor thread may be asking.
inline RecStandinState *ResetStandin()
{
    auto reset = StandinEntry<PFN_RecStandinState>("RecStandinReset");
    return reset ? reset() : nullptr;
}

inline std::vector<RecCallTag> Calls()
{
    auto get = StandinEntry<PFN_RecStandinCalls>("RecStandinCalls");
    std::vector<RecCallTag> calls(REC_MAX_CALLS);
    calls.resize(get ? get(calls.data(), REC_MAX_CALLS) : 0);
    return calls;
}

inline std::vector<RecCallTag> CallsOf(uint32_t place)
{
    std::vector<RecCallTag> out;
    for (const RecCallTag &call : Calls())
        if (call.u4Place == place)
            out.push_back(call);
    return out;
}

inline void ClearCalls()
{
    if (auto clear = StandinEntry<PFN_RecStandinClear>("RecStandinClear"))
        clear();
}

// ---- Waiting ---------------------------------------------------------------------------------

inline bool WaitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once, even with a timeout of
    // 0. It runs on the calling thread, and a slow condition can outlast the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- A handler that records the events it receives -----------------------------------------

class RecordingHandler : public CMainToolManager {
public:
    RecordingHandler() : CMainToolManager(nullptr) {}
    KvResult HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) override
    {
        EventHook before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tags_.push_back({uint32_t(tag), device ? device->GetSlotId() : 0});
            threads_.insert(std::this_thread::get_id());
            // The hook is copied under the lock and called after it is released, so a hook that
            // blocks does not hold up Tags() or SetHooks() on the test's thread.
            before = beforeEvent_;
        }
        if (before)
            before(tag, device);
        // The event is recorded before the base class handles it, so a tag seen in Tags() does not
        // mean the model has changed yet.
        return CMainToolManager::HandleEvent(tag, device);
    }
    KvResult OnInsertDevice(ICryptDevice *device) override
    {
        EventHook before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = beforeInsert_;
        }
        if (before)
            before(DEVICE_EVENT_INSERT, device);
        return CMainToolManager::OnInsertDevice(device);
    }
    // Steps a test runs on the monitor thread: before an event is handled,
    // and once an insertion was found present, just before its node is made.
    using EventHook = std::function<void(EnDeviceEventTag, ICryptDevice *)>;
    // Null arguments remove the hooks. A call that has already copied a hook still runs it, so
    // whatever a hook captures must outlive this call.
    void SetHooks(EventHook beforeEvent, EventHook beforeInsert)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        beforeEvent_ = std::move(beforeEvent);
        beforeInsert_ = std::move(beforeInsert);
    }
    EnBool IsEventSupported(EnDeviceEventTag) override { return 1; }
    std::vector<std::pair<uint32_t, uint32_t>> Tags()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tags_;
    }
    // The recorded thread ids are kept.
    void ClearTags()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tags_.clear();
    }
    // The threads the events were handled on.
    std::set<std::thread::id> Threads()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }
    // Set by the test without a reference being taken and not guarded by mutex_; the test keeps
    // the object alive while it is selected.
    ICryptDevice *selectedDevice = nullptr;
    ICert *selectedCert = nullptr;
    ICryptDevice *GetSelectedDevice() override
    {
        // The caller receives a reference of its own to release.
        if (selectedDevice)
            selectedDevice->AddRef();
        return selectedDevice;
    }
    // An application selection that is empty.
    bool noApp = false;
    IApplication *GetSelectedApp() override { return noApp ? nullptr : CMainToolManager::GetSelectedApp(); }
    ICert *GetSelectedCert() override
    {
        if (selectedCert)
            selectedCert->AddRef();
        return selectedCert;
    }

private:
    // Guards the records and hooks below, not the public selection fields.
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, uint32_t>> tags_;
    std::set<std::thread::id> threads_;
    EventHook beforeEvent_, beforeInsert_;
};

} // namespace mgrtest
