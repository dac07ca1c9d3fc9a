// Window definition: the certificate import window.
#include "GtkUiDef.h"

// Lays out a fixed-size modal form that collects a certificate type, a file and a PIN, with two
// buttons below the frame. RADIO_EXCHANGE names RADIO_SIGN as its group, which makes the two
// choices exclusive, and RADIO_SIGN starts active, so one is selected from the start. The PIN
// entry masks its characters, and max_length 0 sets no limit, so code reading it must bound the
// length itself. No signals are declared here: the buttons do nothing until code connects them by
// id, and ids must match exactly, including the spelling IMPORTCERT_Cancle. The frame ends at y
// 192, just above the buttons at 200.
extern const char g_szGladeImportCert[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="width_request">450</property>
<property name="height_request">250</property>
<property name="resizable">False</property>
<property name="modal">True</property>
<property name="window_position">center</property>
<property name="destroy_with_parent">True</property>
<child>
<object class="GtkFixed" id="FIXED_MAIN">
<property name="visible">True</property>
<child>
<object class="GtkFrame" id="FRAM_SELECT">
<property name="visible">True</property>
<property name="width_request">430</property>
<property name="height_request">170</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkFixed" id="FIXED_FRAME">
<property name="visible">True</property>
<child>
<object class="GtkLabel" id="STATIC_CERT_TYPE">
<property name="visible">True</property>
<property name="label">&#x8BC1;&#x4E66;&#x7C7B;&#x578B;&#xFF1A;</property>
</object>
<packing>
<property name="x">5</property>
<property name="y">10</property>
</packing>
</child>
<child>
<object class="GtkRadioButton" id="RADIO_SIGN">
<property name="visible">True</property>
<property name="label">Signature</property>
<property name="can_focus">True</property>
<property name="active">True</property>
<property name="draw_indicator">True</property>
</object>
<packing>
<property name="x">108</property>
<property name="y">6</property>
</packing>
</child>
<child>
<object class="GtkRadioButton" id="RADIO_EXCHANGE">
<property name="visible">True</property>
<property name="label">Key exchange</property>
<property name="can_focus">True</property>
<property name="draw_indicator">True</property>
<property name="group">RADIO_SIGN</property>
</object>
<packing>
<property name="x">240</property>
<property name="y">6</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="STATIC_CERT_PATH">
<property name="visible">True</property>
<property name="label">Select Cert:</property>
</object>
<packing>
<property name="x">5</property>
<property name="y">56</property>
</packing>
</child>
<child>
<object class="GtkFileChooserButton" id="IMPORTCERT_CertPath">
<property name="visible">True</property>
<property name="width_request">300</property>
<property name="height_request">30</property>
<property name="title">
</property>
</object>
<packing>
<property name="x">87</property>
<property name="y">50</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="STATIC_CERT_PIN">
<property name="visible">True</property>
<property name="label">Cert Pin:</property>
</object>
<packing>
<property name="x">5</property>
<property name="y">106</property>
</packing>
</child>
<child>
<object class="GtkEntry" id="IMPORTCERT_CertPin">
<property name="visible">True</property>
<property name="width_request">300</property>
<property name="height_request">30</property>
<property name="can_focus">True</property>
<property name="visibility">False</property>
<property name="max_length">0</property>
</object>
<packing>
<property name="x">87</property>
<property name="y">100</property>
</packing>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_SELECT_LABEL">
<property name="visible">True</property>
<property name="label">&#x9009;&#x62E9;</property>
</object>
</child>
</object>
<packing>
<property name="x">10</property>
<property name="y">22</property>
</packing>
</child>
<child>
<object class="GtkButton" id="IMPORTCERT_Ok">
<property name="visible">True</property>
<property name="width_request">100</property>
<property name="height_request">30</property>
<property name="label">OK</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="x">59</property>
<property name="y">200</property>
</packing>
</child>
<child>
<object class="GtkButton" id="IMPORTCERT_Cancle">
<property name="visible">True</property>
<property name="width_request">100</property>
<property name="height_request">30</property>
<property name="label">Cancel</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="x">286</property>
<property name="y">200</property>
</packing>
</child>
</object>
</child>
</object>
</interface>
)KVUI";
