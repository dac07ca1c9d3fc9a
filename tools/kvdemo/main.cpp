// Starts the device-slot layer with the product's filter (HID tokens of the
// maker's vendor id with product id 0xC10F), lists the slots it found and
// sends one GET DATA command to each, printing the answer.
// Takes no arguments. Exit status: 0 when at least one token answered, 1 when
// none was found, 2 on a start-up failure or an argument.
#include "kv_build_settings.h"
#include "kvbase.h"
#include "transport/devslot.h"

#include <cstdio>
#include <cstring>

namespace {

DeviceFilterBlock ProductFilter()
{
    DeviceFilterBlock filter;
    std::memset(&filter, 0, sizeof filter);
    filter.productId = 0x4B56544Fu;
    filter.transportMask = KV_TRANSPORT_HID;
    filter.allow[kListHid].count = 1;
    filter.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xC10Fu;
    return filter;
}

void PrintHex(const uint8_t *bytes, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        std::printf("%02X", bytes[i]);
}

bool ExchangeWith(uint32_t slot)
{
    DeviceSlotRecord *record = nullptr;
    DevSlotGetRecords(slot, nullptr, &record);
    uint32_t tokenType = 0, size = sizeof tokenType;
    DevSlotGetProp(slot, kSlotPropTokenType, &tokenType, &size);
    std::printf("slot %u: %s (token type %u)\n", slot, record ? record->name : "?", tokenType);

    if (DevSlotLock(slot, 5000) != KV_OK) {
        std::printf("  slot busy\n");
        return false;
    }
    const uint8_t getData[] = {0x00, 0xCA, 0x01, 0x00, 0x00};
    uint8_t answer[512];
    uint32_t answerLen = sizeof answer;
    KvResult result = DevSlotTransmit(slot, 0, getData, sizeof getData, answer, &answerLen);
    DevSlotUnlock(slot);

    std::printf("  00CA010000 -> ");
    if (result == KV_OK) {
        PrintHex(answer, answerLen);
        std::printf(" (9000)\n");
    } else {
        std::printf("status 0x%08X\n", result);
    }
    return result == KV_OK || (result & 0xFFFF0000u) == KV_ERR_CARD_SW_BASE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "kvdemo: unknown argument \"%s\"\nusage: kvdemo (no arguments)\n", argv[1]);
        return 2;
    }
    DeviceFilterBlock filter = ProductFilter();
    KvResult result = DevSlotInit(&filter);
    if (result != KV_OK) {
        std::printf("device transport did not start: 0x%08X\n", result);
        return 2;
    }
    uint32_t slots[32], count = 32;
    result = DevSlotEnumerate(slots, &count);
    if (result != KV_OK)
        count = 0;
    std::printf("%u token(s) found\n", count);
    int answered = 0;
    for (uint32_t i = 0; i < count; ++i)
        answered += ExchangeWith(slots[i]) ? 1 : 0;
    DevSlotFinal();
    return answered > 0 ? 0 : 1;
}
