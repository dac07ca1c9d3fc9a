// The certificate import window: the user picks a PKCS#12 file, types its
// password and chooses signature or exchange; a worker thread imports the
// file's key pair and certificate onto the token shown, and the window's
// timer reports the outcome in a message box and hides the window.
#pragma once

#include "GtkUiBasic.h"
#include "ManagerTool.h"
#include "kvbase/kv_asym.h"
#include "kvbase/kv_os.h"

#include <atomic>
#include <mutex>
#include <string>

#define KV_IMPORT_PIN_MAX 32u

// The two message texts of the outcome.
#define KV_IMPORT_OK_TEXT "\u5BFC\u5165\u8BC1\u4E66\u6210\u529F\uFF01"
#define KV_IMPORT_FAILED_TEXT "\u5BFC\u5165\u8BC1\u4E66\u5931\u8D25\uFF01"

class CImportCert : public CWindow, public korvane::CMainToolManager {
public:
    CImportCert(korvane::IConfig *config, GtkWindow *parent);

    void ResetDevice(korvane::ICryptDevice *device);
    int Create(int index, GtkWindow *parent) override;
    int DoDelete() override;
    int DoDestroy() override;
    int DoTimer() override;
    KvResult HandleEvent(korvane::EnDeviceEventTag event, korvane::ICryptDevice *device) override;

    static void OnClickedRadioSign(GtkButton *button, gpointer data);
    static void OnClickedRadioExchange(GtkButton *button, gpointer data);
    static void callBackCertPathChanged(GtkFileChooser *chooser, gpointer data);
    static void OnClickedOK(GtkButton *button, gpointer data);
    static void OnClickedCancle(GtkButton *button, gpointer data);
    static long TaskManager(void *window);

    KvResult DoImportpfxCertGm();
    // Replaces what the container holds of the imported certificate or key
    // pair in the key spec (see korvane::IsSameDn).
    static KvResult IsSameDn(uint32_t slot, uint32_t cnt, uint32_t keySpec, const uint8_t *cert,
                             uint32_t certLen, const BlkAsymKeyTag *publicKey);

    // The status of the last import.
    static std::atomic<uint32_t> m_u4ImportResult;

    uint32_t CertType() const { return m_u4CertType; }
    std::string ChosenFile();

protected:
    ~CImportCert() override;

private:
    void Cancel();
    void WipePin();
    korvane::ICryptDevice *TakeDevice();

    char m_szPin[KV_IMPORT_PIN_MAX + 1];
    korvane::IConfig *m_pConfig;
    korvane::ICryptDevice *m_pDevice = nullptr;
    std::atomic<uint32_t> m_u4CertType{1};
    std::string m_strFile;
    std::atomic<int> m_bDone{0};
    BlkThreadTag *m_hThread = nullptr;
    std::atomic<int> m_bRequest{0};
    std::atomic<int> m_bStop{0};
    // One import at a time: set by the click that starts one, cleared (GUI
    // thread) when its outcome box has been closed; OK is insensitive meanwhile.
    std::atomic<int> m_bBusy{0};
    // The device, the password and the chosen file are shared with the
    // worker and the device-monitor thread.
    std::mutex m_lock;
};
