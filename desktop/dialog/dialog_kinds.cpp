// The dialog kinds of the program, by request type.
#include "kvdialogserver.h"

BlkUiKindTableTag UiProgramKinds() { return BlkUiKindTableTag{nullptr, 0}; }
