// The token object: identity, state and the lists of applications and
// certificates.
#include "CryptDevice.h"

#include "SlotApi.h"
#include "TokenHold.h"

#include <string.h>

#include <new>

namespace korvane {

namespace {

constexpr uint32_t kMediaIdRoom = 64;
constexpr uint32_t kLabelRoom = 65;
constexpr uint32_t kCntRoomCount = 64;
constexpr uint32_t kCntRoomList = 128;
constexpr uint32_t kAppListRoom = 16897;
// Bit 28 of the token flags; IsActivated reads a set bit as not activated.
constexpr uint32_t kNotActivated = 1u << 28;
// Both key halves and the certificate.
constexpr uint32_t kPairWithCert = KV_CNT_KEY_PRIVATE | KV_CNT_KEY_CERT;

// Compares with the whole mask, so a pair that has a key but no certificate, or a certificate
// without its private half, does not count.
bool HasCert(const BlkCntKeyInfoTag &pair) { return (pair.u4Flags & kPairWithCert) == kPairWithCert; }

// Holds the list lock of a device for a scope.
class ListLock {
public:
    explicit ListLock(CCryptDevice *device) : m_pDevice(device) { m_pDevice->Lock(); }
    ~ListLock() { m_pDevice->Unlock(); }

private:
    CCryptDevice *m_pDevice;
};

// The entries of one of a device's lists, each referenced, copied under its
// list lock: the token is asked about them outside the lock, so a walk over
// the list never waits for the token.
template <typename Item, uint32_t N> class Taken {
public:
    // Empty slots are copied as null, so a loop over the entries must skip nulls.
    Taken(CCryptDevice *device, Item *const (&list)[N])
    {
        ListLock lock(device);
        for (uint32_t i = 0; i < N; ++i)
            if ((m_items[i] = list[i]))
                m_items[i]->AddRef();
    }
    ~Taken()
    {
        for (Item *&item : m_items)
            SafeRelease(item);
    }
    // A copy would release the same references a second time.
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
    Item *const *begin() const { return m_items; }
    Item *const *end() const { return m_items + N; }

private:
    Item *m_items[N];
};

// Takes the entry out of the list when it is still there; whether it was.
template <typename Item, uint32_t N> bool Drop(CCryptDevice *device, Item *(&list)[N], Item *entry)
{
    // Releases only the list's reference; a caller that walks a Taken copy still holds its own and
    // can go on using the entry. The result tells which caller removed the entry and so has to do
    // the clean-up that may happen only once.
    ListLock lock(device);
    for (Item *&listed : list)
        if (listed == entry) {
            SafeRelease(listed);
            return true;
        }
    return false;
}

// One refresh of a device's lists at a time: a listing drops the entries
// it did not name.
class RefreshTurn {
public:
    // Turns nest as well: RefreshData takes one and then calls ListApps and ListCerts, which take
    // it again. The mutex must therefore be re-entrant for its owner.
    explicit RefreshTurn(BlkMutexTag *lock) : m_hLock(lock)
    {
        if (m_hLock)
            KvMutexWait(m_hLock, KV_WAIT_INFINITE);
    }
    ~RefreshTurn()
    {
        if (m_hLock)
            KvMutexRelease(m_hLock);
    }
    RefreshTurn(const RefreshTurn &) = delete;
    RefreshTurn &operator=(const RefreshTurn &) = delete;

private:
    BlkMutexTag *m_hLock;
};

} // namespace

// The token identity is read once here and kept, so ClearApps can later check that the slot still
// holds the same token. When the token information cannot be read, m_bMultiApp keeps its initial
// value.
CCryptDevice::CCryptDevice(uint32_t slot, IDeviceManager *manager, EnBool defaultAppOnly)
    : m_u4SlotId(slot), m_token(ReadTokenId(slot)), m_pDeviceManager(manager),
      m_bDefaultAppOnly(defaultAppOnly)
{
    if (m_pDeviceManager)
        m_pDeviceManager->AddRef();
    KvMutexCreate(nullptr, &m_hLock);
    KvMutexCreate(nullptr, &m_hRefreshLock);
    // A null pointer marks a free slot in both lists, so they must be cleared before anything
    // searches them.
    memset(m_apCerts, 0, sizeof(m_apCerts));
    memset(m_apApps, 0, sizeof(m_apApps));
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    if (SlotGetTokenInfo(m_u4SlotId, &info) == KV_OK)
        m_bMultiApp = info.u4TokenType == 2 ? 1 : 0;
}

// The lists go first, because clearing them still takes the list lock; the mutexes are destroyed
// last.
CCryptDevice::~CCryptDevice()
{
    ClearCerts();
    ClearApps();
    SafeRelease(m_pDeviceManager);
    if (m_hLock)
        KvMutexDestroy(m_hLock);
    if (m_hRefreshLock)
        KvMutexDestroy(m_hRefreshLock);
}

KvResult CCryptDevice::Lock()
{
    return m_hLock ? KvMutexWait(m_hLock, KV_WAIT_INFINITE) : KV_ERR_INVALID_DATA;
}

KvResult CCryptDevice::Unlock() { return m_hLock ? KvMutexRelease(m_hLock) : KV_ERR_INVALID_DATA; }

// A token without multiple applications is addressed by its slot id, whatever handle is passed. In
// slot 3, handle 7 becomes 3 on such a token and stays 7 on a multi-application one.
uint32_t CCryptDevice::HandleOf(uint32_t handle) { return m_bMultiApp ? handle : m_u4SlotId; }

uint32_t CCryptDevice::GetSlotId() { return m_u4SlotId; }

BlkTokenIdTag CCryptDevice::GetTokenId() { return m_token; }

KvResult CCryptDevice::GetSn(char *sn, uint32_t size)
{
    char id[kMediaIdRoom];
    uint32_t len = sizeof(id);
    KvResult rc = SlotGetMediaId(m_u4SlotId, id, &len);
    if (rc != KV_OK)
        return rc;
    // The reported length is checked before it is used to read from the local buffer.
    if (len > sizeof(id))
        return KV_ERR_INVALID_DATA;
    return KvGetReturnString(id, len, sn, &size);
}

KvResult CCryptDevice::GetSn(wchar_t *sn, uint32_t size)
{
    char id[kMediaIdRoom];
    // One byte is held back for the terminator, because the conversion takes the text without a
    // length; that leaves 63 bytes for the id.
    uint32_t len = sizeof(id) - 1;
    KvResult rc = SlotGetMediaId(m_u4SlotId, id, &len);
    if (rc != KV_OK)
        return rc;
    if (len > sizeof(id) - 1)
        return KV_ERR_INVALID_DATA;
    id[len] = '\0';
    return KvMultiByteToWideChar(id, KV_CP_DEFAULT, sn, &size);
}

KvResult CCryptDevice::GetLabel(char *label, uint32_t size)
{
    BlkTokenInfoTag info;
    KvResult rc = GetTokenInfo(&info);
    if (rc != KV_OK)
        return rc;
    // The reported length is capped at the field size, so a larger value cannot make the copy read
    // past the label.
    uint32_t len = info.u4LabelLen < sizeof(info.au1Label) ? info.u4LabelLen : sizeof(info.au1Label);
    return KvGetReturnString(reinterpret_cast<const char *>(info.au1Label), len, label, &size);
}

KvResult CCryptDevice::GetLabel(wchar_t *label, uint32_t size)
{
    BlkTokenInfoTag info;
    KvResult rc = GetTokenInfo(&info);
    if (rc != KV_OK)
        return rc;
    char text[kLabelRoom];
    // The label field carries a length and no terminator, so the zero fill supplies it; kLabelRoom
    // must stay larger than au1Label.
    memset(text, 0, sizeof(text));
    uint32_t len = info.u4LabelLen < sizeof(info.au1Label) ? info.u4LabelLen : sizeof(info.au1Label);
    memcpy(text, info.au1Label, len);
    // A freshly formatted token has no label; the conversion refuses empty
    // text, and a failed name would keep the token's certificates out of the tree.
    if (text[0] == '\0') {
        if (!label || size == 0)
            return KV_ERR_PARAM;
        label[0] = L'\0';
        return KV_OK;
    }
    return KvMultiByteToWideChar(text, KV_CP_DEFAULT, label, &size);
}

EnBool CCryptDevice::IsPersonalKey() { return 1; }

EnBool CCryptDevice::IsEnterpriseKey() { return 0; }

EnBool CCryptDevice::IsDisconnected() { return 0; }

// A token whose information cannot be read is reported as activated.
EnBool CCryptDevice::IsActivated()
{
    BlkTokenInfoTag info;
    if (GetTokenInfo(&info) != KV_OK)
        return 1;
    return (info.u4Flags & kNotActivated) ? 0 : 1;
}

// A failed query answers 0, the same as a PIN that was changed.
EnBool CCryptDevice::IsUserPinOriginal()
{
    uint32_t unchanged = 0;
    if (SlotGetPinInfo(m_u4SlotId, 1, nullptr, nullptr, &unchanged) != KV_OK)
        return 0;
    return unchanged;
}

// The slot id passes through HandleOf unchanged on both kinds of token, so this form asks about
// the slot itself.
KvResult CCryptDevice::GetPinInfo(uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                                  EnBool *unchanged)
{
    return GetPinInfo(m_u4SlotId, pinType, maxTries, triesLeft, unchanged);
}

KvResult CCryptDevice::GetPinInfo(uint32_t handle, uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                                  EnBool *unchanged)
{
    return SlotGetPinInfo(HandleOf(handle), pinType, maxTries, triesLeft, unchanged);
}

EnBool CCryptDevice::IsSupportMultiApp() { return m_bMultiApp; }

KvResult CCryptDevice::GetTokenInfo(BlkTokenInfoTag *info)
{
    if (!info)
        return KV_ERR_PARAM;
    memset(info, 0, sizeof(*info));
    return SlotGetTokenInfo(m_u4SlotId, info);
}

// No profile is kept: both calls fail and leave the caller's buffer and length untouched.
KvResult CCryptDevice::GetUserProfile(uint8_t *, uint32_t *) { return KV_ERR_NOT_FOUND; }

KvResult CCryptDevice::UpdateUserProfile(uint8_t *, uint32_t) { return KV_ERR_NOT_FOUND; }

// ---- Counting and enumerating ----------------------------------------------------

uint32_t CCryptDevice::CountCerts(uint32_t app)
{
    // Asks the token library and not the kept list, so the count can differ from what EnumCert
    // walks. A failure at one container makes the whole result 0, not a partial count.
    uint32_t handles[kCntRoomCount];
    uint32_t count = kCntRoomCount;
    if (SlotCntList(app, handles, &count) != KV_OK || count > kCntRoomCount)
        return 0;
    uint32_t certs = 0;
    for (uint32_t i = 0; i < count; ++i) {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        if (SlotCntGetInfo(handles[i], &info) != KV_OK)
            return 0;
        // Each container adds 0, 1 or 2, as its signature pair and its exchange pair can each have
        // a certificate.
        certs += HasCert(info.blkSignKey) + HasCert(info.blkExchangeKey);
    }
    return certs;
}

uint32_t CCryptDevice::GetCertCount() { return CountCerts(m_u4SlotId); }

uint32_t CCryptDevice::GetCertCount(uint32_t app) { return CountCerts(HandleOf(app)); }

// The position is a slot index that starts at 0 and is moved past the entry returned. With slots 0
// and 3 filled, the calls return slot 0 (position 1), slot 3 (position 4) and then null. The
// caller releases each certificate.
ICert *CCryptDevice::EnumCert(uint32_t &position)
{
    ListLock lock(this);
    if (position >= KV_DEVICE_CERT_ROOM)
        return nullptr;
    for (uint32_t i = position; i < KV_DEVICE_CERT_ROOM; ++i)
        if (m_apCerts[i]) {
            position = i + 1;
            m_apCerts[i]->AddRef();
            return m_apCerts[i];
        }
    position = KV_DEVICE_CERT_ROOM;
    return nullptr;
}

ICert *CCryptDevice::EnumCert(uint32_t app, uint32_t &position)
{
    ListLock lock(this);
    while (position < KV_DEVICE_CERT_ROOM) {
        ICert *cert = m_apCerts[position++];
        // The low 16 bits of a container handle are its application: 0x00020005 belongs to
        // application 5. The other side is compared unmasked, so app must be a plain 16-bit
        // handle.
        if (cert && (cert->GetCntHandle() & 0xFFFFu) == app) {
            cert->AddRef();
            return cert;
        }
    }
    return nullptr;
}

// A container can be listed twice, once for each key pair, so the handle alone does not identify a
// certificate. The caller owns the returned reference.
ICert *CCryptDevice::GetCert(uint32_t cnt, uint32_t keySpec)
{
    ListLock lock(this);
    for (ICert *cert : m_apCerts)
        if (cert && cert->GetCntHandle() == cnt && cert->GetKeySpec() == keySpec) {
            cert->AddRef();
            return cert;
        }
    return nullptr;
}

IApplication *CCryptDevice::EnumApp(uint32_t &position)
{
    ListLock lock(this);
    if (position >= KV_DEVICE_APP_ROOM)
        return nullptr;
    for (uint32_t i = position; i < KV_DEVICE_APP_ROOM; ++i)
        if (m_apApps[i]) {
            position = i + 1;
            m_apApps[i]->AddRef();
            return m_apApps[i];
        }
    position = KV_DEVICE_APP_ROOM;
    return nullptr;
}

// The default application is the one whose handle SlotHandleApp maps to 0. An application that
// cannot be read before it is reached ends the search with null.
IApplication *CCryptDevice::GetDefaultApp()
{
    const Taken<IApplication, KV_DEVICE_APP_ROOM> apps(this, m_apApps);
    for (IApplication *app : apps) {
        if (!app)
            continue;
        BlkAppInfoTag info;
        memset(&info, 0, sizeof(info));
        if (SlotAppGetInfo(app->GetAppHandle(), &info) != KV_OK)
            return nullptr;
        if (SlotHandleApp(app->GetAppHandle()) == 0) {
            // The Taken copy drops its references on return, so the caller needs one of its own.
            app->AddRef();
            return app;
        }
    }
    return nullptr;
}

// A token without multiple applications counts 0, and default-only mode answers 1 without looking
// at the list. Otherwise the filled slots are counted, and the reference from each EnumApp is
// given back.
uint32_t CCryptDevice::GetAppCount()
{
    if (!m_bMultiApp)
        return 0;
    if (m_bDefaultAppOnly)
        return 1;
    uint32_t count = 0, position = 0;
    while (IApplication *app = EnumApp(position)) {
        app->Release();
        ++count;
    }
    return count;
}

// ---- List maintenance --------------------------------------------------------------

KvResult CCryptDevice::RefreshData()
{
    // One turn spans both listings, so a ClearData on another thread cannot run between them.
    // Applications come first because ListCerts walks that list to find the containers.
    RefreshTurn turn(m_hRefreshLock);
    KvResult rc = KV_OK;
    if (m_bMultiApp) {
        rc = ListApps();
        if (rc != KV_OK)
            return rc;
    }
    return ListCerts();
}

KvResult CCryptDevice::ClearData()
{
    // After a listing under way, which would list again what this clears.
    RefreshTurn turn(m_hRefreshLock);
    KvResult rc = ClearCerts();
    if (rc == KV_OK && m_bMultiApp)
        rc = ClearApps();
    return rc;
}

KvResult CCryptDevice::ListApps()
{
    RefreshTurn turn(m_hRefreshLock);
    // Entries that no longer answer go first, which frees their slots for the applications found
    // below.
    ClearDelectApp();
    char *names = new (std::nothrow) char[kAppListRoom];
    if (!names)
        return KV_ERR_NO_MEMORY;
    memset(names, 0, kAppListRoom);
    uint32_t len = kAppListRoom;
    KvResult rc = SlotAppEnum(m_u4SlotId, names, &len);
    if (rc != KV_OK || names[0] == '\0') {
        delete[] names;
        return rc;
    }
    // The list ends with an empty name or at the end of what was written;
    // the last byte of the buffer stays 0, so every name is terminated.
    if (len > kAppListRoom - 1)
        len = kAppListRoom - 1;
    // The names lie one after another, each with its terminator. In "A", 0, "BC", 0, 0 the walk
    // starts at 0, moves to 2 and then to 5, where the empty name ends it.
    for (uint32_t at = 0; at < len && names[at] != '\0';) {
        const char *name = names + at;
        at += uint32_t(strlen(name)) + 1;
        uint32_t app = 0;
        rc = SlotAppOpen(m_u4SlotId, name, &app);
        if (rc != KV_OK)
            break;
        if (!m_bDefaultAppOnly) {
            rc = InsertApp(app);
            continue;
        }
        BlkAppInfoTag info;
        memset(&info, 0, sizeof(info));
        rc = SlotAppGetInfo(app, &info);
        if (rc != KV_OK)
            break;
        // In default-only mode every application has to be opened to learn its number; the one
        // numbered 0 is listed and the others are closed again at once.
        rc = SlotHandleApp(app) == 0 ? InsertApp(app) : SlotAppClose(app);
        if (rc != KV_OK && SlotHandleApp(app) != 0)
            break;
    }
    delete[] names;
    return rc;
}

KvResult CCryptDevice::ClearApps()
{
    IApplication *apps[KV_DEVICE_APP_ROOM];
    {
        // The entries are moved out under the lock and closed after it, so nobody waits for the
        // token while holding the list. Other threads see an empty list from here on.
        ListLock lock(this);
        memcpy(apps, m_apApps, sizeof(apps));
        memset(m_apApps, 0, sizeof(m_apApps));
    }
    // A handle is closed only in the context of this object's token: once
    // another token took the slot, the same handle names that token's opening.
    CTokenHold hold(m_u4SlotId, m_token);
    for (IApplication *&app : apps)
        if (app) {
            // If the hold fails, the handle is left alone, but the object is still released.
            if (hold.Status() == KV_OK)
                SlotAppClose(app->GetAppHandle());
            SafeRelease(app);
        }
    return KV_OK;
}

KvResult CCryptDevice::ClearDelectApp()
{
    const Taken<IApplication, KV_DEVICE_APP_ROOM> apps(this, m_apApps);
    for (IApplication *app : apps) {
        if (!app)
            continue;
        BlkAppInfoTag info;
        memset(&info, 0, sizeof(info));
        // An application whose information cannot be read counts as deleted. Drop decides who
        // closes the handle, so two threads that notice the same loss do not both close it.
        if (SlotAppGetInfo(app->GetAppHandle(), &info) != KV_OK && Drop(this, m_apApps, app))
            SlotAppClose(app->GetAppHandle());
    }
    return KV_OK;
}

// Takes over an opened handle. The search goes on past a free slot, because the same handle may be
// listed further along; only then is the last free slot used.
KvResult CCryptDevice::InsertApp(uint32_t handle)
{
    {
        ListLock lock(this);
        int free = -1;
        bool listed = false;
        for (uint32_t i = 0; i < KV_DEVICE_APP_ROOM && !listed; ++i) {
            if (!m_apApps[i])
                free = int(i);
            else
                listed = m_apApps[i]->GetAppHandle() == handle;
        }
        if (!listed) {
            if (free < 0)
                return KV_ERR_BUFFER_TOO_SMALL;
            m_apApps[free] = IManagerFactory::GetInstance()->CreateApp(this, handle);
            return m_apApps[free] ? KV_OK : KV_ERR_NO_MEMORY;
        }
    }
    // Already listed: the new opening is closed again.
    return SlotAppClose(handle);
}

// The caller must hold the list lock and pass KV_DEVICE_CERT_ROOM flags; flag i belongs to slot i
// of m_apCerts.
void CCryptDevice::MarkListed(uint32_t cnt, uint32_t keySpec, bool *listed)
{
    for (uint32_t i = 0; i < KV_DEVICE_CERT_ROOM; ++i)
        if (m_apCerts[i] && m_apCerts[i]->GetCntHandle() == cnt && m_apCerts[i]->GetKeySpec() == keySpec)
            listed[i] = true;
}

// Adds the certificates of one application and flags those it saw. An error ends it early and is
// passed up, which keeps ListCerts from dropping entries that were simply not reached.
KvResult CCryptDevice::ListCertsOf(uint32_t app, bool *listed)
{
    uint32_t handles[kCntRoomList];
    uint32_t count = kCntRoomList;
    KvResult rc = SlotCntList(app, handles, &count);
    if (rc != KV_OK)
        return rc;
    if (count > kCntRoomList)
        return KV_ERR_INVALID_DATA;
    for (uint32_t i = 0; i < count; ++i) {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        rc = SlotCntGetInfo(handles[i], &info);
        if (rc != KV_OK)
            return rc;
        // A full list refuses the certificate; the listing goes on.
        const struct {
            // Key spec 2 stands for the signature pair and 1 for the exchange pair, the same
            // mapping ClearDeletedCert uses.
            uint32_t keySpec;
            const BlkCntKeyInfoTag &pair;
        } halves[] = {{2, info.blkSignKey}, {1, info.blkExchangeKey}};
        for (const auto &half : halves)
            if (HasCert(half.pair)) {
                // Inserting and flagging share one hold of the lock, so the slot cannot change in
                // between. A certificate already listed is flagged too, which is what keeps it in
                // the list.
                ListLock lock(this);
                InsertCert(handles[i], half.keySpec);
                MarkListed(handles[i], half.keySpec, listed);
            }
    }
    return KV_OK;
}

// Works in three steps: drop entries known to be gone, add and flag what the token names, then
// drop what stayed unflagged. After an error the last step is skipped and the older entries
// remain.
KvResult CCryptDevice::ListCerts()
{
    RefreshTurn turn(m_hRefreshLock);
    ClearDeletedCert();
    bool listed[KV_DEVICE_CERT_ROOM] = {};
    KvResult rc = KV_OK;
    if (!m_bMultiApp) {
        rc = ListCertsOf(m_u4SlotId, listed);
    } else {
        uint32_t position = 0;
        while (IApplication *app = EnumApp(position)) {
            rc = ListCertsOf(app->GetAppHandle(), listed);
            // The reference from EnumApp is given back before the result is tested, so leaving the
            // loop early does not leak it.
            app->Release();
            if (rc != KV_OK)
                break;
        }
    }
    // A listing read to its end is what the card holds: an entry it did not
    // name is gone, even when the library's kept information of its container
    // still showed a certificate (a change whose answer was lost, which the
    // library learns of when it reads the list again).
    if (rc == KV_OK) {
        ListLock lock(this);
        for (uint32_t i = 0; i < KV_DEVICE_CERT_ROOM; ++i)
            if (m_apCerts[i] && !listed[i])
                SafeRelease(m_apCerts[i]);
    }
    return rc;
}

KvResult CCryptDevice::ClearCerts()
{
    ListLock lock(this);
    for (ICert *&cert : m_apCerts)
        SafeRelease(cert);
    return KV_OK;
}

// Runs ahead of a listing so that the slots of vanished certificates are free for new ones. The
// token is asked outside the list lock, on referenced copies.
KvResult CCryptDevice::ClearDeletedCert()
{
    const Taken<ICert, KV_DEVICE_CERT_ROOM> certs(this, m_apCerts);
    for (ICert *cert : certs) {
        if (!cert)
            continue;
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        bool gone = SlotCntGetInfo(cert->GetCntHandle(), &info) != KV_OK;
        if (!gone) {
            const BlkCntKeyInfoTag &pair = cert->GetKeySpec() == 2 ? info.blkSignKey : info.blkExchangeKey;
            // An entry goes when its container cannot be read or its own key pair no longer shows
            // a certificate; the container's other pair does not matter.
            gone = (pair.u4Flags & KV_CNT_KEY_CERT) == 0;
        }
        if (gone)
            Drop(this, m_apCerts, cert);
    }
    return KV_OK;
}

// Inserting a pair that is already listed succeeds and changes nothing, so repeated listings keep
// the existing objects. The whole list is searched before a free slot is used, as a duplicate may
// stand behind it.
KvResult CCryptDevice::InsertCert(uint32_t cnt, uint32_t keySpec)
{
    ListLock lock(this);
    int free = -1;
    for (uint32_t i = 0; i < KV_DEVICE_CERT_ROOM; ++i) {
        if (!m_apCerts[i])
            free = int(i);
        else if (m_apCerts[i]->GetCntHandle() == cnt && m_apCerts[i]->GetKeySpec() == keySpec)
            return KV_OK;
    }
    if (free < 0)
        return KV_ERR_BUFFER_TOO_SMALL;
    m_apCerts[free] = IManagerFactory::GetInstance()->CreateCert(this, cnt, keySpec);
    return m_apCerts[free] ? KV_OK : KV_ERR_NO_MEMORY;
}

} // namespace korvane
