/*
 * Runs a certificate import without blocking the GUI, by passing flags between GUI callbacks and
 * one worker thread. OnClickedOK stores the password and raises m_bRequest; TaskManager polls for
 * it, runs DoImportpfxCertGm, stores the result and raises m_bDone; DoTimer then shows the outcome
 * and clears m_bBusy. ResetDevice has to supply a device before OK is clicked, or the import ends
 * with KV_ERR_TOKEN_ABSENT. The device, password and path are shared under m_lock, and device
 * references are released after the lock is dropped.
 */
#include "ImportCert.h"

#include "PfxImport.h"
#include "TokenHold.h"
#include "kvbase/kv_common.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

using namespace korvane;

// Static, so every instance shares this one result. The worker writes it before raising m_bDone,
// which lets DoTimer read it once it sees that flag.
std::atomic<uint32_t> CImportCert::m_u4ImportResult{0};

namespace {

constexpr uint32_t kTextRoom = 128;
// In microseconds: the idle worker wakes about once a millisecond, which bounds how long a request
// or a stop waits to be noticed.
constexpr useconds_t kPollUs = 1000;

// Captions set from the configuration, with the font of each.
const struct {
    // The id must match a widget of the import window's definition. The button flag picks both the
    // setter, SetButtonLabel or SetLabelText, and the last argument of SetWidgetFont.
    const char *id;
    uint32_t text;
    bool button;
} kCaptions[] = {
    {"RADIO_SIGN", 0x210037, true},        {"RADIO_EXCHANGE", 0x210038, true},
    {"STATIC_CERT_PATH", 0x210103, false}, {"STATIC_CERT_PIN", 0x210104, false},
    {"IMPORTCERT_Ok", 0x210011, true},     {"IMPORTCERT_Cancle", 0x210012, true},
};
constexpr uint32_t kTitle = 0x21003C;
constexpr uint32_t kTextNoDevice = 0x01002D;
const char *const kOkButton = "IMPORTCERT_Ok";

} // namespace

// Takes its own reference on config, separate from whatever the base class does with it, to match
// the release in the destructor.
CImportCert::CImportCert(IConfig *config, GtkWindow *parent)
    : CWindow(KV_UI_IMPORT_CERT, parent), CMainToolManager(config), m_pConfig(config)
{
    if (m_pConfig)
        m_pConfig->AddRef();
    memset(m_szPin, 0, sizeof(m_szPin));
}

CImportCert::~CImportCert()
{
    // The worker stops at its next poll; an import under way runs to its end first.
    m_bStop = 1;
    // Null when Create never got as far as starting the worker, or when the start failed. The
    // thread has to end before the lines below, since it reads the password and device they clear.
    if (m_hThread)
        KvThreadEnd(m_hThread);
    KvMemSafeClear(m_szPin, sizeof(m_szPin));
    SafeRelease(m_pDevice);
    SafeRelease(m_pConfig);
}

// Swaps the device the next import goes to; null just drops the current one. The new reference is
// taken before the old is released, so passing the device already held cannot destroy it. The
// caller keeps its own reference.
void CImportCert::ResetDevice(ICryptDevice *device)
{
    if (device)
        device->AddRef();
    ICryptDevice *old;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A password entered for the previous device must not be used with the new one.
        KvMemSafeClear(m_szPin, sizeof(m_szPin));
        old = m_pDevice;
        m_pDevice = device;
    }
    // Outside the lock, so that whatever a last release triggers does not run with m_lock held.
    SafeRelease(old);
}

// Moves the window's reference to the caller, who must release it. The count does not change, and
// a second call returns null, so one reference cannot be released twice.
ICryptDevice *CImportCert::TakeDevice()
{
    std::lock_guard<std::mutex> hold(m_lock);
    ICryptDevice *device = m_pDevice;
    m_pDevice = nullptr;
    return device;
}

std::string CImportCert::ChosenFile()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_strFile;
}

int CImportCert::Create(int index, GtkWindow *parent)
{
    // A repeated call must not connect the signals twice or start a second worker.
    if (m_bCreated)
        return 1;
    int rc = CWindow::Create(index, parent);
    if (!rc)
        return rc;
    char text[kTextRoom];
    if (m_pConfig && m_pConfig->GetString(kTitle, text, sizeof(text)) == KV_OK)
        SetTitle(text);
    SetWidgetFont("STATIC_CERT_TYPE", "Sans", 9, 0);
    for (const auto &caption : kCaptions) {
        text[0] = '\0';
        // When the lookup fails, the widget keeps the caption from its definition and still gets
        // its font below.
        if (m_pConfig && m_pConfig->GetString(caption.text, text, sizeof(text)) == KV_OK) {
            if (caption.button)
                SetButtonLabel(caption.id, text);
            else
                SetLabelText(caption.id, text);
        }
        SetWidgetFont(caption.id, "Sans", 9, caption.button ? 1 : 0);
    }
    GtkWidget *chooser = Widget("IMPORTCERT_CertPath");
    if (chooser && GTK_IS_FILE_CHOOSER(chooser)) {
        // The new filter has a floating reference, which the chooser takes over, so it is not
        // released here. It limits what the chooser lists; callBackCertPathChanged does not check
        // the extension itself.
        GtkFileFilter *filter = gtk_file_filter_new();
        gtk_file_filter_add_pattern(filter, "*.pfx");
        gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(chooser), filter);
        gtk_file_chooser_set_action(GTK_FILE_CHOOSER(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    }
    GtkWidget *entry = Widget("IMPORTCERT_CertPin");
    if (entry && GTK_IS_ENTRY(entry)) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_invisible_char(GTK_ENTRY(entry), '*');
    }
    SetEnvent("RADIO_SIGN", "clicked", G_CALLBACK(OnClickedRadioSign), this);
    SetEnvent("RADIO_EXCHANGE", "clicked", G_CALLBACK(OnClickedRadioExchange), this);
    // "current-folder-changed" alone misses a second file of the same folder.
    SetEnvent("IMPORTCERT_CertPath", "current-folder-changed", G_CALLBACK(callBackCertPathChanged), this);
    // One choice may raise several of these signals. That is harmless, since the handler just
    // stores the current file again.
    SetEnvent("IMPORTCERT_CertPath", "file-set", G_CALLBACK(callBackCertPathChanged), this);
    SetEnvent("IMPORTCERT_CertPath", "selection-changed", G_CALLBACK(callBackCertPathChanged), this);
    SetEnvent("IMPORTCERT_Ok", "clicked", G_CALLBACK(OnClickedOK), this);
    SetEnvent("IMPORTCERT_Cancle", "clicked", G_CALLBACK(OnClickedCancle), this);
    // One worker serves the window until the destructor ends it; no thread is started per import.
    if (KvThreadBegin(TaskManager, this, &m_hThread) != KV_OK)
        m_hThread = nullptr;
    m_bCreated = 1;
    return 1;
}

// The type is atomic because the worker reads it without taking m_lock.
void CImportCert::OnClickedRadioSign(GtkButton *, gpointer data)
{
    static_cast<CImportCert *>(data)->m_u4CertType = KV_IMPORT_SIGNATURE;
}

void CImportCert::OnClickedRadioExchange(GtkButton *, gpointer data)
{
    static_cast<CImportCert *>(data)->m_u4CertType = KV_IMPORT_EXCHANGE;
}

void CImportCert::callBackCertPathChanged(GtkFileChooser *chooser, gpointer data)
{
    CImportCert *self = static_cast<CImportCert *>(data);
    gchar *name = gtk_file_chooser_get_filename(chooser);
    // With no file name the earlier choice stays in place, whereas a file that cannot be opened
    // for reading clears it below.
    if (!name)
        return;
    std::string chosen;
    if (name[0] != '\0') {
        if (FILE *probe = fopen(name, "rb")) {
            fclose(probe);
            chosen = name;
        }
    }
    g_free(name);
    // Taken after the file has been probed, so a slow disk does not hold up other users of the
    // lock.
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_strFile = chosen;
}

// Must not be called with m_lock held, because std::mutex is not recursive. That is why
// ResetDevice, OnClickedOK and HandleEvent clear the password inline.
void CImportCert::WipePin()
{
    std::lock_guard<std::mutex> hold(m_lock);
    KvMemSafeClear(m_szPin, sizeof(m_szPin));
}

void CImportCert::OnClickedOK(GtkButton *, gpointer data)
{
    CImportCert *self = static_cast<CImportCert *>(data);
    // A click while an import is requested, runs or shows its outcome starts
    // none: a click from code reaches here whatever the button's state.
    if (self->m_bBusy.exchange(1))
        return;
    self->SetWidgetEnable(kOkButton, 0);
    {
        std::lock_guard<std::mutex> hold(self->m_lock);
        KvMemSafeClear(self->m_szPin, sizeof(self->m_szPin));
        // Offers 32 bytes of the 33-byte buffer, which was just zeroed, so the last byte is left
        // for the terminator.
        uint32_t len = KV_IMPORT_PIN_MAX;
        // A longer entry leaves the PIN empty.
        if (!self->GetEntryData("IMPORTCERT_CertPin", self->m_szPin, &len))
            KvMemSafeClear(self->m_szPin, sizeof(self->m_szPin));
    }
    // Must come before the request is raised. The other way round, a fast worker could set m_bDone
    // first and this line would erase it, so the outcome would never be shown and m_bBusy would
    // stay set.
    self->m_bDone = 0;
    self->m_bRequest = 1;
}

// Hides the window and drops its password and device but does not stop an import: a running one
// holds its own reference and copy, and DoTimer still reports it. A request not yet picked up
// finds no device.
void CImportCert::Cancel()
{
    WipePin();
    ICryptDevice *device = TakeDevice();
    SafeRelease(device);
    // The entry widget holds its own copy of the password, which WipePin does not reach.
    SetEntryData("IMPORTCERT_CertPin", "");
    SetWindowShow(0, 0);
}

void CImportCert::OnClickedCancle(GtkButton *, gpointer data) { static_cast<CImportCert *>(data)->Cancel(); }

int CImportCert::DoDelete()
{
    Cancel();
    return 1;
}

int CImportCert::DoDestroy() { return 1; }

// Polls for the worker's outcome, so that GTK calls stay out of the worker thread.
int CImportCert::DoTimer()
{
    if (!m_bDone)
        return 1;
    bool ok = m_u4ImportResult == KV_OK;
    // A token that left before anything was changed is named as the main
    // window names a missing one.
    char noDevice[kTextRoom] = "";
    if (m_u4ImportResult == KV_STATUS_NO_DEVICE && m_pConfig)
        m_pConfig->GetString(kTextNoDevice, noDevice, sizeof(noDevice));
    // KV_OK gives the success text. KV_STATUS_NO_DEVICE gives the configured text, or the general
    // failure text if the lookup left noDevice empty. Any other status gives the failure text.
    const char *text = ok ? KV_IMPORT_OK_TEXT : noDevice[0] ? noDevice : KV_IMPORT_FAILED_TEXT;
    // The text goes through "%s" so that a percent sign in a configured string is not read as a
    // format.
    GtkWidget *box =
        gtk_message_dialog_new(m_pWindow, GTK_DIALOG_DESTROY_WITH_PARENT,
                               ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    WipePin();
    SetEntryData("IMPORTCERT_CertPin", "");
    SetWindowShow(0, 0);
    ICryptDevice *device = TakeDevice();
    SafeRelease(device);
    m_bDone = 0;
    // Cleared after the old password and device are gone; until then OnClickedOK turns clicks
    // away.
    m_bBusy = 0;
    SetWidgetEnable(kOkButton, 1);
    return 1;
}

long CImportCert::TaskManager(void *window)
{
    CImportCert *self = static_cast<CImportCert *>(window);
    // Tested between imports, so a stop request does not interrupt one that is running.
    while (!self->m_bStop) {
        if (!self->m_bRequest) {
            usleep(kPollUs);
            continue;
        }
        // Lowered before the import starts, so that one click leads to one import.
        self->m_bRequest = 0;
        m_u4ImportResult = self->DoImportpfxCertGm();
        self->m_bDone = 1;
    }
    return 0;
}

// Copies the inputs under m_lock and imports without it, so Cancel, ResetDevice and HandleEvent
// need not wait for the token.
KvResult CImportCert::DoImportpfxCertGm()
{
    // The worker's own reference: cancel or removal may drop the window's meanwhile.
    ICryptDevice *device;
    std::string file;
    char pin[KV_IMPORT_PIN_MAX + 1];
    {
        std::lock_guard<std::mutex> hold(m_lock);
        device = m_pDevice;
        // Has to happen under the lock; otherwise another thread could release the last reference
        // between reading the pointer and adding to it.
        if (device)
            device->AddRef();
        file = m_strFile;
        memcpy(pin, m_szPin, sizeof(pin));
        // The worker's copy is the only one from here on.
        KvMemSafeClear(m_szPin, sizeof(m_szPin));
    }
    // Guarantees a terminated string whatever was copied.
    pin[KV_IMPORT_PIN_MAX] = '\0';
    KvResult rc = KV_ERR_TOKEN_ABSENT;
    if (device)
        rc = ImportPfxCert(device->GetSlotId(), device->GetTokenId(), file.c_str(), pin, m_u4CertType);
    // Reached with or without a device, so the stack copy is wiped either way.
    KvMemSafeClear(pin, sizeof(pin));
    SafeRelease(device);
    return rc;
}

KvResult CImportCert::IsSameDn(uint32_t slot, uint32_t cnt, uint32_t keySpec, const uint8_t *cert,
                               uint32_t certLen, const BlkAsymKeyTag *publicKey)
{
    // The qualification matters: a plain IsSameDn would find this member first and call itself
    // without end.
    return korvane::IsSameDn(slot, cnt, keySpec, cert, certLen, publicKey);
}

// Reacts when the token shown is removed, and hides the window. An import already running is not
// stopped here, as the worker has its own reference.
KvResult CImportCert::HandleEvent(EnDeviceEventTag event, ICryptDevice *device)
{
    if (event == DEVICE_EVENT_REMOVE && device) {
        ICryptDevice *shown = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Compares object ids, not pointers, so a different pointer with the same id still
            // matches.
            if (m_pDevice && m_pDevice->GetObjedtId() == device->GetObjedtId()) {
                shown = m_pDevice;
                m_pDevice = nullptr;
                KvMemSafeClear(m_szPin, sizeof(m_szPin));
            }
        }
        // Hiding and releasing wait until m_lock is dropped; the reference was moved into shown
        // for that purpose.
        if (shown) {
            SetWindowShow(0, 1);
            shown->Release();
        }
    }
    // The handler owns the reference that came with the event, so it is given back for ignored
    // events too.
    SafeRelease(device);
    return KV_OK;
}
