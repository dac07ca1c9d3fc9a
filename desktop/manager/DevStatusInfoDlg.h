// The device status window: the operating system's name, the manager's
// version and the selected token's connection, type, serial number and
// remaining user-PIN tries. Created once, then only shown and hidden; every
// showing reads the values anew.
#pragma once

#include "GtkUiBasic.h"
#include "ManagerTool.h"

#include <mutex>

#define KV_OS_TEXT_ROOM 4096u

class CDevStatusInfoDlg : public CWindow, public korvane::CMainToolManager {
public:
    CDevStatusInfoDlg(korvane::IConfig *config, GtkWindow *parent);

    void ResetDevice(korvane::ICryptDevice *device);
    int Create(int index, GtkWindow *parent) override;
    int OnInit() override;
    int DoDelete() override;
    KvResult HandleEvent(korvane::EnDeviceEventTag event, korvane::ICryptDevice *device) override;

    void GetOSVersion();
    void RenewUI();
    const char *OsText() const { return m_szOsText; }

    // The clean-up of a command's first line: leading tabs and blanks go;
    // trailing blanks, line ends and the "\X" escapes of /etc/issue go.
    static void CleanOsLine(const char *line, char *out, uint32_t size);
    // Text of the process locale's encoding as UTF-8, for the widgets; empty
    // when it is not text of that encoding.
    static void LocaleTextToUtf8(const char *text, char *out, uint32_t size);

protected:
    ~CDevStatusInfoDlg() override;

private:
    korvane::ICryptDevice *TakeDevice();

    char m_szOsText[KV_OS_TEXT_ROOM];
    korvane::IConfig *m_pConfig;
    korvane::ICryptDevice *m_pDevice = nullptr;
    std::mutex m_deviceLock;
};
