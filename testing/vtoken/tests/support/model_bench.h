// A card, command layer and faults wired together for driving one framing
// model directly, without the service.
#pragma once

#include "model/command_layer.h"
#include "model/script_card.h"
#include "model/transport_model.h"

namespace vt {

struct ModelBench {
    ModelBench()
    {
        ScriptRule echo;
        echo.prefix = {0x80, 0xEE};
        echo.echo = true;
        card.AddRule(echo);
    }
    ModelContext Context() { return {commands, cardPointer, faults, trace, random}; }
    // Adds a rule answering `pattern` bytes 00 01 02 ... to commands starting 80 <ins>.
    void PatternRule(uint8_t ins, uint32_t bytes, uint16_t sw = 0x9000)
    {
        ScriptRule r;
        r.prefix = {0x80, ins};
        r.pattern = bytes;
        r.sw = sw;
        card.AddRule(r);
    }
    void DeferRule(uint8_t ins, uint8_t interim)
    {
        ScriptRule r;
        r.prefix = {0x80, ins};
        r.defer = true;
        r.interim = interim;
        card.AddRule(r);
    }

    Faults faults;
    Trace trace;
    ScriptCard card;
    Card *cardPointer = &card;
    Random random{7};
    CommandLayer commands{card, faults, trace};
};

// Short command 80 <ins> 00 00 Lc data.
inline Bytes Apdu(uint8_t ins, const Bytes &data = {})
{
    Bytes a{0x80, ins, 0x00, 0x00};
    if (!data.empty()) {
        a.push_back(static_cast<uint8_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
    }
    return a;
}

inline Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

inline Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace vt
