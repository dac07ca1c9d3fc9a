// Arbitrary commands into the type-1 card behind the command layer, with the
// user PIN verified part of the time and confirmation scripts set: no crash,
// and a refused command (any status other than 9000 and the waiting codes)
// leaves the card's non-volatile state as it was.
#include "model/command_layer.h"
#include "model/type1_card.h"

#include <cstddef>
#include <cstdio>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace vt;
    Faults faults;
    Trace trace;
    Type1Card card;
    CommandLayer layer(card, faults, trace);
    size_t pos = 0;
    auto byte = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    card.Control("rsa-pool", {{"on", "1"}}); // no RSA generation in the fuzzing loop
    uint8_t setup = byte();
    if (setup & 1)
        card.Control("confirm", {{"what", "verify"}, {"script", "wait,confirm"}});
    if (setup & 2)
        card.Control("confirm", {{"what", "format"}, {"script", "cancel"}});
    if (setup & 4)
        card.Control("profile", {{"name", "old"}});
    while (pos < size) {
        size_t n = byte();
        if (n == 0xFF) { // a poll of the pending answer and a known next challenge
            layer.PollDeferred(4096);
            card.SetNextChallenge(Bytes(16, byte()));
            continue;
        }
        if (n == 0xFE) // a long command: two length bytes follow
            n = static_cast<size_t>(byte() << 8 | byte());
        Bytes apdu(data + pos, data + pos + std::min(n, size - pos));
        pos += apdu.size();
        Bytes before = card.SaveState();
        uint64_t changes = card.ChangeCount();
        Outcome o = layer.Execute(apdu, 4096);
        if (o.kind == Outcome::Answer && o.answer.size() >= 2) {
            uint16_t sw = static_cast<uint16_t>(o.answer[o.answer.size() - 2] << 8 | o.answer.back());
            bool pinCounter = (sw & 0xFFF0) == 0x63C0;
            bool changed = card.SaveState() != before || card.ChangeCount() != changes;
            if (sw != 0x9000 && !pinCounter && sw != 0x6FF8 && changed) {
                fprintf(stderr, "a refused command changed the card: %s %04X\n", ToHex(apdu).c_str(), sw);
                __builtin_trap();
            }
        }
    }
    return 0;
}
