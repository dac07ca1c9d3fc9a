// Another process for the PIN-cache tests: enciphers or deciphers one cached
// record with the cache key of a slot and place, as hex on stdout.
//   slot_pin_cache_peer encrypt <slot> <place> <card form hex>  -> record hex
//   slot_pin_cache_peer decrypt <slot> <place> <record hex>     -> rc=<hex> plain=<hex>
#include "slot_pin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

static std::vector<uint8_t> FromHex(const char *text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return out;
}

static void PrintHex(const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        printf("%02X", data[i]);
}

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    KvCommonLibInit();
    uint32_t slot = uint32_t(strtoul(argv[2], nullptr, 0)), place = uint32_t(strtoul(argv[3], nullptr, 0));
    std::vector<uint8_t> input = FromHex(argv[4]);
    if (strcmp(argv[1], "encrypt") == 0) {
        BlkPinCacheTag record = {};
        KvResult rc = SlotPinCacheEncrypt(slot, place, input.data(), uint32_t(input.size()), &record);
        if (rc != KV_OK)
            return 1;
        PrintHex(reinterpret_cast<const uint8_t *>(&record), sizeof(record));
        printf("\n");
        return 0;
    }
    if (strcmp(argv[1], "decrypt") == 0 && input.size() == sizeof(BlkPinCacheTag)) {
        BlkPinCacheTag record;
        memcpy(&record, input.data(), sizeof(record));
        uint8_t plain[64] = {};
        uint32_t len = sizeof(plain);
        KvResult rc = SlotPinCacheDecrypt(slot, place, &record, plain, &len);
        printf("rc=%08X plain=", rc);
        if (rc == KV_OK)
            PrintHex(plain, len);
        printf("\n");
        return 0;
    }
    return 2;
}
