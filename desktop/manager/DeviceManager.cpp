/*
 * Keeps a table of the tokens in the slots and turns raw slot events into notices for registered
 * handlers. The library reports an event through SlotEventCallBack to OnSlotEvent of the current
 * manager, which updates the table, refreshes the token's data, runs the parser table and
 * broadcasts the tags it finds. One lock guards the device table, the refresh flags and the
 * handlers; pointers are copied with an added reference under it and used after the unlock.
 * Devices returned by GetDevice, EnumDevice and AddDevice carry a reference that the caller
 * releases.
 */
#include "DeviceManager.h"

#include "ManagerFactory.h"
#include "SlotApi.h"
#include "TokenHold.h"

#include <string.h>

namespace korvane {

namespace {

constexpr uint32_t kMediaIdRoom = 64;
constexpr uint32_t kSerialRoom = 65;

// The order here is the order in which handlers hear of one raw event: DEVICE_EVENT_INSERT comes
// before DEVICE_EVENT_DEFAULT_PIN, and DEVICE_EVENT_REMOVE before DEVICE_EVENT_LAST_REMOVED.
const BlkDeviceEventParserTag kEventParsers[KV_EVENT_PARSER_COUNT] = {
    {DEVICE_EVENT_INSERT, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_INSERT_EX, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_4, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_REMOVE, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_DEFAULT_PIN, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_8, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_40, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_80, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_100, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_CHANGED_10, CDeviceManager::CheckDeviceEvent},
    {DEVICE_EVENT_LAST_REMOVED, CDeviceManager::CheckDeviceEvent},
};

bool IsInsertion(uint32_t flags) { return flags == SLOT_EVENT_INSERTED || flags == KV_SLOT_EVENT_INSERT_EX; }

bool IsRemoval(uint32_t flags) { return flags == SLOT_EVENT_REMOVED || flags == KV_SLOT_EVENT_REMOVED_OTHER; }

// Compares the id the object reports with the one read from the slot now. AddDevice needs this
// because the slot number alone does not show that the token was swapped.
bool HoldsSameToken(ICryptDevice *device, uint32_t slot)
{
    const BlkTokenIdTag mine = device->GetTokenId(), now = ReadTokenId(slot);
    return memcmp(&mine, &now, sizeof(mine)) == 0;
}

} // namespace

CDeviceManager *CDeviceManager::ms_pSingeltonDeviceManager = nullptr;

CDeviceManager::CDeviceManager(IConfig *config) : m_pConfig(config)
{
    if (m_pConfig)
        m_pConfig->AddRef();
    memset(m_apDevices, 0, sizeof(m_apDevices));
    memset(m_abRefreshFailed, 0, sizeof(m_abRefreshFailed));
    memset(m_apHandlers, 0, sizeof(m_apHandlers));
    ms_pSingeltonDeviceManager = this;
    KvMutexCreate(nullptr, &m_hLock);
}

// The lock is destroyed last because Final and UnregisterAllHandler both take it. The static
// pointer is cleared only while it names this object, so a manager created later keeps receiving
// events.
CDeviceManager::~CDeviceManager()
{
    Final();
    UnregisterAllHandler();
    if (ms_pSingeltonDeviceManager == this)
        ms_pSingeltonDeviceManager = nullptr;
    CManagerFactory::ForgetSingleton(this);
    SafeRelease(m_pConfig);
    if (m_hLock)
        KvMutexDestroy(m_hLock);
}

KvResult CDeviceManager::Lock()
{
    return m_hLock ? KvMutexWait(m_hLock, KV_WAIT_INFINITE) : KV_ERR_INVALID_DATA;
}

KvResult CDeviceManager::Unlock() { return m_hLock ? KvMutexRelease(m_hLock) : KV_ERR_INVALID_DATA; }

KvResult CDeviceManager::Init() { return KV_ERR_PARAM; }

KvResult CDeviceManager::Init(const char *libraryPath)
{
    KvResult rc = SlotLibInitA(libraryPath, SlotEventCallBack);
    if (rc == KV_OK)
        ++m_u4Bindings;
    return rc;
}

KvResult CDeviceManager::SetUiLangId(uint32_t language) { return SlotUiSetLang(language); }

KvResult CDeviceManager::Final()
{
    // The monitor thread stops before the table empties, so no event races it.
    // Only the bindings this object made are dropped: a second Final (the
    // destructor's) must not release another user's binding of the library.
    // A failed unbinding keeps the client's reference, so it stays counted
    // here and the next Final tries again.
    while (m_u4Bindings > 0 && SlotLibFinal() == KV_OK)
        --m_u4Bindings;
    // EnumDevice moves position past the entry it returns, so removing that entry does not disturb
    // the walk. Two references go per device: RemoveDevice drops the table's, Release the one
    // EnumDevice added.
    for (uint32_t position = 0; ICryptDevice *device = EnumDevice(position);) {
        RemoveDevice(device->GetSlotId());
        device->Release();
    }
    return KV_OK;
}

ICryptDevice *CDeviceManager::GetDevice(uint32_t slot)
{
    Lock();
    ICryptDevice *found = nullptr;
    for (ICryptDevice *device : m_apDevices)
        if (device && device->GetSlotId() == slot) {
            found = device;
            found->AddRef();
            break;
        }
    Unlock();
    return found;
}

ICryptDevice *CDeviceManager::GetDevice(const char *serial)
{
    if (!serial)
        return nullptr;
    // The tokens are asked outside the lock.
    ICryptDevice *listed[KV_DEVICE_TABLE_ROOM];
    Lock();
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM; ++i)
        if ((listed[i] = m_apDevices[i]))
            listed[i]->AddRef();
    Unlock();
    ICryptDevice *found = nullptr;
    bool asking = true;
    // Once asking is false no further token is asked, but the loop runs on to release the
    // references taken above. A match is set to null in listed, so its reference survives for the
    // caller.
    for (ICryptDevice *&device : listed) {
        if (asking && device) {
            char sn[kSerialRoom];
            asking = device->GetSn(sn, sizeof(sn)) == KV_OK;
            if (asking && strcmp(sn, serial) == 0) {
                found = device;
                device = nullptr;
                asking = false;
            }
        }
        SafeRelease(device);
    }
    return found;
}

uint32_t CDeviceManager::GetDeviceCount()
{
    Lock();
    uint32_t count = 0;
    for (ICryptDevice *device : m_apDevices)
        count += device ? 1 : 0;
    Unlock();
    return count;
}

// Start with position 0 and pass it back unchanged. With only entry 31 filled, the first call
// returns that device and sets position to 32; the next returns null. The lock is held for one
// call at a time, so the table may change between calls.
ICryptDevice *CDeviceManager::EnumDevice(uint32_t &position)
{
    if (position >= KV_DEVICE_TABLE_ROOM)
        return nullptr;
    Lock();
    ICryptDevice *found = nullptr;
    uint32_t i = position;
    for (; i < KV_DEVICE_TABLE_ROOM; ++i)
        if (m_apDevices[i]) {
            found = m_apDevices[i];
            found->AddRef();
            break;
        }
    position = found ? i + 1 : KV_DEVICE_TABLE_ROOM;
    Unlock();
    return found;
}

// The handler table is changed and read under the lock, so a handler that
// goes while the monitor thread is still delivering an event is never used
// after its release; handlers themselves are called outside the lock, and
// so is every call of the token library: the lock is never held while a
// call waits for the token (another program may hold it for long).
KvResult CDeviceManager::RegisterEventHandler(IDeviceEventHandler *handler)
{
    Lock();
    KvResult rc = KV_ERR_BUFFER_TOO_SMALL;
    for (IDeviceEventHandler *&entry : m_apHandlers)
        if (!entry) {
            entry = handler;
            if (handler)
                handler->AddRef();
            rc = KV_OK;
            break;
        }
    Unlock();
    return rc;
}

// The reference is dropped after the unlock, since the last release may run the handler's
// destructor. A handler that is not registered is no error.
KvResult CDeviceManager::UnregisterEventHandler(IDeviceEventHandler *handler)
{
    IDeviceEventHandler *gone = nullptr;
    Lock();
    for (IDeviceEventHandler *&entry : m_apHandlers)
        if (entry && entry == handler) {
            gone = entry;
            entry = nullptr;
            break;
        }
    Unlock();
    SafeRelease(gone);
    return KV_OK;
}

KvResult CDeviceManager::UnregisterAllHandler()
{
    IDeviceEventHandler *gone[KV_HANDLER_TABLE_ROOM];
    Lock();
    memcpy(gone, m_apHandlers, sizeof(gone));
    memset(m_apHandlers, 0, sizeof(m_apHandlers));
    Unlock();
    for (IDeviceEventHandler *&entry : gone)
        SafeRelease(entry);
    return KV_OK;
}

// Works on a snapshot, so a handler may register or unregister others while it is called; the
// change counts from the next broadcast.
KvResult CDeviceManager::BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device)
{
    IDeviceEventHandler *handlers[KV_HANDLER_TABLE_ROOM];
    Lock();
    for (uint32_t i = 0; i < KV_HANDLER_TABLE_ROOM; ++i) {
        handlers[i] = m_apHandlers[i];
        if (handlers[i])
            handlers[i]->AddRef();
    }
    Unlock();
    for (IDeviceEventHandler *&handler : handlers) {
        if (handler && handler->IsEventSupported(tag) == 1) {
            // This reference passes to the handler, which has to release the device; nothing here
            // takes it back.
            if (device)
                device->AddRef();
            handler->HandleEvent(tag, device);
        }
        SafeRelease(handler);
    }
    return KV_OK;
}

EnBool CDeviceManager::IsDeviceExisted(uint32_t slot)
{
    char id[kMediaIdRoom];
    uint32_t len = sizeof(id);
    return SlotGetMediaId(slot, id, &len) == KV_OK ? 1 : 0;
}

// ClearData is called even while others hold references to the object, as OnSlotEvent does when it
// goes on to announce the removal.
KvResult CDeviceManager::RemoveDevice(uint32_t slot)
{
    ICryptDevice *gone = nullptr;
    Lock();
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM && !gone; ++i)
        if (m_apDevices[i] && m_apDevices[i]->GetSlotId() == slot) {
            gone = m_apDevices[i];
            m_apDevices[i] = nullptr;
            m_abRefreshFailed[i] = false;
        }
    Unlock();
    if (!gone)
        return KV_ERR_NOT_FOUND;
    gone->ClearData();
    gone->Release();
    return KV_OK;
}

// Matches the object and not the slot number, so a newer device of the same slot stays listed. On
// true the table's reference passes to the caller.
bool CDeviceManager::Forget(ICryptDevice *device)
{
    bool forgotten = false;
    Lock();
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM && !forgotten; ++i)
        if (m_apDevices[i] == device) {
            m_apDevices[i] = nullptr;
            m_abRefreshFailed[i] = false;
            forgotten = true;
        }
    Unlock();
    return forgotten;
}

void CDeviceManager::NoteRefresh(ICryptDevice *device, KvResult rc)
{
    Lock();
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM; ++i)
        if (m_apDevices[i] == device)
            m_abRefreshFailed[i] = rc != KV_OK;
    Unlock();
}

// A device that fails again stays flagged for the next call; one that succeeds loses its flag
// before the handlers hear of it.
KvResult CDeviceManager::RetryFailedRefreshes()
{
    ICryptDevice *due[KV_DEVICE_TABLE_ROOM] = {};
    Lock();
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM; ++i)
        if (m_apDevices[i] && m_abRefreshFailed[i]) {
            due[i] = m_apDevices[i];
            due[i]->AddRef();
        }
    Unlock();
    for (ICryptDevice *&device : due) {
        if (!device)
            continue;
        const KvResult rc = device->RefreshData();
        NoteRefresh(device, rc);
        // Announced as the token's own change notice would be.
        if (rc == KV_OK)
            BroadcastMessage(DEVICE_EVENT_CHANGED_10, device);
        SafeRelease(device);
    }
    return KV_OK;
}

// The token is asked outside the lock; the table changes under it.
KvResult CDeviceManager::AddDevice(uint32_t slot, ICryptDevice **out)
{
    // A token already listed keeps its object. A failed refresh is noted for RetryFailedRefreshes,
    // yet the call succeeds, and the reference from GetDevice goes on to the caller.
    if (ICryptDevice *device = GetDevice(slot)) {
        if (HoldsSameToken(device, slot)) {
            NoteRefresh(device, device->RefreshData());
            *out = device;
            return KV_OK;
        }
        // Another token took the slot and the removal of the entry's one
        // went unseen: the entry goes, so that nothing done on the new
        // token goes through the object of the one that left.
        if (Forget(device)) {
            // Forget handed over the table's reference, which is released here; the Release after
            // this block drops the one from GetDevice.
            device->ClearData();
            device->Release();
        }
        device->Release();
    }
    // A full table is refused before the token is asked. The check is repeated under the lock
    // below, as the table may fill while CreateDevice runs.
    if (FreeEntry() < 0)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!IsDeviceExisted(slot))
        return KV_ERR_NOT_FOUND;
    ICryptDevice *device = IManagerFactory::GetInstance()->CreateDevice(slot, this);
    if (!device)
        return KV_ERR_NO_MEMORY;
    Lock();
    const int free = FreeEntry();
    if (free >= 0) {
        m_apDevices[free] = device;
        m_abRefreshFailed[free] = false;
        device->AddRef();
    }
    Unlock();
    if (free < 0) {
        device->Release();
        return KV_ERR_BUFFER_TOO_SMALL;
    }
    *out = device;
    return KV_OK;
}

// The loop has no break, so the highest free index wins: an empty table gives 31, then 30.
// AddDevice calls this with the lock held, so the lock must let its owner take it again.
int CDeviceManager::FreeEntry()
{
    Lock();
    int free = -1;
    for (uint32_t i = 0; i < KV_DEVICE_TABLE_ROOM; ++i)
        if (!m_apDevices[i])
            free = int(i);
    Unlock();
    return free;
}

KvResult CDeviceManager::GetEventParsers(BlkDeviceEventParserTag *entries, uint32_t *count)
{
    if (!count)
        return KV_ERR_PARAM;
    uint32_t room = *count;
    *count = KV_EVENT_PARSER_COUNT;
    if (!entries)
        return KV_OK;
    if (room < KV_EVENT_PARSER_COUNT)
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(entries, kEventParsers, sizeof(kEventParsers));
    return KV_OK;
}

// The raw value is compared as a whole, not bit by bit: 0x14 matches neither
// DEVICE_EVENT_CHANGED_4 nor DEVICE_EVENT_CHANGED_10. KV_ERR_NOT_FOUND just means that the tag
// does not apply.
KvResult CDeviceManager::CheckDeviceEvent(uint32_t flags, uint32_t tag, ICryptDevice *device)
{
    bool applies = false;
    switch (tag) {
    case DEVICE_EVENT_INSERT:
        applies = flags == SLOT_EVENT_INSERTED;
        break;
    case DEVICE_EVENT_INSERT_EX:
        applies = flags == KV_SLOT_EVENT_INSERT_EX;
        break;
    case DEVICE_EVENT_CHANGED_4:
        applies = flags == 0x4;
        break;
    case DEVICE_EVENT_REMOVE:
        applies = flags == SLOT_EVENT_REMOVED;
        break;
    case DEVICE_EVENT_DEFAULT_PIN:
        applies = IsInsertion(flags) && device && device->IsUserPinOriginal() == 1;
        break;
    case DEVICE_EVENT_CHANGED_8:
        applies = flags == 0x8;
        break;
    case DEVICE_EVENT_CHANGED_40:
        applies = flags == 0x40;
        break;
    case DEVICE_EVENT_CHANGED_80:
        applies = flags == 0x80;
        break;
    case DEVICE_EVENT_CHANGED_100:
        applies = flags == 0x100;
        break;
    case DEVICE_EVENT_CHANGED_10:
        applies = flags == 0x10;
        break;
    case DEVICE_EVENT_LAST_REMOVED:
        // Relies on OnSlotEvent taking the token out of the table before it parses; otherwise the
        // last token would still be counted.
        applies = IsRemoval(flags) && ms_pSingeltonDeviceManager &&
                  ms_pSingeltonDeviceManager->GetDeviceCount() == 0;
        break;
    default:
        break;
    }
    return applies ? KV_OK : KV_ERR_NOT_FOUND;
}

// On entry *count is the room in tags, on success the number written. One raw event may give
// several tags; none at all is KV_OK with a count of 0.
KvResult CDeviceManager::ParseDeviceEvent(uint32_t flags, ICryptDevice *device, uint32_t *tags,
                                          uint32_t *count)
{
    BlkDeviceEventParserTag parsers[128];
    uint32_t parserCount = 128;
    KvResult rc = GetEventParsers(parsers, &parserCount);
    if (rc != KV_OK)
        return rc;
    uint32_t found = 0;
    for (uint32_t i = 0; i < parserCount && i < 128; ++i) {
        if (!parsers[i].pfnParser || parsers[i].pfnParser(flags, parsers[i].u4Tag, device) != KV_OK)
            continue;
        if (found >= *count)
            return KV_ERR_BUFFER_TOO_SMALL;
        tags[found++] = parsers[i].u4Tag;
    }
    *count = found;
    return KV_OK;
}

// On the monitor thread, one event after another.
KvResult CDeviceManager::OnSlotEvent(uint32_t slot, uint32_t flags)
{
    ICryptDevice *device = nullptr;
    KvResult rc = KV_OK;
    if (IsInsertion(flags)) {
        rc = AddDevice(slot, &device);
    } else {
        // The reference is taken before RemoveDevice, so the object survives to be announced. The
        // slot is asked first because a token may be present again by now, and then the entry
        // stays.
        device = GetDevice(slot);
        if (IsRemoval(flags) && !IsDeviceExisted(slot))
            RemoveDevice(slot);
    }
    if (!device)
        return rc != KV_OK ? rc : KV_ERR_NOT_FOUND;
    if (rc != KV_OK) {
        device->Release();
        return rc;
    }
    // A removed token is not asked for its data. For other events a failed refresh is noted and
    // the event is still announced.
    if (!IsRemoval(flags))
        NoteRefresh(device, device->RefreshData());
    uint32_t tags[KV_EVENT_TAG_ROOM];
    uint32_t count = KV_EVENT_TAG_ROOM;
    rc = ParseDeviceEvent(flags, device, tags, &count);
    if (rc != KV_OK) {
        device->Release();
        return rc;
    }
    for (uint32_t i = 0; i < count; ++i)
        BroadcastMessage(EnDeviceEventTag(tags[i]), device);
    device->Release();
    return KV_OK;
}

void CDeviceManager::SlotEventCallBack(uint32_t slot, uint32_t flags)
{
    if (ms_pSingeltonDeviceManager)
        ms_pSingeltonDeviceManager->OnSlotEvent(slot, flags);
}

} // namespace korvane
