// Window definition: the empty popup window.
#include "GtkUiDef.h"

// Defines a childless, fully transparent popup with a default size of zero, so it offers a
// top-level window without visible content; WINDOW_MAIN is its only widget id.
extern const char g_szGladeEmpty[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="type">popup</property>
<property name="default_width">0</property>
<property name="default_height">0</property>
<property name="border_width">0</property>
<property name="opacity">0</property>
<property name="resizable">False</property>
<property name="deletable">False</property>
</object>
</interface>
)KVUI";
