// The product profile: the edition settings of the token library, read once
// from the built-in configuration.
#include "kvslot.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Configuration ids of the profile fields.
enum : uint32_t {
    kIdUserPinMin = 0x00020010,
    kIdUserPinMax = 0x00020011,
    kIdDefaultUserPin = 0x00000012,
    kIdSoPinMin = 0x00020013,
    kIdSoPinMax = 0x00020014,
    kIdDefaultSoPin = 0x00000015,
    kIdLabelMin = 0x00020019,
    kIdLabelMax = 0x0002001A,
    kIdDeviceWord = 0x0001001B,
    kIdUseDefaultPin = 0x00120006,
    kIdType1Mode = 0x00120033,
    kIdTokenInfoFlag = 0x00120032,
    kIdPinCacheMode = 0x00120007,
    kIdFeatureWord = 0x00040001,
    kIdDeviceText = 0x00110005,
    kIdTransportMask = 0x00140001,
    kIdDialogMode = 0x00120010,
    kIdPinDialogOption = 0x00120011,
    kIdConfirmWord = 0x0014001F,
    kIdDevAuthAlg = 0x00140030,
    kIdAppName = 0x00110031,
    kIdCaName = 0x0001000B,
    kIdCompanyName = 0x00010007,
    kIdManufacturer = 0x00010006,
    kIdLibraryDesc = 0x0011002D,
    kIdTokenModel = 0x0011002E,
    kIdDefaultPinRecord = 0x0010002F,
};

// PIN policy records: value id and the bit of the feature word that enables it.
constexpr struct {
    // A row's position is its index in blkPinPolicy, so reordering rows moves values to other
    // entries. The bits don't follow row order: entry 1 is enabled by bit 2, entry 5 by bit 1.
    uint32_t id;
    uint32_t bit;
} kPinPolicies[KV_PIN_POLICY_COUNT] = {
    {0x00120009, 0}, {0x0012000B, 2}, {0x0012000C, 3}, {0x0012000D, 4},
    {0x0012000E, 5}, {0x0012000A, 1}, {0x00120035, 7},
};

// Confirmation records: value id and the bit of the confirmation word.
constexpr struct {
    // Rows pair with blkConfirm by position, as the policy rows do with blkPinPolicy.
    uint32_t id;
    uint32_t bit;
} kConfirmParams[KV_CONFIRM_PARAM_COUNT] = {
    {0x00140013, 1},  {0x00140014, 6}, {0x00140015, 8},  {0x00140012, 5},
    {0x00140016, 10}, {0x0014001D, 2}, {0x0014001C, 12},
};

constexpr uint32_t kLanguageEnglish = 1;
constexpr char kAppNamePrefix[] = "krv_app_";

// One mutex serves every profile passed to ProfileLoad, not just g_profile.
std::mutex g_loadMutex;
// A child after fork has only the thread that forked: a thread of its
// parent may have held the mutex at the fork.
void FreshLoadMutexInChild() { new (&g_loadMutex) std::mutex(); }
// Kept for its initializer, which registers the child handler during static initialization; the
// parent needs no handler.
const int g_forkHandler = pthread_atfork(nullptr, nullptr, FreshLoadMutexInChild);
// Static storage starts zeroed, so its product code reads 0, the "not loaded" state, until
// ProfileLoad publishes.
ProductProfile g_profile;

// Sequential reads that stop at the first failure.
class Reader {
public:
    // The handle is borrowed: ProfileLoad creates and releases it, and the reader must not outlive
    // it.
    explicit Reader(BlkCfgHandleTag *config) : config_(config) {}
    KvResult Result() const { return rc_; }

    // After an earlier failure the output is left untouched, so callers preset it or check
    // Result() before using it.
    void U4(uint32_t id, uint32_t *out)
    {
        if (rc_ == KV_OK)
            rc_ = KvCfgGetU4(config_, id, out);
    }
    void Bytes(uint32_t id, uint8_t *out, uint32_t room, uint32_t *length)
    {
        if (rc_ != KV_OK)
            return;
        *length = room;
        // The length goes in as the room in the buffer, which is why it is set just before the
        // call.
        rc_ = KvCfgGetValue(config_, id, out, length);
    }
    // N comes from the array type, so the room always matches the field; a plain pointer doesn't
    // compile here.
    template <size_t N> void Text(uint32_t id, char (&out)[N])
    {
        if (rc_ != KV_OK)
            return;
        uint32_t length = N;
        rc_ = KvCfgGetString(config_, id, out, &length);
    }

private:
    BlkCfgHandleTag *config_;
    KvResult rc_ = KV_OK;
};

void ReadDeviceBlock(BlkCfgHandleTag *config, Reader &read, DeviceFilterBlock &block)
{
    // The text is optional: a missing one leaves the field empty.
    uint32_t length = sizeof(block.text);
    // Called directly rather than through the reader, whose first failure would stop all the reads
    // that follow.
    if (KvCfgGetString(config, kIdDeviceText, block.text, &length) != KV_OK)
        std::memset(block.text, 0, sizeof(block.text));
    read.U4(kIdTransportMask, &block.transportMask);
    for (uint32_t which : {1u, 0u}) {
        VidPidList *lists = which == 1 ? block.allow : block.deny;
        // The counts go in by address holding the capacity of each list, so they must be set
        // before the parse.
        for (uint32_t k = 0; k < kListCount; ++k)
            lists[k].count = KV_VIDPID_MAX;
        ProfileParseVidPidLists(config, which, lists[kListHid].ids, &lists[kListHid].count,
                                lists[kListCcid].ids, &lists[kListCcid].count, lists[kListMsd].ids,
                                &lists[kListMsd].count);
    }
}

// Fills p in stages and hands the product code back separately; p's own code field stays 0, since
// only ProfileLoad may publish it.
KvResult ReadProfile(BlkCfgHandleTag *config, ProductProfile &p, uint32_t *productCode)
{
    Reader read(config);
    read.U4(CFG_ID_PRODUCT_CODE, productCode);
    read.U4(kIdUserPinMin, &p.u4UserPinMinLen);
    read.U4(kIdUserPinMax, &p.u4UserPinMaxLen);
    read.Bytes(kIdDefaultUserPin, p.au1DefaultUserPin, sizeof(p.au1DefaultUserPin), &p.u4DefaultUserPinLen);
    read.U4(kIdSoPinMin, &p.u4SoPinMinLen);
    read.U4(kIdSoPinMax, &p.u4SoPinMaxLen);
    read.Bytes(kIdDefaultSoPin, p.au1DefaultSoPin, sizeof(p.au1DefaultSoPin), &p.u4DefaultSoPinLen);
    read.U4(kIdLabelMin, &p.u4LabelMinLen);
    read.U4(kIdLabelMax, &p.u4LabelMaxLen);
    read.Text(kIdDeviceWord, p.szDeviceWord);
    read.U4(kIdUseDefaultPin, &p.u4UseDefaultPin);
    read.U4(kIdType1Mode, &p.u4Type1Mode);
    read.U4(kIdTokenInfoFlag, &p.u4TokenInfoFlag);
    read.U4(kIdPinCacheMode, &p.u4PinCacheMode);
    for (uint32_t i = 0; i < KV_PIN_POLICY_COUNT; ++i)
        read.U4(kPinPolicies[i].id, &p.blkPinPolicy[i].u4Value);
    uint32_t word = 0;
    read.U4(kIdFeatureWord, &word);
    // Example: word 0x05 has bits 0 and 2 set, so entries 0 and 1 get 1 and the others 0.
    for (uint32_t i = 0; i < KV_PIN_POLICY_COUNT; ++i)
        p.blkPinPolicy[i].u4Enable = (word >> kPinPolicies[i].bit) & 1;
    // Stops before the product code is copied into the device block, as a failed read would have
    // left it unset.
    if (read.Result() != KV_OK)
        return read.Result();

    p.blkDevSlotInit.productId = *productCode;
    ReadDeviceBlock(config, read, p.blkDevSlotInit);
    read.U4(kIdDialogMode, &p.u4DialogMode);
    read.U4(kIdPinDialogOption, &p.u4PinDialogOption);
    for (uint32_t i = 0; i < KV_CONFIRM_PARAM_COUNT; ++i)
        read.U4(kConfirmParams[i].id, &p.blkConfirm[i].u4Value);
    // The next read bypasses the reader, so an earlier failure has to be caught here.
    if (read.Result() != KV_OK)
        return read.Result();
    // Optional: without the word no confirmation is enabled (the feature
    // word read before must not stand in for it).
    word = 0;
    if (KvCfgGetU4(config, kIdConfirmWord, &word) != KV_OK)
        word = 0;
    // Example: word 0x1020 has bits 5 and 12 set, which enables entries 3 and 6.
    for (uint32_t i = 0; i < KV_CONFIRM_PARAM_COUNT; ++i)
        p.blkConfirm[i].u4Enable = (word >> kConfirmParams[i].bit) & 1;

    // The rest is read in English whatever the platform language.
    KvCfgSetLangId(config, kLanguageEnglish);
    read.U4(kIdDevAuthAlg, &p.u4DevAuthAlgId);
    read.Text(kIdAppName, p.szAppName);
    read.Text(kIdCaName, p.szCaName);
    read.Text(kIdCompanyName, p.szCompanyName);
    p.u4AppMode = 0;
    // sizeof counts the terminator, so 9 bytes are copied for the 8 characters.
    std::memcpy(p.szAppNamePrefix, kAppNamePrefix, sizeof(kAppNamePrefix));
    read.Text(kIdManufacturer, p.szManufacturer);
    read.Text(kIdLibraryDesc, p.szLibraryDesc);
    read.Text(kIdTokenModel, p.szTokenModel);
    read.Bytes(kIdDefaultPinRecord, p.au1DefaultPinRecord, sizeof(p.au1DefaultPinRecord),
               &p.u4DefaultPinRecordLen);
    p.u4KeyGenProgress = 0;
    p.u4PinCacheStoreMode = 0;
    // Must follow the read of szAppName: an empty name gives 0, any other gives 1.
    p.u4FixedAppMode = p.szAppName[0] != '\0';
    return read.Result();
}

uint32_t LoadedCode(const ProductProfile *profile)
{
    // Acquire pairs with the release store in ProfileLoad: a thread that sees a nonzero code also
    // sees the fields written before it.
    return __atomic_load_n(&profile->u4ProductCode, __ATOMIC_ACQUIRE);
}

} // namespace

// Loads a profile at most once. When the code is already set, the records are ignored and KV_OK is
// returned; after a failure the code stays 0, so a later call tries again.
KvResult ProfileLoad(const uint8_t *records, uint32_t length, ProductProfile *profile)
{
    if (!profile)
        return KV_ERR_PARAM;
    if (LoadedCode(profile))
        return KV_OK;
    std::lock_guard<std::mutex> lock(g_loadMutex);
    // Another thread may have finished loading while this one waited for the mutex.
    if (LoadedCode(profile))
        return KV_OK;

    BlkCfgHandleTag *config = nullptr;
    KvResult rc = KvCfgInit(records, length, &config);
    if (rc != KV_OK)
        return rc;
    // Filled aside and published whole: a half-read record must never carry
    // the product code that marks it complete.
    ProductProfile local;
    std::memset(&local, 0, sizeof(local));
    uint32_t code = 0;
    rc = ReadProfile(config, local, &code);
    KvCfgRelease(config);
    // Zero means "not loaded" to LoadedCode, so it can't be accepted as a product code.
    if (rc == KV_OK && code == 0)
        rc = KV_ERR_INVALID_DATA;
    if (rc == KV_OK) {
        // Skips the first four bytes, which relies on u4ProductCode being the first member.
        // Copying them too would write the code field outside the atomic store.
        std::memcpy(reinterpret_cast<uint8_t *>(profile) + sizeof(uint32_t),
                    reinterpret_cast<const uint8_t *>(&local) + sizeof(uint32_t),
                    sizeof(local) - sizeof(uint32_t));
        // Must come last: once the code is nonzero, other threads read the profile without the
        // mutex.
        __atomic_store_n(&profile->u4ProductCode, code, __ATOMIC_RELEASE);
    }
    // The record held the default PINs.
    KvMemSafeClear(&local, sizeof(local));
    return rc;
}

// Hands out a pointer to the shared static profile, which the caller must not free; on a failed
// load the pointer is set to null.
KvResult HookGetProductProfile(ProductProfile **profile)
{
    if (!profile)
        return KV_ERR_PARAM;
    KvResult rc = ProfileLoad(KvConfigData(), KvConfigDataLen(), &g_profile);
    *profile = rc == KV_OK ? &g_profile : nullptr;
    return rc;
}
