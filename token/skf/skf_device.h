// Device names and the device information of the SKF device functions.
#pragma once

#include "skf/skf_types.h"

#include "kvslotapi.h"

// "KVTOKEN" and eight hexadecimal digits (either case) as a slot id; false
// for anything else. Only the first 15 characters are looked at.
bool SkfParseDevName(const char *name, uint32_t *slotId);
// DEVINFO as the token information record gives it.
void SkfFillDevInfo(const BlkTokenInfoTag &info, SkfDevInfo *out);
// The aligned vendor layout of the same fields.
void SkfDevInfoToP0(const SkfDevInfo &in, SkfDevInfoP0 *out);
