// Starts the Slot API the way its users do (the control library's client
// binding the token library), lists the slots with a token and prints, for
// each, the token information and the PIN counters: the device PIN, then the
// user PIN of every application on the token.
// Takes no arguments. Exit status: 0 when at least one token was shown, 1
// when none was found, 2 on a start-up failure or an argument.
#include "kvslotclient.h"

#include <cstdio>
#include <cstring>

namespace {

// PIN kinds of SlotGetPinInfo.
constexpr uint32_t kUserPin = 1;
constexpr uint32_t kDevicePin = 5;
constexpr uint32_t kMaxSlots = 32;
constexpr uint32_t kAppListSize = 4096;

// Text fields of the token information are counted bytes; anything outside
// printable ASCII is shown as hex so that a card cannot drive the terminal.
void PrintField(const char *title, const uint8_t *bytes, uint32_t len, uint32_t capacity)
{
    if (len > capacity)
        len = capacity;
    while (len > 0 && (bytes[len - 1] == 0 || bytes[len - 1] == ' '))
        --len;
    bool printable = true;
    for (uint32_t i = 0; i < len; ++i)
        printable = printable && bytes[i] >= 0x20 && bytes[i] < 0x7F;
    std::printf("  %-13s ", title);
    if (printable)
        std::printf("\"%.*s\"\n", (int)len, reinterpret_cast<const char *>(bytes));
    else {
        for (uint32_t i = 0; i < len; ++i)
            std::printf("%02X", bytes[i]);
        std::printf(" (hex)\n");
    }
}

void PrintVersion(const char *title, uint32_t version)
{
    std::printf("  %-13s %u.%u\n", title, version >> 16, version & 0xFFFFu);
}

void PrintTokenInfo(const BlkTokenInfoTag &t)
{
    PrintField("label", t.au1Label, t.u4LabelLen, sizeof t.au1Label);
    PrintField("serial", t.au1Serial, t.u4SerialLen, sizeof t.au1Serial);
    PrintField("manufacturer", t.au1Manufacturer, t.u4ManufacturerLen, sizeof t.au1Manufacturer);
    PrintField("issuer", t.au1Issuer, t.u4IssuerLen, sizeof t.au1Issuer);
    std::printf("  %-13s %04X:%04X, token type %u, device kind ", "model", t.u2Vid, t.u2Pid, t.u4TokenType);
    // The driver reports a kind the token left at zero as all ones.
    if (t.u4DevKind == 0xFFFFFFFFu)
        std::printf("not set\n");
    else
        std::printf("%u\n", t.u4DevKind);
    PrintVersion("hardware", t.u4HwVersion);
    PrintVersion("firmware", t.u4FwVersion);
    std::printf("  %-13s 0x%08X\n", "flags", t.u4Flags);
    std::printf("  %-13s %u-%u characters\n", "PIN length", t.u4MinPinLen, t.u4MaxPinLen);
    std::printf("  %-13s %u of %u bytes free\n", "space", t.u4FreeSpace, t.u4TotalSpace);
    // The token information carries the user PIN counters of the token's
    // first application when it has one.
    if (t.u4FirstAppExists)
        std::printf("  %-13s %u of %u tries left (first application)\n", "user PIN", t.u4PinTriesLeft,
                    t.u4MaxPinTries);
    else
        std::printf("  %-13s none: the token has no application yet\n", "user PIN");
}

void PrintPinInfo(const char *title, uint32_t handle, uint32_t kind)
{
    uint32_t maxTries = 0, triesLeft = 0, isDefault = 0;
    KvResult rc = XSlotGetPinInfo(handle, kind, &maxTries, &triesLeft, &isDefault);
    if (rc != KV_OK)
        std::printf("  %-13s status 0x%08X\n", title, rc);
    else
        std::printf("  %-13s %u of %u tries left%s\n", title, triesLeft, maxTries,
                    isDefault ? ", default PIN" : "");
}

// The application list is a sequence of NUL-terminated names ending with an
// empty one; the walk stays inside the bytes the library said it wrote.
void PrintApplications(uint32_t slot)
{
    char list[kAppListSize];
    uint32_t len = sizeof list;
    KvResult rc = XSlotAppEnum(slot, list, &len);
    if (rc != KV_OK) {
        std::printf("  %-13s not listed: status 0x%08X\n", "applications", rc);
        return;
    }
    if (len > sizeof list)
        len = sizeof list;
    uint32_t shown = 0;
    for (uint32_t at = 0; at < len && list[at];) {
        size_t nameLen = strnlen(list + at, len - at);
        if (at + nameLen >= len)
            break;
        const char *name = list + at;
        PrintField("application", reinterpret_cast<const uint8_t *>(name), (uint32_t)nameLen,
                   (uint32_t)nameLen);
        uint32_t app = 0;
        rc = XSlotAppOpen(slot, name, &app);
        if (rc == KV_OK) {
            PrintPinInfo("  user PIN", app, kUserPin);
            XSlotAppClose(app);
        } else {
            std::printf("    not opened: status 0x%08X\n", rc);
        }
        ++shown;
        at += (uint32_t)nameLen + 1;
    }
    if (shown == 0)
        std::printf("  %-13s none\n", "applications");
}

bool ShowSlot(uint32_t slot)
{
    BlkSlotInfoTag slotInfo;
    std::memset(&slotInfo, 0, sizeof slotInfo);
    if (XSlotGetInfo(slot, &slotInfo) == KV_OK) {
        slotInfo.szDevName[sizeof slotInfo.szDevName - 1] = 0;
        std::printf("slot %u: %s\n", slot, slotInfo.szDevName);
    } else {
        std::printf("slot %u\n", slot);
    }
    BlkTokenInfoTag info;
    std::memset(&info, 0, sizeof info);
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    KvResult rc = XSlotGetTokenInfo(slot, &info);
    if (rc != KV_OK) {
        std::printf("  token information: status 0x%08X\n", rc);
        return false;
    }
    PrintTokenInfo(info);
    PrintPinInfo("device PIN", SlotMakeAppHandle(slot, 0), kDevicePin);
    PrintApplications(slot);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "kvslotinfo: unknown argument \"%s\"\nusage: kvslotinfo (no arguments)\n",
                     argv[1]);
        return 2;
    }
    KvResult rc = XSlotLibInit(KVSLOTINFO_TOKEN_LIBRARY, 0, nullptr);
    if (rc != KV_OK) {
        std::printf("Slot API did not start: 0x%08X\n", rc);
        return 2;
    }
    uint32_t slots[kMaxSlots], count = kMaxSlots;
    rc = XSlotList(1, slots, &count);
    if (rc != KV_OK) {
        std::printf("slot list: status 0x%08X\n", rc);
        count = 0;
    }
    if (count > kMaxSlots)
        count = kMaxSlots;
    std::printf("%u slot(s) with a token\n", count);
    int shown = 0;
    for (uint32_t i = 0; i < count; ++i)
        shown += ShowSlot(slots[i]) ? 1 : 0;
    XSlotLibFinal();
    return shown > 0 ? 0 : 1;
}
