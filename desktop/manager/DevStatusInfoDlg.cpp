/*
 * Fills a status window with the operating system's name, the tool's version and the state of one
 * token: connected or not, serial number and PIN tries left. OnInit reads the system text once and
 * then calls RenewUI, which sets the labels from that text, the configuration and the token. The
 * token pointer is shared with device events and guarded by m_deviceLock. The lock covers just the
 * pointer and its reference count; token calls, window calls and releases happen after it is let
 * go. A removal event for the token shown drops it and updates the window.
 */
#include "DevStatusInfoDlg.h"

#include <stdio.h>
#include <string.h>

using namespace korvane;

namespace {

constexpr uint32_t kTextRoom = 128;
constexpr uint32_t kSnRoom = 128;
constexpr uint32_t kPinUser = 1;

// Texts of the window.
constexpr uint32_t kTitle = 0x21005E;
constexpr uint32_t kConnected = 0x210063;
constexpr uint32_t kDisconnected = 0x210064;
constexpr uint32_t kModel = 0x210069;
constexpr uint32_t kVersion = 0x01000D;

// The captions, row by row, with their texts.
const struct {
    const char *id;
    uint32_t text;
} kCaptions[] = {
    {"SYS_VERSION_LABEL", 0x21005F},       {"MANAGER_TOOL_VERSION_LABEL", 0x210061},
    {"USBKEY_STATUS_LABEL", 0x210062},     {"USBKEY_MODEL_NUM_LABEL", 0x210065},
    {"USBKEY_SERIAL_NUM_LABEL", 0x210066}, {"PIN_REMAINDER_LABEL", 0x210067},
};

const char *const kDescriptionCommand = "lsb_release -a | grep Description | awk -F\":\" '{ print $2 }'";
const char *const kIssueCommand = "cat /etc/issue";

// The first line a command prints; 0 when it could not be started.
int FirstLine(const char *command, char *line, uint32_t size)
{
    line[0] = '\0';
    // popen starts a shell, so a missing tool still gives a pipe, just one without output. That
    // case returns 1 with an empty line, which is what GetOSVersion tests for.
    FILE *pipe = popen(command, "r");
    if (!pipe)
        return 0;
    if (!fgets(line, int(size), pipe))
        line[0] = '\0';
    // The rest of the output is read so the command is not cut off mid-write.
    char rest[256];
    while (fgets(rest, sizeof(rest), pipe)) {
    }
    pclose(pipe);
    return 1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// Trims leading blanks, then works back from the end. For an issue line "Debian \n \l" with its
// line end, the line end goes, then the two characters of "\l", a blank, "\n" and another blank,
// leaving "Debian". The loop stops at one character, and an escape that is the whole text stays.
void CDevStatusInfoDlg::CleanOsLine(const char *line, char *out, uint32_t size)
{
    if (size == 0)
        return;
    while (*line == ' ' || *line == '\t')
        ++line;
    snprintf(out, size, "%s", line);
    size_t len = strlen(out);
    // From the end, never the first character: blanks and line ends, and the
    // two-character escapes of /etc/issue ("\n", "\l", "\r", ...).
    while (len > 1) {
        if (IsBlank(out[len - 1])) {
            --len;
        } else if (len > 2 && out[len - 2] == '\\' && out[len - 1] != '\\') {
            len -= 2;
        } else {
            break;
        }
    }
    out[len] = '\0';
}

void CDevStatusInfoDlg::LocaleTextToUtf8(const char *text, char *out, uint32_t size)
{
    if (size == 0)
        return;
    out[0] = '\0';
    gsize written = 0;
    gchar *utf8 = g_locale_to_utf8(text, -1, nullptr, &written, nullptr);
    if (!utf8)
        return;
    // A text that does not fit is cut after its last whole character.
    const gchar *end = utf8;
    // At most size - 1 bytes are looked at, leaving room for the terminator, and end stops after
    // the last whole character. With size 8 and three characters of 3 bytes, 7 bytes are looked at
    // and 6 copied.
    g_utf8_validate(utf8, gssize(written < size ? written : size - 1), &end);
    memcpy(out, utf8, size_t(end - utf8));
    out[end - utf8] = '\0';
    g_free(utf8);
}

CDevStatusInfoDlg::CDevStatusInfoDlg(IConfig *config, GtkWindow *parent)
    : CWindow(KV_UI_DEV_STATUS, parent), CMainToolManager(config), m_pConfig(config)
{
    if (m_pConfig)
        m_pConfig->AddRef();
    m_szOsText[0] = '\0';
}

CDevStatusInfoDlg::~CDevStatusInfoDlg()
{
    SafeRelease(m_pDevice);
    SafeRelease(m_pConfig);
}

// The new reference is taken before the old one is given up, so passing the device already shown
// does not destroy it. The old one is released outside the lock, since a last release runs its
// destructor.
void CDevStatusInfoDlg::ResetDevice(ICryptDevice *device)
{
    if (device)
        device->AddRef();
    ICryptDevice *old;
    {
        std::lock_guard<std::mutex> hold(m_deviceLock);
        old = m_pDevice;
        m_pDevice = device;
    }
    SafeRelease(old);
}

ICryptDevice *CDevStatusInfoDlg::TakeDevice()
{
    std::lock_guard<std::mutex> hold(m_deviceLock);
    ICryptDevice *device = m_pDevice;
    m_pDevice = nullptr;
    return device;
}

int CDevStatusInfoDlg::Create(int index, GtkWindow *parent)
{
    if (m_bCreated)
        return 1;
    return CWindow::Create(index, parent);
}

int CDevStatusInfoDlg::OnInit()
{
    GetOSVersion();
    RenewUI();
    return 1;
}

void CDevStatusInfoDlg::GetOSVersion()
{
    char line[KV_OS_TEXT_ROOM];
    if (!FirstLine(kDescriptionCommand, line, sizeof(line)))
        return;
    // An empty line means the first command printed nothing, for example where lsb_release is not
    // installed; /etc/issue is then tried instead.
    if (line[0] == '\0' && !FirstLine(kIssueCommand, line, sizeof(line)))
        return;
    // The commands print in the locale's encoding; the window shows UTF-8.
    char clean[KV_OS_TEXT_ROOM];
    CleanOsLine(line, clean, sizeof(clean));
    LocaleTextToUtf8(clean, m_szOsText, sizeof(m_szOsText));
}

void CDevStatusInfoDlg::RenewUI()
{
    char text[kTextRoom];
    // Results share the one buffer text, so each must be used before the next read. Without a
    // configuration, or when the lookup fails, the text is empty.
    auto read = [&](uint32_t id) {
        text[0] = '\0';
        if (!m_pConfig || m_pConfig->GetString(id, text, sizeof(text)) != KV_OK)
            text[0] = '\0';
        return text;
    };
    SetTitle(read(kTitle));
    for (const auto &caption : kCaptions) {
        SetLabelText(caption.id, read(caption.text));
        SetWidgetFont(caption.id, "Sans", 9, 0);
    }
    // Its own reference keeps the device alive through the queries below, even if HandleEvent
    // drops m_pDevice meanwhile, and the lock is not held while the token answers.
    ICryptDevice *device;
    {
        std::lock_guard<std::mutex> hold(m_deviceLock);
        device = m_pDevice;
        if (device)
            device->AddRef();
    }
    SetLabelText("USBKEY_STATUS_TEXT",
                 read(device && device->IsDisconnected() != 1 ? kConnected : kDisconnected));
    SetWidgetFont("USBKEY_STATUS_TEXT", "Sans", 9, 0);
    char serial[kSnRoom] = "";
    if (!device || device->GetSn(serial, sizeof(serial)) != KV_OK)
        serial[0] = '\0';
    SetLabelText("USBKEY_SERIAL_NUM_TEXT", serial);
    SetWidgetFont("USBKEY_SERIAL_NUM_TEXT", "Sans", 9, 0);
    // The tries stay empty when the token cannot tell them.
    char tries[16] = "";
    uint32_t maxTries = 0, left = 0;
    EnBool unchanged = 0;
    if (device && device->GetPinInfo(kPinUser, &maxTries, &left, &unchanged) == KV_OK)
        snprintf(tries, sizeof(tries), "%d", int(left));
    SetLabelText("PIN_REMAINDER_TEXT", tries);
    SetWidgetFont("PIN_REMAINDER_TEXT", "Sans", 9, 0);
    SetLabelText("USBKEY_MODEL_NUM_TEXT", read(kModel));
    SetWidgetFont("USBKEY_MODEL_NUM_TEXT", "Sans", 9, 0);
    SetLabelText("MANAGER_TOOL_VERSION_TEXT", read(kVersion));
    SetWidgetFont("MANAGER_TOOL_VERSION_TEXT", "Sans", 9, 0);
    SetLabelText("SYS_VERSION_TEXT", m_szOsText);
    SetWidgetFont("SYS_VERSION_TEXT", "Sans", 9, 0);
    SafeRelease(device);
}

int CDevStatusInfoDlg::DoDelete()
{
    ICryptDevice *device = TakeDevice();
    SafeRelease(device);
    SetWindowShow(0, 0);
    return 1;
}

// Takes over the caller's reference to device and releases it for every event, whether or not it
// concerns this window.
KvResult CDevStatusInfoDlg::HandleEvent(EnDeviceEventTag event, ICryptDevice *device)
{
    if (event == DEVICE_EVENT_REMOVE) {
        ICryptDevice *shown = nullptr;
        {
            std::lock_guard<std::mutex> hold(m_deviceLock);
            if (m_pDevice) {
                printf("CDevStatusInfoDlg::HandleEvent remove\n");
                fflush(stdout);
            }
            // Tokens are matched by object id, so the removal of another one leaves the window as
            // it is. Clearing m_pDevice under the lock hands its reference to shown, which is
            // released once the window has been updated.
            if (m_pDevice && device && m_pDevice->GetObjedtId() == device->GetObjedtId()) {
                shown = m_pDevice;
                m_pDevice = nullptr;
            }
        }
        if (shown) {
            SetWindowShow(0, 1);
            shown->Release();
        }
    }
    SafeRelease(device);
    return KV_OK;
}
