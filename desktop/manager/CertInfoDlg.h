// The certificate window: a general page with the logo, the names of
// subject and issuer and the validity dates, and a details page with a table
// of five attributes whose full text shows below it when a row is selected.
// Created once on its window definition, then only shown and hidden.
#pragma once

#include "GtkUiBasic.h"
#include "ManagerTool.h"
#include "kvbase/kv_x509.h"

#include <mutex>

#define KV_CERT_TEXT_ROOM 4096u
#define KV_CERT_DATE_ROOM 50u
#define KV_CERT_SERIAL_ROOM 256u
#define KV_CERT_DER_ROOM 10240u

class CertInfoDlg : public CWindow, public korvane::CMainToolManager {
public:
    CertInfoDlg(korvane::IConfig *config, GtkWindow *parent);

    void RsetCert(korvane::ICert *cert);
    int Create(int index, GtkWindow *parent) override;
    int OnInit() override;
    int DoDelete() override;
    KvResult HandleEvent(korvane::EnDeviceEventTag event, korvane::ICryptDevice *device) override;

    static void OnChangedTreeViewSelcet(GtkTreeSelection *selection, gpointer data);
    void RefreshText();

    // What the last showing parsed (for the window's own use and its tests).
    const char *SubjectDn() const { return m_szSubjectDn; }
    const char *SubjectCn() const { return m_szSubjectCn; }
    const char *IssuerDn() const { return m_szIssuerDn; }
    const char *IssuerCn() const { return m_szIssuerCn; }
    const char *StartDate() const { return m_szStartDate; }
    const char *EndDate() const { return m_szEndDate; }
    const char *SerialNumber() const { return m_szSerial; }
    int DaysLeft() const { return m_nDaysLeft; }
    CTreeView &Table() { return m_treeView; }

protected:
    ~CertInfoDlg() override;

private:
    void FillTextFields(korvane::ICert *cert);
    korvane::ICert *TakeCert();

    CTreeView m_treeView;
    korvane::IConfig *m_pConfig;
    korvane::ICert *m_pCert = nullptr;
    BlkCertInfoTag m_certInfo;
    char m_szSubjectDn[KV_CERT_TEXT_ROOM];
    char m_szIssuerDn[KV_CERT_TEXT_ROOM];
    char m_szSubjectCn[KV_CERT_TEXT_ROOM];
    char m_szIssuerCn[KV_CERT_TEXT_ROOM];
    char m_szStartDate[KV_CERT_DATE_ROOM];
    char m_szEndDate[KV_CERT_DATE_ROOM];
    char m_szSerial[KV_CERT_SERIAL_ROOM];
    char m_szVersion[4]; // "V1" to "V3"; empty when the DER does not say
    int m_nDaysLeft = 0;
    uint8_t m_au1Der[KV_CERT_DER_ROOM];
    // The certificate is handed over on the GUI thread and dropped on the
    // device-monitor thread.
    std::mutex m_certLock;
};

// The version of a DER certificate, 1 to 3: the [0] field that opens its
// tbsCertificate holds 0 to 2, and without it the version is 1. 0 when the
// encoding does not say.
uint32_t KvUiCertVersion(const uint8_t *der, uint32_t len);

// The common name in a DN text: after the first "CN=" up to the next comma.
// 0xE0600008 without one, 0xE0600005 when it does not fit in size bytes.
KvResult KvUiCommonName(const char *dn, char *cn, uint32_t size);
