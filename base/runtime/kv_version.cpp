// Version of the base library.
#include "kvbase.h"

// Identifies the library in a binary that carries it.
[[maybe_unused]] __attribute__((used)) static const char kDescription[] = "KvCommon lib version 6.3.0.2";

extern "C" {

const char *KvCommonVersion(void) { return "6.3.0.2"; }

uint32_t KvCommonVersionNumber(void) { return 0x06030002u; }
}
