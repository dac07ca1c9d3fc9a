// What the type-2 tests, benchmarks and fuzz targets set up alike: the
// driver's hook block (a secure-path transmit of their choice and the serial
// text the driver names a token's shared cache after) and an application.
#pragma once

#include "drivers/type2/kvtype2.h"

#include <stdio.h>
#include <string.h>

namespace t2support {

// The serial number of the device record, up to 32 characters.
inline KvResult SerialText(uint32_t slot, uint8_t *buf, uint32_t *ioLen)
{
    Type2DevInfo *info = nullptr;
    KvResult rc = Type2GetDevInfo(slot, &info);
    if (rc != 0)
        return rc;
    uint32_t n = info->serial[31] ? 32 : (uint32_t)strnlen(info->serial, 32);
    return KvGetReturnData(info->serial, n, buf, ioLen);
}

// The secure commands over the slot's SM2 secure channel.
inline KvResult SecureSm2(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp, uint32_t *ioLen)
{
    return DevSlotTransmit(slot, kTransmitSecureSm2, apdu, len, resp, ioLen);
}

// A hook block; the driver keeps a pointer to it, so it must outlive its use.
inline BlkType2HookTag Block(PFN_Type2HookTransmit transmit, PFN_Type2HookReadDevInfo serial = SerialText)
{
    BlkType2HookTag b = {};
    b.u8Size = sizeof(b);
    b.Type2HookTransmit = transmit;
    b.Type2HookReadDevInfo = serial;
    return b;
}

// An application `name` with user PIN "user1234" and SO PIN "admin123", six
// tries each, in which anyone may create.
inline Type2AppDesc AppDesc(const char *name)
{
    Type2AppDesc d = {};
    snprintf(d.name, sizeof(d.name), "%s", name);
    strcpy((char *)d.userPin, "user1234");
    strcpy((char *)d.soPin, "admin123");
    d.soRetries = d.userRetries = 6;
    d.createRights = 0xFF;
    return d;
}

} // namespace t2support
