// The list of present tokens and the hub of device events: raw slot events
// from the shim's monitor thread become model events through a fixed parser
// table and go to every registered handler that supports them.
#pragma once

#include "Object.h"
#include "kvbase/kv_ipc.h"

namespace korvane {

#define KV_DEVICE_TABLE_ROOM 32u
#define KV_HANDLER_TABLE_ROOM 128u
#define KV_EVENT_PARSER_COUNT 11u
#define KV_EVENT_TAG_ROOM 64u

// Raw event values that are not single flags of the token library.
#define KV_SLOT_EVENT_INSERT_EX 0x80000001u
#define KV_SLOT_EVENT_REMOVED_OTHER 0x200u

// Parsers answer 0 when the tag applies to the raw event.
typedef KvResult (*PFN_DeviceEventParser)(uint32_t flags, uint32_t tag, ICryptDevice *device);
struct BlkDeviceEventParserTag {
    uint32_t u4Tag;
    PFN_DeviceEventParser pfnParser;
};

class CDeviceManager : public IDeviceManager, public CObject {
public:
    // Holds a reference to the configuration (when given) for its lifetime.
    explicit CDeviceManager(IConfig *config);

    KvResult Init() override;
    KvResult Init(const char *libraryPath) override;
    KvResult SetUiLangId(uint32_t language) override;
    KvResult Final() override;
    ICryptDevice *GetDevice(uint32_t slot) override;
    ICryptDevice *GetDevice(const char *serial) override;
    uint32_t GetDeviceCount() override;
    ICryptDevice *EnumDevice(uint32_t &position) override;
    KvResult RegisterEventHandler(IDeviceEventHandler *handler) override;
    KvResult UnregisterEventHandler(IDeviceEventHandler *handler) override;
    KvResult UnregisterAllHandler() override;
    KvResult BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device) override;
    KvResult RetryFailedRefreshes() override;

    virtual KvResult OnSlotEvent(uint32_t slot, uint32_t flags);
    virtual KvResult AddDevice(uint32_t slot, ICryptDevice **out);
    virtual KvResult RemoveDevice(uint32_t slot);
    virtual EnBool IsDeviceExisted(uint32_t slot);
    virtual KvResult Lock();
    virtual KvResult Unlock();
    virtual KvResult GetEventParsers(BlkDeviceEventParserTag *entries, uint32_t *count);

    // The callback given to the shim: OnSlotEvent of the device manager.
    static void SlotEventCallBack(uint32_t slot, uint32_t flags);
    static KvResult CheckDeviceEvent(uint32_t flags, uint32_t tag, ICryptDevice *device);

protected:
    ~CDeviceManager() override;

private:
    // Keeps whether the entry's last refresh failed.
    void NoteRefresh(ICryptDevice *device, KvResult rc);
    // Takes the entry out of the table when it still holds it; the caller clears it.
    bool Forget(ICryptDevice *device);
    // The last free entry of the table, or -1.
    int FreeEntry();
    // The tags of a raw event in parser-table order; at most *count of them.
    KvResult ParseDeviceEvent(uint32_t flags, ICryptDevice *device, uint32_t *tags, uint32_t *count);

    static CDeviceManager *ms_pSingeltonDeviceManager;

    IConfig *m_pConfig;
    ICryptDevice *m_apDevices[KV_DEVICE_TABLE_ROOM];
    bool m_abRefreshFailed[KV_DEVICE_TABLE_ROOM]; // by entry, under the lock
    // Taken last, as the tree's lock (ManagerTool.h): under it no token is
    // asked, no handler called and no entry released.
    BlkMutexTag *m_hLock = nullptr;
    IDeviceEventHandler *m_apHandlers[KV_HANDLER_TABLE_ROOM];
    uint32_t m_u4Bindings = 0; // successful Init (path) calls not yet undone
};

} // namespace korvane
