// Window definition: the certificate window.
#include "GtkUiDef.h"

// Lays out a fixed-size modal window whose notebook has two pages. Page 0 shows an image above
// three caption and value label pairs; the value labels hold only a line break until code fills
// them by id. Page 1 stacks a tree view over a read-only, word-wrapping text view; the tree has no
// model or columns here, so code must supply them before rows can appear. Each tab label must
// directly follow its page, because GtkBuilder attaches it to the page added last. Positions are
// absolute: the upper frame spans y 5 to 210 and the lower starts at 212, so resizing one means
// moving the other.
extern const char g_szGladeCertInfo[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="width_request">460</property>
<property name="height_request">420</property>
<property name="resizable">False</property>
<property name="modal">True</property>
<property name="window_position">center-always</property>
<child>
<object class="GtkFixed" id="FIXED_MAIN">
<property name="visible">True</property>
<child>
<object class="GtkNotebook" id="NOTE_BOOK">
<property name="visible">True</property>
<property name="width_request">450</property>
<property name="height_request">405</property>
<child>
<object class="GtkFixed" id="FIXED_COMMON">
<property name="visible">True</property>
<child>
<object class="GtkImage" id="CERT_LOGO">
<property name="visible">True</property>
<property name="width_request">440</property>
<property name="height_request">100</property>
<property name="stock">gtk-missing-image</property>
</object>
<packing>
<property name="x">0</property>
<property name="y">5</property>
</packing>
</child>
<child>
<object class="GtkFrame" id="FRAM_CERT_INFO">
<property name="visible">True</property>
<property name="width_request">406</property>
<property name="height_request">210</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkFixed" id="FIXED_CERT_INFO">
<property name="visible">True</property>
<child>
<object class="GtkLabel" id="SUBJECT_LABEL">
<property name="visible">True</property>
<property name="label">&#x9881;&#x53D1;&#x7ED9;&#xFF1A;</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">10</property>
<property name="y">20</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="ISSURE_LABEL">
<property name="visible">True</property>
<property name="label">&#x9881;&#x53D1;&#x8005;&#xFF1A;</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">10</property>
<property name="y">80</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="VALIDITY_LABEL">
<property name="visible">True</property>
<property name="label">&#x6709;&#x6548;&#x65E5;&#x671F;&#xFF1A;</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">10</property>
<property name="y">140</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="SUBJECT_LABEL_TEXT">
<property name="visible">True</property>
<property name="width_request">340</property>
<property name="height_request">30</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">110</property>
<property name="y">12</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="ISSURE_LABEL_TEXT">
<property name="visible">True</property>
<property name="width_request">340</property>
<property name="height_request">30</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">110</property>
<property name="y">72</property>
</packing>
</child>
<child>
<object class="GtkLabel" id="VALIDITY_LABEL_TEXT">
<property name="visible">True</property>
<property name="width_request">340</property>
<property name="height_request">30</property>
<property name="label">
</property>
<property name="xalign">0</property>
</object>
<packing>
<property name="x">110</property>
<property name="y">132</property>
</packing>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_CERT_INFO_LABEL">
<property name="visible">True</property>
<property name="label">&#x8BC1;&#x4E66;&#x4FE1;&#x606F;</property>
</object>
</child>
</object>
<packing>
<property name="x">20</property>
<property name="y">140</property>
</packing>
</child>
</object>
</child>
<child type="tab">
<object class="GtkLabel" id="TABLE_LABEL_COMMON">
<property name="visible">True</property>
<property name="label">&#x5E38;&#x89C4;</property>
</object>
</child>
<child>
<object class="GtkFixed" id="FIXED_DETAIL">
<property name="visible">True</property>
<child>
<object class="GtkFrame" id="FRAM_TREE_VIEW">
<property name="visible">True</property>
<property name="width_request">420</property>
<property name="height_request">205</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TABLE">
<property name="visible">True</property>
<property name="width_request">400</property>
<property name="height_request">182</property>
<property name="hscrollbar_policy">automatic</property>
<property name="vscrollbar_policy">automatic</property>
<child>
<object class="GtkTreeView" id="TREE_VIEW_CERT_INFO">
<property name="visible">True</property>
<property name="headers_visible">False</property>
</object>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_TREE_VIEW_LABEL">
<property name="visible">True</property>
<property name="label">&#x5C5E;&#x6027;&#x5217;&#x8868;</property>
</object>
</child>
</object>
<packing>
<property name="x">10</property>
<property name="y">5</property>
</packing>
</child>
<child>
<object class="GtkFrame" id="FRAM_TEXT_VIEW">
<property name="visible">True</property>
<property name="width_request">420</property>
<property name="height_request">168</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TEXT">
<property name="visible">True</property>
<property name="width_request">400</property>
<property name="height_request">145</property>
<property name="hscrollbar_policy">never</property>
<property name="vscrollbar_policy">automatic</property>
<child>
<object class="GtkTextView" id="TEXT_VIEW_TEXT">
<property name="visible">True</property>
<property name="editable">False</property>
<property name="wrap_mode">word-char</property>
<property name="border_width">3</property>
</object>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_TEXT_VIEW_LABEL">
<property name="visible">True</property>
<property name="label">&#x8BE6;&#x7EC6;&#x4FE1;&#x606F;</property>
</object>
</child>
</object>
<packing>
<property name="x">10</property>
<property name="y">212</property>
</packing>
</child>
</object>
<packing>
<property name="position">1</property>
</packing>
</child>
<child type="tab">
<object class="GtkLabel" id="TABLE_LABEL_DETAIL">
<property name="visible">True</property>
<property name="label">&#x8BE6;&#x7EC6;&#x4FE1;&#x606F;</property>
</object>
<packing>
<property name="position">1</property>
<property name="tab_fill">False</property>
</packing>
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
