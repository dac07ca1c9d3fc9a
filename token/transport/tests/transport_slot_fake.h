// A made-up transport for the slot and APDU tests: devices are entries of a
// list the test edits (plug, unplug), and every command gets the next answer
// of a script. State is per process, so forked children get their own copy.
#pragma once

#include "transport/devslot.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

namespace fake {

struct Device {
    std::string name;
    uint32_t vidPid;
    uint32_t transportType;
    // Unplug only clears this and leaves the entry in place, so the indexes that open handles are
    // made of keep pointing at the same device.
    bool present;
};

struct Answer {
    std::vector<uint8_t> data;
    uint16_t sw;
};

struct World {
    std::vector<Device> devices;
    std::deque<Answer> answers;
    bool repeatLastAnswer = false; // the last scripted answer is given for ever
    std::vector<std::vector<uint8_t>> sent;
    uint32_t failInitOf = 0; // transport type whose Init fails
    uint32_t initCount[5] = {};
    uint32_t releaseCount[5] = {};
    uint32_t openFailures = 0; // Open calls still to fail
    uint32_t opens = 0, closes = 0;
};

// The static inside an inline function is one object for the whole program, whichever source file
// calls it.
inline World &world()
{
    static World w;
    return w;
}

inline uint32_t TypeIndex(uint32_t type) { return type == 1 ? 0 : type == 2 ? 1 : 2; }

template <uint32_t Type> KvResult Init()
{
    // A failed Init returns before the count, so initCount holds successful starts only.
    if (world().failInitOf == Type)
        return KV_ERR_DEV_OPEN;
    world().initCount[TypeIndex(Type)]++;
    return 0;
}

template <uint32_t Type> KvResult Release()
{
    world().releaseCount[TypeIndex(Type)]++;
    return 0;
}

template <uint32_t Type> KvResult Enumerate(PFN_DevEnumCallback callback)
{
    // The loop runs over a copy, so a change to the device list during a callback cannot
    // invalidate the iteration.
    std::vector<Device> snapshot = world().devices;
    for (const Device &d : snapshot)
        if (d.present && d.transportType == Type)
            callback(d.name.c_str(), "", d.vidPid, d.transportType);
    return 0;
}

inline KvResult Open(const char *name, uint32_t, void **outHandle)
{
    // The countdown comes before the lookup, so a scripted failure is used up even when no device
    // has that name.
    if (world().openFailures) {
        world().openFailures--;
        return KV_ERR_DEV_OPEN;
    }
    for (size_t i = 0; i < world().devices.size(); ++i)
        if (world().devices[i].present && world().devices[i].name == name) {
            // The handle is the list index plus one, so the first device does not get a null
            // handle.
            world().opens++;
            *outHandle = (void *)(uintptr_t)(i + 1);
            return 0;
        }
    return KV_ERR_DEV_NO_DEVICE;
}

inline KvResult CheckPresent(void *handle)
{
    // Handle 2 gives index 1; a null handle wraps to the largest size_t and fails the bounds check
    // below.
    size_t i = (uintptr_t)handle - 1;
    return i < world().devices.size() && world().devices[i].present ? 0 : KV_ERR_DEV_NO_DEVICE;
}

inline KvResult Close(void *)
{
    world().closes++;
    return 0;
}

inline KvResult Transmit(void *, uint32_t, const uint8_t *command, uint32_t commandLen, uint8_t *response,
                         uint32_t *ioRespLen)
{
    World &w = world();
    // The command is recorded before an answer is chosen, so it counts as sent even when the call
    // then fails.
    w.sent.emplace_back(command, command + commandLen);
    // With an empty script a command succeeds with no data.
    Answer answer{{}, 0x9000};
    if (!w.answers.empty()) {
        answer = w.answers.front();
        if (!(w.repeatLastAnswer && w.answers.size() == 1))
            w.answers.pop_front();
    }
    // The answer has already left the script here, unless it is the repeated last one, so a retry
    // with a larger buffer gets the next answer.
    if (answer.data.size() > *ioRespLen)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (!answer.data.empty())
        memcpy(response, answer.data.data(), answer.data.size());
    *ioRespLen = (uint32_t)answer.data.size();
    // Data and length are filled in for error words too; 0x6A82 returns 0xE0616A82.
    return answer.sw == 0x9000 ? 0 : 0xE0610000u | answer.sw;
}

inline KvResult Status(void *, uint8_t *response, uint32_t *ioRespLen)
{
    static const uint8_t status[3] = {0x01, 0x02, 0x03};
    if (*ioRespLen < sizeof(status))
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(response, status, sizeof(status));
    *ioRespLen = sizeof(status);
    return 0;
}

// Init, Release and Enumerate are instantiated per transport because their signatures carry no
// type; the other operations are shared.
template <uint32_t Type> void Fill(TransportOps *ops)
{
    *ops = {Init<Type>, Release<Type>, Enumerate<Type>, Open, CheckPresent, Close, Transmit, Status};
}

inline KvResult Provider(uint32_t type, TransportOps *ops)
{
    switch (type) {
    case KV_TRANSPORT_HID:
        Fill<KV_TRANSPORT_HID>(ops);
        return 0;
    case KV_TRANSPORT_CCID:
        Fill<KV_TRANSPORT_CCID>(ops);
        return 0;
    case KV_TRANSPORT_MSD:
        Fill<KV_TRANSPORT_MSD>(ops);
        return 0;
    default:
        return KV_ERR_DEV_PARAM;
    }
}

inline std::string DeviceName(uint32_t vidPid, unsigned location)
{
    char name[128];
    snprintf(name, sizeof(name), "IOUSB#Vid_%04X&Pid_%04X#Bus_01#Location_%u#Class=03,Interface=00",
             vidPid >> 16, vidPid & 0xFFFF, location);
    return name;
}

inline void Plug(uint32_t vidPid, unsigned location, uint32_t type = KV_TRANSPORT_HID)
{
    // Plugging always appends, so a replugged device has a new index and handle while the old
    // handle stays absent.
    world().devices.push_back({DeviceName(vidPid, location), vidPid, type, true});
}

inline void Unplug(unsigned location)
{
    // The closing # keeps location 1 from matching Location_12.
    for (Device &d : world().devices)
        if (d.name.find("#Location_" + std::to_string(location) + "#") != std::string::npos)
            d.present = false;
}

// A filter that takes every device on every transport; each test gets its
// own product id so its table and lock names are private.
inline DeviceFilterBlock OpenFilter(uint32_t mask = KV_TRANSPORT_HID)
{
    static uint32_t sequence = 0;
    DeviceFilterBlock f;
    memset(&f, 0, sizeof(f));
    // Process id 0x1234 on its second call gives 0x5A123401; a forked child inherits the sequence
    // but differs by its process id.
    f.productId = ((uint32_t)getpid() << 8) ^ (0x5A000000u + sequence++);
    f.transportMask = mask;
    for (int k = 0; k < kListCount; ++k) {
        // One wildcard entry per allow list; the deny lists stay empty from the memset.
        f.allow[k].count = 1;
        f.allow[k].ids[0] = 0xFFFFFFFFu;
    }
    return f;
}

inline void Reset()
{
    world() = World();
    DevSlotSetOpsProvider(Provider);
}

} // namespace fake
