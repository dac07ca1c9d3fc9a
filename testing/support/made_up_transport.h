// A made-up HID transport with one device, for running a driver in process
// against a card model or scripted answers: the slot layer finds the device,
// opens it and sends every command to one function. Used by the benchmarks,
// the fuzz targets and the byte-level tests.
#pragma once

#include "transport/devslot.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace madeup {

// What the transport hands a command to: TransportOps::Transmit.
using TransmitFn = KvResult (*)(void *handle, uint32_t mode, const uint8_t *command, uint32_t commandLen,
                                uint8_t *response, uint32_t *ioRespLen);

// The one device the transport lists.
struct Device {
    TransmitFn transmit = nullptr;
    std::string path = "IOUSB#Vid_2B4C&Pid_B006#Bus_01#Location_1#Class=03,Interface=00";
    uint32_t vidPid = 0x2B4CB006;
};

inline Device &Current()
{
    static Device device;
    return device;
}

inline KvResult Ok() { return 0; }
inline KvResult Enumerate(PFN_DevEnumCallback cb)
{
    cb(Current().path.c_str(), "", Current().vidPid, KV_TRANSPORT_HID);
    return 0;
}
inline KvResult Open(const char *, uint32_t, void **h)
{
    *h = (void *)1;
    return 0;
}
inline KvResult Present(void *) { return 0; }
inline KvResult Status(void *, uint8_t *, uint32_t *ioLen)
{
    *ioLen = 0;
    return 0;
}
inline KvResult Provider(uint32_t type, TransportOps *ops)
{
    if (type != KV_TRANSPORT_HID)
        return KV_ERR_DEV_PARAM;
    *ops = {Ok, Ok, Enumerate, Open, Present, Present, Current().transmit, Status};
    return 0;
}

// Puts the transport under the slot layer and starts it on the device alone;
// productId keeps the slot layer's shared state apart from other processes.
// The device's slot, 0 when the slot layer does not start or finds nothing.
// The caller ends it with DevSlotFinal and DevSlotSetOpsProvider(nullptr).
inline uint32_t StartSlot(const Device &device, uint32_t productId)
{
    Current() = device;
    DevSlotSetOpsProvider(Provider);
    DeviceFilterBlock f = {};
    f.productId = productId;
    f.transportMask = KV_TRANSPORT_HID;
    f.allow[kListHid].count = 1;
    f.allow[kListHid].ids[0] = 0xFFFFFFFFu;
    uint32_t ids[32], count = 32;
    if (DevSlotInit(&f) != 0 || DevSlotEnumerate(ids, &count) != 0 || count == 0)
        return 0;
    return ids[0];
}

// A card's reply (data and status word) as the transport answers: the data in
// the caller's buffer, a status word other than 9000 as an error code.
template <class Reply> KvResult Answer(const Reply &r, uint8_t *resp, uint32_t *ioLen)
{
    if (r.data.size() > *ioLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!r.data.empty())
        memcpy(resp, r.data.data(), r.data.size());
    *ioLen = (uint32_t)r.data.size();
    return r.sw == 0x9000 ? 0 : 0xE0610000u | r.sw;
}

// Every command to one in-process card model: plain ones to Process, those a
// driver's secure hook sends to ProcessWrapped (a model that has it). Counts
// the commands the card receives.
template <class Card> struct CardLink {
    static inline Card *card = nullptr;
    static inline uint64_t commands = 0;

    static void Attach(Card *c)
    {
        card = c;
        commands = 0;
    }
    static KvResult Plain(void *, uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
    {
        commands++;
        return Answer(card->Process(std::vector<uint8_t>(cmd, cmd + len)), resp, ioLen);
    }
    static KvResult Secure(uint32_t, const uint8_t *cmd, uint32_t len, uint8_t *resp, uint32_t *ioLen)
    {
        commands++;
        return Answer(card->ProcessWrapped(std::vector<uint8_t>(cmd, cmd + len)), resp, ioLen);
    }
};

// A driver's secure-path hook for a card that answers plain and secure
// commands alike: the command goes out plain.
inline KvResult SecureAsPlain(uint32_t slot, const uint8_t *apdu, uint32_t len, uint8_t *resp,
                              uint32_t *ioLen)
{
    return DevSlotTransmit(slot, kTransmitPlain, apdu, len, resp, ioLen);
}

} // namespace madeup
