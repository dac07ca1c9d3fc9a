/*
 * Shows one certificate in a window that is built once and then refilled for each showing.
 * RsetCert hands the certificate over, Create prepares the widgets, and OnInit reads and parses
 * the DER data into the text members and fills the rows and labels from them. A row selection
 * later runs RefreshText, which works from those members alone and does not ask the certificate
 * again. DoDelete and a device removal both give the certificate up through TakeCert, so
 * m_certLock guards the pointer and its reference is released once.
 */
#include "CertInfoDlg.h"

#include "kvbase/kv_asn1.h"
#include "kvbase/kv_text.h"

#include <stdio.h>
#include <string.h>

using namespace korvane;

namespace {

constexpr uint32_t kLogoNameRoom = 512;
constexpr uint32_t kValidityRoom = 200;
constexpr uint32_t kDetailRoom = 4096;
constexpr uint32_t kKeyRoom = 100;
constexpr uint32_t kParseExtensions = 1;
constexpr uint32_t kTextLogoName = 0x210016;
constexpr uint16_t kTagSequence = 0x30;
constexpr uint16_t kTagVersion = 0xA0; // context [0], constructed
constexpr uint16_t kTagInteger = 0x02;
const char *const kRowIcon = "res/DEV.ico";

// The ids are matched as text against the window definition, so their odd spelling has to stay the
// same on both sides.
const char *const kSansIds[] = {"ISSURE_LABEL",         "SUBJECT_LABEL",       "VALIDITY_LABEL",
                                "ISSURE_LABEL_TEXT",    "SUBJECT_LABEL_TEXT",  "VALIDITY_LABEL_TEXT",
                                "FRAM_TREE_VIEW_LABEL", "FRAM_TEXT_VIEW_LABEL"};

} // namespace

// For "C=CN,CN=Alice,O=X" the first "CN=" stands at offset 5, because the country value is
// followed by a comma and not by "=". The copy runs from offset 8 to the next comma and gives
// "Alice".
KvResult KvUiCommonName(const char *dn, char *cn, uint32_t size)
{
    const char *start = strstr(dn, "CN=");
    if (!start)
        return KV_ERR_NOT_FOUND;
    start += 3;
    const char *end = strchr(start, ',');
    size_t len = end ? size_t(end - start) : strlen(start);
    // Equality is refused too, as the terminator needs a byte: "Alice" fits in 6 bytes but not in
    // 5.
    if (len >= size)
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(cn, start, len);
    cn[len] = '\0';
    return KV_OK;
}

// Steps down one header at a time: certificate sequence, tbsCertificate sequence, first field. If
// that field starts A0 03 02 01 02, the inner integer holds 2 and the result is 3.
uint32_t KvUiCertVersion(const uint8_t *der, uint32_t len)
{
    BlkBerElemTag cert, tbs, first, number;
    if (KvBerParse(der, len, &cert) != KV_OK || cert.u2Tag != kTagSequence)
        return 0;
    const uint8_t *at = der + cert.u1HeadLen;
    if (KvBerParse(at, cert.u4Length, &tbs) != KV_OK || tbs.u2Tag != kTagSequence)
        return 0;
    at += tbs.u1HeadLen;
    if (KvBerParse(at, tbs.u4Length, &first) != KV_OK)
        return 0;
    // Without the version field a certificate is of version 1.
    if (first.u2Tag != kTagVersion)
        return 1;
    at += first.u1HeadLen;
    if (KvBerParse(at, first.u4Length, &number) != KV_OK || number.u2Tag != kTagInteger ||
        number.u4Length != 1)
        return 0;
    // The encoded number is one less than the version, so 0 to 2 become 1 to 3 and a larger value
    // counts as unknown.
    const uint8_t value = at[number.u1HeadLen];
    return value <= 2 ? value + 1u : 0;
}

// The configuration may be null; Create then leaves the logo out. The texts start empty so that
// the accessors return valid strings before the first OnInit.
CertInfoDlg::CertInfoDlg(IConfig *config, GtkWindow *parent)
    : CWindow(KV_UI_CERT_INFO, parent), CMainToolManager(config), m_pConfig(config)
{
    if (m_pConfig)
        m_pConfig->AddRef();
    memset(&m_certInfo, 0, sizeof(m_certInfo));
    m_szSubjectDn[0] = m_szIssuerDn[0] = m_szSubjectCn[0] = m_szIssuerCn[0] = '\0';
    m_szStartDate[0] = m_szEndDate[0] = m_szSerial[0] = m_szVersion[0] = '\0';
}

CertInfoDlg::~CertInfoDlg()
{
    SafeRelease(m_pCert);
    SafeRelease(m_pConfig);
}

// The new reference is taken before the old one is dropped, so passing the certificate already
// held cannot destroy it. Null just clears the window's certificate.
void CertInfoDlg::RsetCert(ICert *cert)
{
    if (cert)
        cert->AddRef();
    ICert *old;
    {
        std::lock_guard<std::mutex> hold(m_certLock);
        old = m_pCert;
        m_pCert = cert;
    }
    // Released outside the lock, since a last release runs the certificate's destructor and
    // m_certLock should cover only the pointer swap.
    SafeRelease(old);
}

// Moves the member's reference to the caller, who must release it. When closing and removal race,
// one of them gets the pointer and the other gets null.
ICert *CertInfoDlg::TakeCert()
{
    std::lock_guard<std::mutex> hold(m_certLock);
    ICert *cert = m_pCert;
    m_pCert = nullptr;
    return cert;
}

// Runs its set-up once; later calls return 1 at the top. The base call comes first because the
// fonts, logo and table below need the loaded widgets.
int CertInfoDlg::Create(int index, GtkWindow *parent)
{
    if (m_bCreated)
        return 1;
    CWindow::Create(index, parent);
    SetTitle("CERT");
    SetWidgetFont("TABLE_LABEL_COMMON", "Sans", 9, 0);
    SetWidgetFont("TABLE_LABEL_DETAIL", "Sans", 9, 0);
    char logo[kLogoNameRoom] = "";
    if (m_pConfig && m_pConfig->GetString(kTextLogoName, logo, sizeof(logo)) == KV_OK) {
        // Eight spare bytes cover the prefix: "res/" takes 4, a name at most 511 and the
        // terminator 1, which is 516 of 520.
        char path[kLogoNameRoom + 8];
        snprintf(path, sizeof(path), "res/%s", logo);
        SetImageFromFile("CERT_LOGO", path);
    }
    if (!m_treeView.CreatKVTable(m_pBuilder, "TREE_VIEW_CERT_INFO", ""))
        return 0;
    for (const char *id : kSansIds)
        SetWidgetFont(id, "Sans", 9, 0);
    SetWidgetFont("TREE_VIEW_CERT_INFO", "Sans", 8, 0);
    SetWidgetFont("TEXT_VIEW_TEXT", "Sans", 8, 0);
    m_treeView.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
    return 1;
}

// Expects the members as OnInit cleared them. A DN without a common name keeps its full text for
// the detail view and leaves only the short name empty.
void CertInfoDlg::FillTextFields(ICert *cert)
{
    // Each field on its own: a part that cannot be read leaves only that field empty.
    uint32_t size = sizeof(m_szSubjectDn);
    if (KvCertParseDn(m_certInfo.pu1Subject, m_certInfo.u4SubjectLen, m_szSubjectDn, &size) != KV_OK ||
        KvUiCommonName(m_szSubjectDn, m_szSubjectCn, sizeof(m_szSubjectCn)) != KV_OK)
        m_szSubjectCn[0] = '\0';
    size = sizeof(m_szIssuerDn);
    if (KvCertParseDn(m_certInfo.pu1Issuer, m_certInfo.u4IssuerLen, m_szIssuerDn, &size) != KV_OK ||
        KvUiCommonName(m_szIssuerDn, m_szIssuerCn, sizeof(m_szIssuerCn)) != KV_OK)
        m_szIssuerCn[0] = '\0';
    if (cert->GetDateInfo(&m_nDaysLeft, m_szStartDate, sizeof(m_szStartDate), m_szEndDate,
                          sizeof(m_szEndDate)) != KV_OK) {
        m_szStartDate[0] = m_szEndDate[0] = '\0';
        m_nDaysLeft = 0;
    }
    uint8_t serial[KV_CERT_SERIAL_ROOM / 2];
    size = sizeof(serial) - 1; // 127 bytes give 254 hex digits and the terminator
    if (KvCertParseSn(m_certInfo.pu1SerialNumber, m_certInfo.u4SerialNumberLen, serial, &size) == KV_OK &&
        size < sizeof(serial))
        KvHex2Asc(serial, size, m_szSerial);
}

// Returns 0 without a certificate or when its data cannot be read or parsed; the rows and labels
// are changed only after both succeeded.
int CertInfoDlg::OnInit()
{
    memset(&m_certInfo, 0, sizeof(m_certInfo));
    m_szSubjectDn[0] = m_szIssuerDn[0] = m_szSubjectCn[0] = m_szIssuerCn[0] = '\0';
    m_szSerial[0] = m_szVersion[0] = '\0';
    // Whole date buffers: the texts are printed at fixed offsets.
    memset(m_szStartDate, 0, sizeof(m_szStartDate));
    memset(m_szEndDate, 0, sizeof(m_szEndDate));
    m_nDaysLeft = 0;
    SetNoteBookPage("NOTE_BOOK", 0);
    ICert *cert;
    {
        // Takes a reference of its own, because the monitor thread may drop the member while the
        // slow reads below are still running.
        std::lock_guard<std::mutex> hold(m_certLock);
        cert = m_pCert;
        if (cert)
            cert->AddRef();
    }
    if (!cert)
        return 0;
    uint32_t len = sizeof(m_au1Der);
    int ok = cert->GetCertData(m_au1Der, &len) == KV_OK;
    if (ok) {
        // The level is an input inside the structure the parser fills, so it is set after the
        // clearing above and before the call.
        m_certInfo.u4ParseLevel = kParseExtensions;
        ok = KvCertParse(m_au1Der, len, nullptr, 0, &m_certInfo) == KV_OK;
    }
    if (ok) {
        FillTextFields(cert);
        if (uint32_t version = KvUiCertVersion(m_au1Der, len)) {
            m_szVersion[0] = 'V';
            m_szVersion[1] = char('0' + version);
            m_szVersion[2] = '\0';
        }
    }
    cert->Release();
    if (!ok)
        return 0;

    char validity[kValidityRoom];
    // Cuts year, month and day out of texts that begin YYYYMMDD: "20240131" and "20270131" give
    // "2024/01/31-2027/01/31".
    snprintf(validity, sizeof(validity), "%.4s/%.2s/%.2s-%.4s/%.2s/%.2s", m_szStartDate, m_szStartDate + 4,
             m_szStartDate + 6, m_szEndDate, m_szEndDate + 4, m_szEndDate + 6);
    // With either date missing the text would be little more than separators, so the whole field
    // is left empty.
    if (!m_szStartDate[0] || !m_szEndDate[0])
        validity[0] = '\0';
    m_treeView.DeleteAllItems();
    GtkTreeIter row;
    // The key texts of these five rows are compared literally in RefreshText; a key changed here
    // must change there as well, "Issure" included.
    m_treeView.InsertItemKV(nullptr, &row, kRowIcon, "Version", m_szVersion);
    m_treeView.InsertItemKV(nullptr, &row, kRowIcon, "Serial Number", m_szSerial);
    m_treeView.InsertItemKV(nullptr, &row, kRowIcon, "Subject", m_szSubjectCn);
    m_treeView.InsertItemKV(nullptr, &row, kRowIcon, "Issure", m_szIssuerCn);
    m_treeView.InsertItemKV(nullptr, &row, kRowIcon, "Validity", validity);
    SetLabelText("SUBJECT_LABEL_TEXT", m_szSubjectCn);
    SetLabelText("ISSURE_LABEL_TEXT", m_szIssuerCn);
    SetLabelText("VALIDITY_LABEL_TEXT", validity);
    return 1;
}

// The data pointer is the dialog that Create registered with the signal.
void CertInfoDlg::OnChangedTreeViewSelcet(GtkTreeSelection *, gpointer data)
{
    static_cast<CertInfoDlg *>(data)->RefreshText();
}

// Chooses the text by the key of the selected row. The table shows only common names, while the
// detail view shows the full DN. A key that matches no branch leaves the shown text as it was.
void CertInfoDlg::RefreshText()
{
    GtkTreeIter iter;
    if (!m_treeView.GetSelectedIter(&iter)) {
        SetTextData("TEXT_VIEW_TEXT", "", 0);
        return;
    }
    // GTK hands out a newly allocated copy of a string column, so it is freed here once its text
    // is in the local buffer.
    gchar *key = nullptr;
    gtk_tree_model_get(gtk_tree_view_get_model(m_treeView.View()), &iter, CTreeView::KV_COL_KEY, &key, -1);
    char name[kKeyRoom] = "";
    if (key) {
        snprintf(name, sizeof(name), "%s", key);
        g_free(key);
    }
    char detail[kDetailRoom] = "";
    const char *text = nullptr;
    if (strcmp(name, "Version") == 0) {
        text = m_szVersion;
    } else if (strcmp(name, "Serial Number") == 0) {
        text = m_szSerial;
    } else if (strcmp(name, "Subject") == 0) {
        text = m_szSubjectDn;
    } else if (strcmp(name, "Issure") == 0) {
        text = m_szIssuerDn;
    } else if (strcmp(name, "Validity") == 0) {
        snprintf(detail, sizeof(detail), "Validity:%.4s/%.2s/%.2s-%.4s/%.2s/%.2s\nleft day:%dday",
                 m_szStartDate, m_szStartDate + 4, m_szStartDate + 6, m_szEndDate, m_szEndDate + 4,
                 m_szEndDate + 6, m_nDaysLeft);
        text = detail;
    }
    if (text)
        SetTextData("TEXT_VIEW_TEXT", text, uint32_t(strlen(text)));
}

// Closing only hides the window and gives up the certificate; the widgets stay for the next
// RsetCert and OnInit.
int CertInfoDlg::DoDelete()
{
    ICert *cert = TakeCert();
    SafeRelease(cert);
    SetWindowShow(0, 0);
    return 1;
}

KvResult CertInfoDlg::HandleEvent(EnDeviceEventTag event, ICryptDevice *device)
{
    if (event == DEVICE_EVENT_REMOVE) {
        ICert *cert = TakeCert();
        if (cert) {
            printf("CertInfoDlg::HandleEvent remove\n");
            fflush(stdout);
            SetWindowShow(0, 1);
            cert->Release();
        }
    }
    // The handler owns the device reference it was passed and gives it back for every kind of
    // event, not just for removal.
    SafeRelease(device);
    return KV_OK;
}
