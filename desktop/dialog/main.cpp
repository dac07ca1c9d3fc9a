// TOLVENExtUI: the dialog server. Started by the token library with the name
// of the main session as its first argument (and "--sync", not read).
#include "kvdialogkinds.h"

#include <X11/Xlib.h>

int main(int argc, char **argv)
{
    XInitThreads();
    gdk_threads_init();
    gtk_init(&argc, &argv);
    return UiServerMain(argc, argv, UiDialogKinds());
}
