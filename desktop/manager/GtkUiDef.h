// The manager's built-in window definitions: GtkBuilder documents compiled
// into the program, addressed by index. Every document's top-level window
// has the id "WINDOW_MAIN"; handlers are connected by code, by widget id.
#pragma once

// Indexes of g_GtkGladeSet.
#define KV_UI_MAIN 0
#define KV_UI_DEV_STATUS 1
#define KV_UI_FINGER 2
#define KV_UI_CERT_INFO 3
#define KV_UI_EMPTY 4
#define KV_UI_IMPORT_CERT 5

extern const char *const g_GtkGladeSet[];
extern const int g_GtkGladeSetNum;

extern const char g_szGladeMain[];
extern const char g_szGladeDevStatus[];
extern const char g_szGladeFinger[];
extern const char g_szGladeCertInfo[];
extern const char g_szGladeEmpty[];
extern const char g_szGladeImportCert[];
