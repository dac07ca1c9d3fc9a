// Arbitrary commands into the type-2 card. The card starts with an
// application (user PIN verified) and a container so that deep paths are
// reachable; each input is a sequence of {flags, u16 length, command}. After
// every command the card's state must write and load back unchanged.
#include "model/type2_card.h"

#include <cstddef>
#include <cstdint>

namespace {

vt::Bytes Command(std::initializer_list<uint8_t> header, const vt::Bytes &data)
{
    vt::Bytes c(header);
    c.push_back(0x00);
    c.push_back(static_cast<uint8_t>(data.size() >> 8));
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vt;
    Type2Card card;
    card.settings.plainS = true;
    card.settings.rsaPool = true; // no RSA generation in the fuzzing loop
    Bytes description(80, 0);
    const char name[] = "APP", so[] = "so", user[] = "user";
    std::copy(name, name + 3, description.begin());
    std::copy(so, so + 2, description.begin() + 32);
    description[51] = 5;
    std::copy(user, user + 4, description.begin() + 52);
    description[71] = 5;
    description[75] = 0xFF;
    card.Process(Command({0x80, 0x20, 0x00, 0x00}, description));
    card.FindApp(1)->userOk = true;
    card.Process(Command({0x80, 0x40, 0x00, 0x00}, {0x00, 0x01, 'C'}));
    card.settings.plainS = false;

    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t flags = data[at];
        size_t n = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        n = std::min(n, size - at);
        Bytes apdu(data + at, data + at + n);
        at += n;
        card.settings.plainS = flags & 0x02;
        card.settings.longNames = flags & 0x08;
        card.settings.strictUnblock = flags & 0x10;
        if (flags & 0x04)
            card.PowerLoss();
        CardReply r = (flags & 0x01) ? card.ProcessWrapped(apdu) : card.Process(apdu);
        if (r.data.size() > 4094)
            __builtin_trap();
        Bytes state = card.SaveState();
        Type2Card copy{Type2Card::Blank()};
        if (!copy.LoadState(state) || copy.SaveState() != state)
            __builtin_trap();
    }
    return 0;
}
