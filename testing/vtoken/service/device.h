// One virtual USB device of the service: identity, descriptors, USB-level
// state (claims, kernel-driver flags, stalls), the card and the models.
#pragma once

#include "model/command_layer.h"
#include "model/card_kinds.h"
#include "model/script_card.h"
#include "model/transport_model.h"
#include "wire/wire.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace vt {

enum class DeviceKind { Hid1, Hid2, Ccid, Msd1, Msd2, HidPair };

bool DeviceKindByName(const std::string &name, DeviceKind &out);

class Device {
public:
    Device(uint32_t id, DeviceKind kind, Random &random);
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The libusb view of the device for the given plug instance.
    DeviceRecord Record() const;
    // Interface (index into interfaces) that owns an endpoint, or -1.
    int InterfaceOfEndpoint(uint8_t endpoint) const;
    int InterfaceIndex(uint8_t number) const;
    TransportModel *Model(int index) { return models_[static_cast<size_t>(index)].get(); }

    // Puts a new card of the named kind behind the token (set vid and pid
    // first: the card answers them); false for an unknown kind.
    bool UseCard(const std::string &kindName);
    void Plug(uint32_t instance);
    void Unplug();
    // Writes the card's non-volatile state when it changed since the last write.
    void PersistCard();
    // Reads the card's state from cardFile (a missing file is a new card);
    // false with a reason for anything but a regular file of at most kMaxCardFile bytes.
    bool LoadCard(std::string &error);
    static constexpr size_t kMaxCardFile = 16u << 20;

    uint32_t id;
    DeviceKind kind;
    uint16_t vid = 0;
    uint16_t pid = 0;
    uint8_t bus = 1;
    uint8_t address = 1;
    std::vector<uint8_t> ports{1};
    bool plugged = false;
    uint32_t instance = 0;
    bool kernelDriverAtPlug = false;
    std::vector<InterfaceRecord> interfaces;
    std::map<uint8_t, uint64_t> claims; // interface number -> owning connection (0: another process)
    std::set<uint8_t> kernelDriver;
    std::set<uint8_t> stalled;
    std::string cardFile;

    Faults faults;
    Trace trace;
    std::unique_ptr<Card> ownedCard;
    Card *card;             // what the models and the command layer talk to
    ScriptCard *scriptCard; // the same card when it is the scriptable one, else null
    CommandLayer commands;

private:
    std::vector<std::unique_ptr<TransportModel>> models_;
    Bytes savedCard_;
    uint64_t savedChanges_ = 0; // the card's change count at the last write
};

} // namespace vt
