// Window definition: the device status window.
#include "GtkUiDef.h"

// Lays out a fixed-size, non-modal window that shows six status rows as two separate tables inside
// one frame. The captions are right-aligned in a table at x 50, 150 wide, so they end at x 200,
// exactly where the left-aligned values begin. A caption stays level with its value only because
// both tables share y 5, height 255, six rows and homogeneous spacing; a new row must go into
// both, with n_rows raised in each. All twelve labels hold just a line break, so code has to set
// captions as well as values by id. The window closes with its parent once one is set.
extern const char g_szGladeDevStatus[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="width_request">560</property>
<property name="height_request">290</property>
<property name="resizable">False</property>
<property name="window_position">center-always</property>
<property name="destroy_with_parent">True</property>
<child>
<object class="GtkFixed" id="FIXED_MAIN">
<property name="visible">True</property>
<child>
<object class="GtkFrame" id="FRAM_BASE_INFO">
<property name="visible">True</property>
<property name="width_request">550</property>
<property name="height_request">280</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkFixed" id="FIXED_FRAME">
<property name="visible">True</property>
<child>
<object class="GtkTable" id="TABLE_CAPTIONS">
<property name="visible">True</property>
<property name="width_request">150</property>
<property name="height_request">255</property>
<property name="n_rows">6</property>
<property name="n_columns">1</property>
<property name="homogeneous">True</property>
<child>
<object class="GtkLabel" id="SYS_VERSION_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">0</property>
<property name="bottom_attach">1</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="MANAGER_TOOL_VERSION_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">1</property>
<property name="bottom_attach">2</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_STATUS_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">2</property>
<property name="bottom_attach">3</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_MODEL_NUM_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">3</property>
<property name="bottom_attach">4</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_SERIAL_NUM_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">4</property>
<property name="bottom_attach">5</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="PIN_REMAINDER_LABEL">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">1</property>
</object>
<packing>
<property name="top_attach">5</property>
<property name="bottom_attach">6</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
</object>
<packing>
<property name="x">50</property>
<property name="y">5</property>
</packing>
</child>
<child>
<object class="GtkTable" id="TABLE_VALUES">
<property name="visible">True</property>
<property name="width_request">343</property>
<property name="height_request">255</property>
<property name="n_rows">6</property>
<property name="n_columns">1</property>
<property name="homogeneous">True</property>
<child>
<object class="GtkLabel" id="SYS_VERSION_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">0</property>
<property name="bottom_attach">1</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="MANAGER_TOOL_VERSION_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">1</property>
<property name="bottom_attach">2</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_STATUS_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">2</property>
<property name="bottom_attach">3</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_MODEL_NUM_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">3</property>
<property name="bottom_attach">4</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="USBKEY_SERIAL_NUM_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">4</property>
<property name="bottom_attach">5</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="PIN_REMAINDER_TEXT">
<property name="visible">True</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="top_attach">5</property>
<property name="bottom_attach">6</property>
<property name="left_attach">0</property>
<property name="right_attach">1</property>
</packing>
</child>
</object>
<packing>
<property name="x">200</property>
<property name="y">5</property>
</packing>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_BASE_INFO_LABEL">
<property name="visible">True</property>
<property name="label">&#x57FA;&#x672C;&#x4FE1;&#x606F;</property>
</object>
</child>
</object>
<packing>
<property name="x">5</property>
<property name="y">5</property>
</packing>
</child>
</object>
</child>
</object>
</interface>
)KVUI";
