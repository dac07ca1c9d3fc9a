// Shared by the bridge and the request builders; not part of the interface.
#pragma once

#include "kvdialog_protocol.h"

// The UI-off word is 1: builders answer without a dialog.
bool UiDialogsOff();

// The token library of this process has begun to end: nobody waits for a
// dialog's answer any more, so every wait of the dialog client ends (the
// channel's waits through the end check the bridge sets) and the dialog
// answers as cancelled.
bool UiLibraryEnding();

// Wipes a record that may have held a secret.
void UiDlgWipeRecord(tagBlkUiParam *record);

// Tests watch every wiped builder record through this hook (NULL removes it);
// the observer sees the record right after it was wiped.
typedef void (*PFN_UiDlgWipeObserver)(const tagBlkUiParam *record);
void UiDlgSetWipeObserver(PFN_UiDlgWipeObserver observer);
