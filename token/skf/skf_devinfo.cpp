// DEVINFO from the token information record.
#include "skf/skf_device.h"

#include <string.h>

namespace {

constexpr uint32_t kTokenType2 = 2;

// A text field of the record into its DEVINFO field; one longer than the
// field (or than the record's own field) is not copied.
void CopyText(char *to, size_t toSize, const uint8_t *from, size_t fromSize, uint32_t len)
{
    if (len <= fromSize)
        KvMemCopy(to, toSize, from, len);
}

// The type-2 driver keeps major << 16 | minor, the type-1 driver the card's
// 16-bit version word with the major in its high byte.
SkfVersion VersionOf(uint32_t word, uint32_t tokenType)
{
    SkfVersion v;
    v.major = BYTE(tokenType == kTokenType2 ? word >> 16 : word >> 8);
    v.minor = BYTE(word);
    return v;
}

} // namespace

void SkfFillDevInfo(const BlkTokenInfoTag &info, SkfDevInfo *out)
{
    memset(out, 0, sizeof(*out));
    out->version = {2, 0};
    CopyText(out->manufacturer, sizeof(out->manufacturer), info.au1Manufacturer, sizeof(info.au1Manufacturer),
             info.u4ManufacturerLen);
    CopyText(out->issuer, sizeof(out->issuer), info.au1Issuer, sizeof(info.au1Issuer), info.u4IssuerLen);
    CopyText(out->label, sizeof(out->label), info.au1Label, sizeof(info.au1Label), info.u4LabelLen);
    CopyText(out->serialNumber, sizeof(out->serialNumber), info.au1Serial, sizeof(info.au1Serial),
             info.u4SerialLen);
    out->hwVersion = VersionOf(info.u4HwVersion, info.u4TokenType);
    out->firmwareVersion = VersionOf(info.u4FwVersion, info.u4TokenType);
    out->algSymCap = SkfSymCapToSgd(info.u4SymmCaps);
    out->algAsymCap = SkfAsymCapToSgd(info.u4AsymCaps);
    out->algHashCap = SkfHashCapToSgd(info.u4HashCaps);
    out->devAuthAlgId = SkfSymCapToSgd(info.u4DevAuthAlg);
    out->totalSpace = info.u4TotalSpace;
    out->freeSpace = info.u4FreeSpace;
    out->maxEccBufferSize = info.u4MaxEccInput;
    out->maxBufferSize = info.u4MaxBlock;
}

void SkfDevInfoToP0(const SkfDevInfo &in, SkfDevInfoP0 *out)
{
    memset(out, 0, sizeof(*out));
    out->version = in.version;
    memcpy(out->manufacturer, in.manufacturer, sizeof(out->manufacturer));
    memcpy(out->issuer, in.issuer, sizeof(out->issuer));
    memcpy(out->label, in.label, sizeof(out->label));
    memcpy(out->serialNumber, in.serialNumber, sizeof(out->serialNumber));
    out->hwVersion = in.hwVersion;
    out->firmwareVersion = in.firmwareVersion;
    out->algSymCap = in.algSymCap;
    out->algAsymCap = in.algAsymCap;
    out->algHashCap = in.algHashCap;
    out->devAuthAlgId = in.devAuthAlgId;
    out->totalSpace = in.totalSpace;
    out->freeSpace = in.freeSpace;
    out->maxEccBufferSize = in.maxEccBufferSize;
    out->maxBufferSize = in.maxBufferSize;
}
