// The manager's object model: reference-counted interfaces over the tokens,
// their applications and certificates, the configuration, the device
// manager and the main tool manager. Operations are declared in the order of
// their virtual slots. Every operation that returns an interface pointer adds
// a reference for the caller, who releases it.
#pragma once

#include "kvslotapi.h"

#include <stdint.h>
#include <wchar.h>

namespace korvane {

// Plain aliases of uint32_t, not types of their own: the compiler accepts any integer for them,
// and overloads cannot be told apart by them.
typedef uint32_t EnBool;
typedef uint32_t EnRemoteOp;
typedef uint32_t EnUserTypeTag;

// Model events made from raw slot events.
enum EnDeviceEventTag : uint32_t {
    // The values are set explicitly and have gaps, so an event must not be used as an index. The
    // number in a CHANGED name is not its value either: DEVICE_EVENT_CHANGED_8 is 11 and
    // DEVICE_EVENT_CHANGED_10 is 16.
    DEVICE_EVENT_INSERT = 1,
    DEVICE_EVENT_INSERT_EX = 2,
    DEVICE_EVENT_CHANGED_4 = 3,
    // The import window reacts to this value alone; DEVICE_EVENT_REMOVE_EX does not hide it.
    DEVICE_EVENT_REMOVE = 4,
    DEVICE_EVENT_DEFAULT_PIN = 6,
    DEVICE_EVENT_CHANGED_8 = 11,
    DEVICE_EVENT_CHANGED_40 = 13,
    DEVICE_EVENT_CHANGED_80 = 14,
    DEVICE_EVENT_CHANGED_100 = 15,
    DEVICE_EVENT_CHANGED_10 = 16,
    DEVICE_EVENT_REMOVE_EX = 17,
    DEVICE_EVENT_LAST_REMOVED = 18,
};

// The token library's number for one attachment of a token to a slot (never
// all zeros); see TokenHold.h.
struct BlkTokenIdTag {
    // Raw bytes without a comparison operator, so two ids have to be compared bytewise, for
    // example with memcmp.
    uint8_t au1Id[8];
};

// Root of the reference counting. The interfaces derive from it virtually, so a class that
// combines one with CObject, as CManagerFactory does, has a single IObject and a single count. Two
// consequences: an IObject pointer cannot be turned back with static_cast, and pointers should be
// converted to IObject before comparison, as ForgetSingleton does.
class IObject {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    // Tells whether two pointers stand for the same thing; CImportCert::HandleEvent uses it to
    // match a removed device with the one it shows.
    virtual uint32_t GetObjedtId() = 0;

protected:
    // Protected, so code outside cannot delete through the interface and has to call Release.
    virtual ~IObject() {}
};

class ICryptDevice;

class IApplication : public virtual IObject {
public:
    virtual uint32_t GetAppHandle() = 0;
    virtual KvResult GetAppName(uint8_t *buffer, uint32_t *length) = 0;
    virtual ICryptDevice *GetDevice() = 0;
};

// A certificate is named by its device, container handle and key spec together, the three values
// CreateCert takes.
class ICert : public virtual IObject {
public:
    virtual uint32_t GetCntHandle() = 0;
    virtual uint32_t GetKeySpec() = 0;
    virtual EnBool IsSm2() = 0;
    // The text getters come in wchar_t and char forms chosen by the buffer's type, so a bare
    // nullptr is ambiguous and does not compile.
    virtual KvResult GetCntName(wchar_t *name, uint32_t size) = 0;
    virtual KvResult GetCntName(char *name, uint32_t size) = 0;
    virtual KvResult GetCertData(uint8_t *buffer, uint32_t *length) = 0;
    // Both date buffers must have the same character type; no overload mixes them.
    virtual KvResult GetDateInfo(int *daysLeft, wchar_t *notBefore, uint32_t beforeSize, wchar_t *notAfter,
                                 uint32_t afterSize) = 0;
    virtual KvResult GetDateInfo(int *daysLeft, char *notBefore, uint32_t beforeSize, char *notAfter,
                                 uint32_t afterSize) = 0;
    virtual KvResult GetCn(wchar_t *cn, uint32_t size) = 0;
    virtual KvResult GetCn(char *cn, uint32_t size) = 0;
    virtual KvResult GetDn(wchar_t *dn, uint32_t size) = 0;
    virtual KvResult GetDn(char *dn, uint32_t size) = 0;
    virtual ICryptDevice *GetDevice() = 0;
};

// Settings and texts are looked up by numeric id; the import window, for example, asks for
// 0x21003C to get its title.
class IConfig : public virtual IObject {
public:
    virtual KvResult GetProductLanguage(uint32_t *language) = 0;
    virtual KvResult SaveProductLanguage(uint32_t language) = 0;
    // Applies to this object; CreateConfig calls it on each new configuration before handing it
    // out.
    virtual KvResult SetLanguage(uint32_t language) = 0;
    // A literal 0 as second argument is ambiguous, because it converts equally well to a number
    // and to the pointer of the overload below. Write 0u for a default of zero.
    virtual uint32_t GetU4(uint32_t id, uint32_t defaultValue) = 0;
    virtual KvResult GetU4(uint32_t id, uint32_t *value) = 0;
    // The two-argument forms return a pointer and take a fallback text; the three-argument forms
    // fill the caller's buffer and return a status, which has to be checked before the buffer is
    // used.
    virtual const wchar_t *GetString(uint32_t id, const wchar_t *defaultText) = 0;
    virtual const char *GetString(uint32_t id, const char *defaultText) = 0;
    virtual KvResult GetString(uint32_t id, wchar_t *buffer, uint32_t size) = 0;
    virtual KvResult GetString(uint32_t id, char *buffer, uint32_t size) = 0;
    virtual KvResult GetValue(uint32_t id, uint8_t *buffer, uint32_t *length) = 0;
};

// Many operations exist with and without a leading handle or application. Both that and the PIN
// type are uint32_t, so the first argument changes meaning with the argument count: in
// VerifyPin(a, pin) it is the PIN type, in VerifyPin(a, b, pin) the handle.
class ICryptDevice : public virtual IObject {
public:
    // A slot can hold another token later, so the number alone does not identify one.
    // DoImportpfxCertGm passes GetTokenId along with it.
    virtual uint32_t GetSlotId() = 0;
    virtual KvResult GetSn(char *sn, uint32_t size) = 0;
    virtual KvResult GetSn(wchar_t *sn, uint32_t size) = 0;
    virtual KvResult GetLabel(char *label, uint32_t size) = 0;
    virtual KvResult GetLabel(wchar_t *label, uint32_t size) = 0;
    virtual EnBool IsPersonalKey() = 0;
    virtual EnBool IsEnterpriseKey() = 0;
    virtual uint32_t GetCertCount() = 0;
    virtual uint32_t GetCertCount(uint32_t app) = 0;
    // The position is a reference: the caller's variable carries the enumeration from call to
    // call, so keep the same one throughout and do not pass a literal. Each certificate returned
    // has to be released, also when the loop ends early.
    virtual ICert *EnumCert(uint32_t &position) = 0;
    virtual ICert *EnumCert(uint32_t app, uint32_t &position) = 0;
    virtual ICert *GetCert(uint32_t cnt, uint32_t keySpec) = 0;
    virtual EnBool IsUserPinOriginal() = 0;
    virtual EnBool IsActivated() = 0;
    virtual KvResult GetPinInfo(uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                                EnBool *unchanged) = 0;
    virtual KvResult GetPinInfo(uint32_t handle, uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                                EnBool *unchanged) = 0;
    virtual EnBool IsDisconnected() = 0;
    virtual KvResult PromptMsg(uint32_t status, uint32_t kind) = 0;
    virtual KvResult CheckAndAlertBlockedPin(uint32_t pinType) = 0;
    virtual KvResult CheckAndAlertBlockedPin(uint32_t handle, uint32_t pinType) = 0;
    virtual KvResult VerifyPin(uint32_t pinType, const char *pin) = 0;
    virtual KvResult VerifyPin(uint32_t handle, uint32_t pinType, const char *pin) = 0;
    virtual KvResult ChangePin(uint32_t pinType, const char *oldPin, const char *newPin) = 0;
    virtual KvResult ChangePin(uint32_t handle, uint32_t pinType, const char *oldPin, const char *newPin) = 0;
    // Takes neither the old nor the new PIN, unlike ChangePin, so the implementation has to get
    // them by itself.
    virtual KvResult ChangeOrginalPin(uint32_t pinType) = 0;
    virtual KvResult ChangeLabel(const char *label) = 0;
    virtual KvResult UnblockUserPin(const char *soPin, const char *newPin) = 0;
    virtual KvResult UnblockUserPin(uint32_t handle, const char *soPin, const char *newPin) = 0;
    virtual KvResult RemoteUnblockUserPin(const uint8_t *random, uint32_t randomLen, const uint8_t *response,
                                          uint32_t responseLen, const uint8_t *newPin,
                                          uint32_t newPinLen) = 0;
    virtual KvResult RemoteUnblockUserPin() = 0;
    virtual KvResult GetRemoteAuthParam(EnRemoteOp op, uint8_t *buffer, uint32_t *length) = 0;
    // Three neighbouring uint32_t arguments: swapping them compiles without complaint. DeleteCnt
    // takes no key spec, so its second argument is already the PIN type.
    virtual KvResult DeleteCert(uint32_t cnt, uint32_t keySpec, uint32_t pinType) = 0;
    virtual KvResult DeleteCnt(uint32_t cnt, uint32_t pinType) = 0;
    virtual KvResult DeleteApp(uint32_t app) = 0;
    virtual KvResult Format(EnBool ask) = 0;
    virtual KvResult Format(const BlkInitTokenParamTag *param, EnBool ask) = 0;
    virtual KvResult GetUserProfile(uint8_t *buffer, uint32_t *length) = 0;
    // The buffer is not const, so an implementation may write to it; do not pass data that has to
    // stay unchanged.
    virtual KvResult UpdateUserProfile(uint8_t *buffer, uint32_t length) = 0;
    virtual KvResult RefreshData() = 0;
    virtual KvResult ClearData() = 0;
    virtual KvResult Set2GSignTimeOut(uint32_t value) = 0;
    virtual KvResult RegisterFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType,
                                         uint8_t index, const char *alias) = 0;
    virtual KvResult UnregFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType,
                                      uint8_t index) = 0;
    virtual KvResult EnumFingerPrintInfo(uint32_t handle, uint32_t fingerType, BlkFpEnumInfoTag *info) = 0;
    virtual KvResult UnblockFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType) = 0;
    virtual KvResult VerifyFingerPrint(uint32_t handle, uint32_t pinType) = 0;
    // Works through the caller's position variable as EnumCert does, and every application
    // returned has to be released.
    virtual IApplication *EnumApp(uint32_t &position) = 0;
    virtual IApplication *GetDefaultApp() = 0;
    virtual uint32_t GetAppCount() = 0;
    virtual EnBool IsSupportMultiApp() = 0;
    virtual KvResult GetTokenInfo(BlkTokenInfoTag *info) = 0;
    // The token this object stands for, as the library numbered it when the
    // object was made; operations on the object reach that token only.
    virtual BlkTokenIdTag GetTokenId() = 0;
};

// Events can arrive on the device-monitor thread, so an implementation has to guard what it shares
// with the GUI, as CImportCert does with its mutex.
class IDeviceEventHandler : public virtual IObject {
public:
    // A wait with a time limit can fail, hence the status; check it before relying on the lock.
    virtual KvResult Lock(uint32_t timeoutMs) = 0;
    virtual KvResult Unlock() = 0;
    virtual EnBool IsEventSupported(EnDeviceEventTag tag) = 0;
    // The handler owns the reference that comes with the device.
    virtual KvResult HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) = 0;
};

class IDeviceManager : public virtual IObject {
public:
    virtual KvResult Init() = 0;
    virtual KvResult Init(const char *libraryPath) = 0;
    virtual KvResult SetUiLangId(uint32_t language) = 0;
    virtual KvResult Final() = 0;
    // GetDevice(0) does not compile, because a literal 0 fits the slot number and the serial
    // pointer equally well. Use 0u or a uint32_t variable for slot 0.
    virtual ICryptDevice *GetDevice(uint32_t slot) = 0;
    virtual ICryptDevice *GetDevice(const char *serial) = 0;
    virtual uint32_t GetDeviceCount() = 0;
    virtual ICryptDevice *EnumDevice(uint32_t &position) = 0;
    virtual KvResult RegisterEventHandler(IDeviceEventHandler *handler) = 0;
    virtual KvResult UnregisterEventHandler(IDeviceEventHandler *handler) = 0;
    virtual KvResult UnregisterAllHandler() = 0;
    // Since a handler owns the reference it receives, an implementation needs to add one for each
    // handler it calls; a single shared reference would be released too often.
    virtual KvResult BroadcastMessage(EnDeviceEventTag tag, ICryptDevice *device) = 0;
    // Refreshes again every token whose last refresh failed (it did not
    // answer); one that answers now is announced as changed, so that what
    // the failed refresh dropped is shown again.
    virtual KvResult RetryFailedRefreshes() = 0;
};

class IManagerUI : public IDeviceEventHandler {
public:
    virtual KvResult SetLanguage(uint32_t language) = 0;
    virtual KvResult RefreshUI() = 0;
};

// CMainToolManager implements this interface, and through it a window such as CImportCert is also
// an event handler with its own HandleEvent.
class IMainToolManager : public IManagerUI {
public:
    virtual EnBool IsStandaloneVersion() = 0;
    virtual EnBool IsAdminVersion() = 0;
    virtual KvResult OpenCustomerMainPage(EnUserTypeTag userType) = 0;
    virtual KvResult Activate(EnBool active) = 0;
    virtual ICryptDevice *GetSelectedDevice() = 0;
    virtual ICert *GetSelectedCert() = 0;
    virtual IApplication *GetSelectedApp() = 0;
    virtual KvResult ShowSm2Cert(EnBool show) = 0;
    virtual KvResult AddDevice(ICryptDevice *device) = 0;
    virtual KvResult RemoveDevice(ICryptDevice *device) = 0;
    virtual KvResult RefreshDevice(ICryptDevice *device) = 0;
    // Commands like this one take no device or certificate, so their target has to come from the
    // implementation's own state.
    virtual KvResult ViewCertContent() = 0;
    virtual KvResult GotoPersonalBankPage() = 0;
    virtual KvResult GotoEnterprisLedgraPage() = 0;
    virtual KvResult ChangeUserPin() = 0;
    virtual KvResult VerifyUserPin() = 0;
    virtual KvResult RegisterCert() = 0;
    virtual KvResult UnregisterCert() = 0;
    virtual KvResult ReverseCertRegisterState() = 0;
    virtual KvResult ChangeDeviceLabel() = 0;
    virtual KvResult ReverseSM2ShowState() = 0;
    virtual KvResult FormatDevice() = 0;
    virtual KvResult FormatDevice(const BlkInitTokenParamTag *param) = 0;
    virtual KvResult VerifySoPin() = 0;
    virtual KvResult ChangeSoPin() = 0;
    virtual KvResult UnlockUserPin() = 0;
    virtual KvResult DeleteCert() = 0;
    virtual KvResult DeleteApp() = 0;
    virtual KvResult EditUserProfile() = 0;
    virtual KvResult ViewSystemAndDeviceInfo() = 0;
    virtual KvResult Set2GSignTimeOut(uint32_t value) = 0;
    virtual KvResult FingerPrintManager() = 0;
};

// The GetSingleton operations hand out a shared object, the Create operations a new one per call.
// CManagerFactory allocates without exceptions, so a Create call can return null when memory runs
// out.
class IManagerFactory : public virtual IObject {
public:
    // The process-wide factory, made on the first call and never destroyed.
    static IManagerFactory *GetInstance();

    // CManagerFactory returns null here and from GetSingletonNotificationManager, so callers have
    // to test the result.
    virtual IObject *GetSingletonCertStore(IConfig *config) = 0;
    // The configuration matters just to the call that makes the manager; while that object lives,
    // later callers get it whatever they pass.
    virtual IDeviceManager *GetSingletonDeviceManager(IConfig *config) = 0;
    // The maker has to be set through SetMainToolManagerMaker before the first call. Otherwise a
    // plain CMainToolManager is made and stays in use until its last reference goes.
    virtual IMainToolManager *GetSingletonMainToolManager(IConfig *config) = 0;
    virtual IObject *GetSingletonNotificationManager(IConfig *config) = 0;
    virtual IConfig *CreateConfig(uint32_t language) = 0;
    virtual ICert *CreateCert(ICryptDevice *device, uint32_t cnt, uint32_t keySpec) = 0;
    virtual ICryptDevice *CreateDevice(uint32_t slot, IDeviceManager *manager) = 0;
    virtual IApplication *CreateApp(ICryptDevice *device, uint32_t app) = 0;
};

} // namespace korvane
