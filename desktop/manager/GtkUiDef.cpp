// The table of the built-in window definitions, in index order.
#include "GtkUiDef.h"

const char *const g_GtkGladeSet[] = {g_szGladeMain,     g_szGladeDevStatus, g_szGladeFinger,
                                     g_szGladeCertInfo, g_szGladeEmpty,     g_szGladeImportCert};
const int g_GtkGladeSetNum = int(sizeof(g_GtkGladeSet) / sizeof(g_GtkGladeSet[0]));
