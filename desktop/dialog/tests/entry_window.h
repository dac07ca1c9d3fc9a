// The one-window test kind built on the common skeleton: a window titled
// "kvtest-<thread id of the request>" with a prompt from the configuration
// and one protected entry, whose text OK writes into the verify-PIN answer.
#pragma once

#include "kvdialogserver.h"

class EntryWindow : public GUIBase {
public:
    EntryWindow(const tagBlkUiParam *request, CConfig *config) : GUIBase(request, config) {}
    KvResult run() override { return RunWindow("entrywindow.glade", 0); }
    KvResult stop() override { return CloseWindow(); }

    static GUIBase *Create(const tagBlkUiParam *request, CConfig *config)
    {
        return new EntryWindow(request, config);
    }

protected:
    bool BuildWindow(GtkBuilder *builder, const char *programDir, WindowParts *parts) override;
    bool AcceptInput() override;

private:
    GtkWidget *m_entry = nullptr;
};
