/*
 * Builds one virtual USB device of a given kind and keeps its USB state, its card and the card's
 * file in step. The constructor sets identity, interfaces and transport models together, and the
 * lookups turn an interface number or endpoint address into the index shared by both lists. Plug
 * and Unplug start and end one attachment: claims and stalls end with it, while the card object
 * stays. LoadCard and PersistCard share a copy of the last known file content, so unchanged state
 * is not written again.
 */
#include "service/device.h"

#include "kv_build_settings.h"
#include "model/ccid_model.h"
#include "model/hid1_model.h"
#include "model/hid2_model.h"
#include "model/msd_model.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace vt {

namespace {

// USB transfer type codes as they stand in an endpoint's attributes. InterfaceOfEndpoint compares
// the whole attributes value with kBulk, so a bulk endpoint added here must carry no other bits.
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

// The endpoint address follows from the interface number: interface 0 gets 0x81 and interface 1
// gets 0x82. Bit 7 marks the IN direction, and the addresses must differ because both interfaces
// can sit in one device.
InterfaceRecord Hid(uint8_t number)
{
    return {number, 3, 0, 0, {{static_cast<uint8_t>(0x81 + number), kInterrupt, 64}}};
}

InterfaceRecord Bulk(uint8_t cls, uint8_t subClass, uint8_t protocol)
{
    InterfaceRecord r{0, cls, subClass, protocol, {{0x01, kBulk, 64}, {0x82, kBulk, 64}}};
    // Class 0x0B is the USB smart card class, which gets an extra interrupt endpoint. Transfers
    // never resolve to it, since InterfaceOfEndpoint matches bulk endpoints alone.
    if (cls == 0x0B)
        r.endpoints.push_back({0x83, kInterrupt, 8});
    return r;
}

} // namespace

// The match is exact and case-sensitive. On an unknown name out keeps its old value, so callers
// must test the result first.
bool DeviceKindByName(const std::string &name, DeviceKind &out)
{
    static const std::pair<const char *, DeviceKind> kinds[] = {
        {"hid1", DeviceKind::Hid1}, {"hid2", DeviceKind::Hid2}, {"ccid", DeviceKind::Ccid},
        {"msd1", DeviceKind::Msd1}, {"msd2", DeviceKind::Msd2}, {"hidpair", DeviceKind::HidPair},
    };
    for (const auto &k : kinds) {
        if (name == k.first) {
            out = k.second;
            return true;
        }
    }
    return false;
}

// The initialisers run in the order the members are declared, so ownedCard exists before card and
// commands use it. The static_cast relies on MakeCard("script") returning a ScriptCard; UseCard,
// which takes any kind, has to use dynamic_cast instead.
Device::Device(uint32_t id_, DeviceKind kind_, Random &random)
    : id(id_), kind(kind_), ownedCard(MakeCard("script")), card(ownedCard.get()),
      scriptCard(static_cast<ScriptCard *>(card)), commands(*card, faults, trace)
{
    vid = static_cast<uint16_t>(KV_MAKER_VENDOR_ID);
    ModelContext ctx{commands, card, faults, trace, random};
    // Each case must add exactly one model per interface and in the same order, because Model() is
    // called with an index into interfaces. The pair, for example, has interfaces 0 and 1 and two
    // separate models.
    switch (kind) {
    case DeviceKind::Hid1:
        pid = 0x0001;
        interfaces = {Hid(0)};
        models_.push_back(std::make_unique<Hid1Model>(ctx));
        break;
    case DeviceKind::Hid2:
        pid = 0xC10F;
        interfaces = {Hid(0)};
        models_.push_back(std::make_unique<Hid2Model>(ctx));
        break;
    case DeviceKind::HidPair:
        pid = 0xFD01;
        interfaces = {Hid(0), Hid(1)};
        models_.push_back(std::make_unique<Hid2Model>(ctx));
        models_.push_back(std::make_unique<Hid2Model>(ctx));
        break;
    case DeviceKind::Ccid:
        pid = 0x0002;
        interfaces = {Bulk(0x0B, 0, 0)};
        models_.push_back(std::make_unique<CcidModel>(ctx));
        break;
    case DeviceKind::Msd1:
        pid = 0x0003;
        interfaces = {Bulk(8, 6, 0x50)};
        models_.push_back(std::make_unique<MsdModel>(ctx, false));
        break;
    case DeviceKind::Msd2:
        pid = 0xC10F;
        interfaces = {Bulk(8, 6, 0x50)};
        models_.push_back(std::make_unique<MsdModel>(ctx, true));
        break;
    }
}

DeviceRecord Device::Record() const
{
    DeviceRecord r;
    r.instance = instance;
    r.vid = vid;
    r.pid = pid;
    r.bus = bus;
    r.address = address;
    r.ports = ports;
    r.interfaces = interfaces;
    return r;
}

int Device::InterfaceIndex(uint8_t number) const
{
    for (size_t i = 0; i < interfaces.size(); ++i)
        if (interfaces[i].number == number)
            return static_cast<int>(i);
    return -1;
}

// Interrupt endpoints give -1 although they are listed in the interfaces. For a HID device a bulk
// transfer or a clear-halt on 0x81 therefore ends as "not found" in the server.
int Device::InterfaceOfEndpoint(uint8_t endpoint) const
{
    for (size_t i = 0; i < interfaces.size(); ++i)
        for (const auto &e : interfaces[i].endpoints)
            if (e.address == endpoint && e.attributes == kBulk)
                return static_cast<int>(i);
    return -1;
}

bool Device::UseCard(const std::string &kindName)
{
    // The new card is made before the old one is let go, so an unknown kind leaves the device
    // unchanged.
    std::unique_ptr<Card> fresh = MakeCard(kindName);
    if (!fresh)
        return false;
    ownedCard = std::move(fresh);
    card = ownedCard.get();
    scriptCard = dynamic_cast<ScriptCard *>(card);
    card->SetIdentity(vid, pid, id);
    commands.SetCard(*card);
    // Forgetting the saved copy and count makes the next PersistCard compare the new card's full
    // state, even if its change count happens to equal the old card's.
    savedCard_.clear();
    savedChanges_ = 0;
    return true;
}

// The driver flags are rebuilt at each plug, so a detach made during an earlier attachment does
// not last. Claims and stalls need no reset here because Unplug has emptied them.
void Device::Plug(uint32_t newInstance)
{
    plugged = true;
    instance = newInstance;
    kernelDriver.clear();
    if (kernelDriverAtPlug)
        for (const auto &i : interfaces)
            kernelDriver.insert(i.number);
}

void Device::Unplug()
{
    plugged = false;
    claims.clear();
    stalled.clear();
    for (auto &m : models_)
        m->PowerLoss();
    commands.PowerLoss();
    card->PowerLoss();
}

namespace {

// The whole file or nothing; mode 0600 whatever the umask (PIN card forms, keys).
bool WritePrivateFile(const std::string &path, const Bytes &data)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

} // namespace

void Device::PersistCard()
{
    if (cardFile.empty())
        return;
    uint64_t changes = card->ChangeCount();
    // The change count is a shortcut past SaveState. A count of 0 does not qualify, because
    // savedChanges_ is also 0 before anything was saved; then the states themselves are compared.
    if (changes != 0 && changes == savedChanges_)
        return;
    Bytes state = card->SaveState();
    if (state == savedCard_) {
        savedChanges_ = changes;
        return;
    }
    if (state.size() > kMaxCardFile) {
        trace.Problem("card state too large for the card file");
        return;
    }
    // Writing beside the card file and renaming over it means a reader finds the old content or
    // the new, not a half-written file. The saved copy is updated only after the rename, so a
    // failed write is tried again at the next call.
    std::string temp = cardFile + ".new";
    if (!WritePrivateFile(temp, state))
        return;
    if (std::rename(temp.c_str(), cardFile.c_str()) == 0) {
        savedCard_ = std::move(state);
        savedChanges_ = changes;
    }
}

bool Device::LoadCard(std::string &error)
{
    // The file is named by a client: only a regular file of bounded size is
    // read, and opening never waits (a FIFO would block the whole service).
    int fd = open(cardFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return true; // a new card: the file is written on the first change
        error = "cannot open the card file: " + std::string(std::strerror(errno));
        return false;
    }
    struct stat st;
    Bytes state;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the card file is not a regular file";
    } else if (st.st_size > static_cast<off_t>(kMaxCardFile)) {
        error = "the card file is larger than " + std::to_string(kMaxCardFile) + " bytes";
    } else {
        uint8_t buf[65536];
        for (;;) {
            ssize_t k = read(fd, buf, sizeof buf);
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0) {
                error = "cannot read the card file: " + std::string(std::strerror(errno));
                break;
            }
            if (k == 0)
                break;
            state.insert(state.end(), buf, buf + k);
            if (state.size() > kMaxCardFile) { // it grew while being read
                error = "the card file is larger than " + std::to_string(kMaxCardFile) + " bytes";
                break;
            }
        }
    }
    close(fd);
    // The error text doubles as the failure flag, so the caller must pass in an empty string or a
    // good read is reported as failed.
    if (!error.empty())
        return false;
    if (!card->LoadState(state)) {
        error = "card file is damaged";
        return false;
    }
    savedCard_ = std::move(state);
    // The count is taken after LoadState, so changes counted during loading do not cause a write.
    savedChanges_ = card->ChangeCount();
    return true;
}

} // namespace vt
