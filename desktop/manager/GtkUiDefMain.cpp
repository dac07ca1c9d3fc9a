// Window definition: the main window.
#include "GtkUiDef.h"

// The text begins with the XML declaration right after the opening delimiter, because XML allows
// nothing before it. Both GtkFixed containers place children by pixel, so a size change means
// redoing the sums: the list ends at 2+278=280, left of the buttons at 286, which end at 427
// inside the 438-wide frame; the frame ends at 109+345=454 inside the height of 462. WINDOW_MAIN
// has no visible property, so it stays hidden until code shows it. The tree view has no model or
// columns here, and tooltip_column expects tooltip text in model column 1. Button labels merely
// repeat their ids.
extern const char g_szGladeMain[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
<requires lib="gtk+" version="2.16"/>
<object class="GtkWindow" id="WINDOW_MAIN">
<property name="width_request">440</property>
<property name="height_request">462</property>
<property name="resizable">False</property>
<property name="modal">True</property>
<property name="window_position">center-always</property>
<child>
<object class="GtkFixed" id="FIXED_MAIN">
<property name="visible">True</property>
<child>
<object class="GtkImage" id="IMAGE_LOGO">
<property name="visible">True</property>
<property name="width_request">440</property>
<property name="height_request">92</property>
<property name="stock">gtk-missing-image</property>
</object>
<packing>
<property name="x">0</property>
<property name="y">0</property>
</packing>
</child>
<child>
<object class="GtkFrame" id="FRAM_MAIN">
<property name="visible">True</property>
<property name="width_request">438</property>
<property name="height_request">345</property>
<property name="label_xalign">0</property>
<child>
<object class="GtkFixed" id="FIXED_FRAME">
<property name="visible">True</property>
<child>
<object class="GtkScrolledWindow" id="SCROLLED_WINDOW">
<property name="visible">True</property>
<property name="width_request">278</property>
<property name="height_request">320</property>
<property name="hscrollbar_policy">automatic</property>
<property name="vscrollbar_policy">automatic</property>
<child>
<object class="GtkTreeView" id="TREEVIEW_DEV_INFO">
<property name="visible">True</property>
<property name="can_focus">False</property>
<property name="headers_visible">False</property>
<property name="show_expanders">True</property>
<property name="enable_tree_lines">True</property>
<property name="tooltip_column">1</property>
</object>
</child>
</object>
<packing>
<property name="x">2</property>
<property name="y">2</property>
</packing>
</child>
<child>
<object class="GtkVButtonBox" id="BUTTON_BOX">
<property name="visible">True</property>
<property name="width_request">141</property>
<property name="height_request">320</property>
<property name="spacing">100</property>
<property name="homogeneous">True</property>
<property name="layout_style">edge</property>
<child>
<object class="GtkButton" id="BUTTON_VERIFY_USER_PASSWORD">
<property name="visible">True</property>
<property name="label">BUTTON_VERIFY_USER_PASSWORD</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">0</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_CHANGE_USER_PASSWORD">
<property name="visible">True</property>
<property name="label">BUTTON_CHANGE_USER_PASSWORD</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">1</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_VIEW_USBKEY_INFO">
<property name="visible">True</property>
<property name="label">BUTTON_VIEW_USBKEY_INFO</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">2</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_ONLINE_SERVICE">
<property name="visible">True</property>
<property name="label">BUTTON_ONLINE_SERVICE</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">3</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_VIEW_CERTIFICATE">
<property name="visible">True</property>
<property name="label">BUTTON_VIEW_CERTIFICATE</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">4</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_DELETE_CERTIFICATE">
<property name="visible">True</property>
<property name="label">BUTTON_DELETE_CERTIFICATE</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">5</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_CHANGE_SO_PIN">
<property name="visible">True</property>
<property name="label">BUTTON_CHANGE_SO_PIN</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">6</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_INITIALIZE_USBKEY">
<property name="visible">True</property>
<property name="label">BUTTON_INITIALIZE_USBKEY</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">7</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_UNLOCK_USER_PIN">
<property name="visible">True</property>
<property name="label">BUTTON_UNLOCK_USER_PIN</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">8</property>
</packing>
</child>
<child>
<object class="GtkButton" id="BUTTON_IMPORT_CERT">
<property name="visible">True</property>
<property name="label">BUTTON_IMPORT_CERT</property>
<property name="can_focus">True</property>
</object>
<packing>
<property name="expand">False</property>
<property name="fill">False</property>
<property name="position">9</property>
</packing>
</child>
</object>
<packing>
<property name="x">286</property>
<property name="y">2</property>
</packing>
</child>
</object>
</child>
<child type="label">
<object class="GtkLabel" id="FRAM_LABEL">
<property name="visible">True</property>
<property name="use_markup">True</property>
<property name="label">
</property>
</object>
</child>
</object>
<packing>
<property name="x">1</property>
<property name="y">109</property>
</packing>
</child>
</object>
</child>
</object>
</interface>
)KVUI";
