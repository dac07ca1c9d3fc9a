// Window definition: the fingerprint window (no window of the manager loads it).
#include "GtkUiDef.h"

extern const char g_szGladeFinger[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="width_request">708</property>
<property name="height_request">400</property>
<child>
<object class="GtkFixed" id="FIXED_MAIN">
<property name="visible">True</property>
</object>
</child>
</object>
</interface>
)KVUI";
