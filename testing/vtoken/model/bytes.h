// Small byte helpers shared by the token-side models.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vt {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const Bytes &b);
// Accepts upper or lower case, ignores spaces and dots; false on odd length or a bad digit.
bool FromHex(const std::string &text, Bytes &out);

inline void PushSw(Bytes &b, uint16_t sw)
{
    b.push_back(static_cast<uint8_t>(sw >> 8));
    b.push_back(static_cast<uint8_t>(sw));
}

inline Bytes SwOnly(uint16_t sw)
{
    Bytes b;
    PushSw(b, sw);
    return b;
}

// The service's one random source. Seedable so that traces can be reproduced.
class Random {
public:
    explicit Random(uint64_t seed = 1) : engine_(seed) {}
    void Seed(uint64_t seed) { engine_.seed(seed); }
    uint8_t Byte() { return static_cast<uint8_t>(engine_() & 0xFF); }
    Bytes Fill(size_t n)
    {
        Bytes b(n);
        for (auto &v : b)
            v = Byte();
        return b;
    }
    uint8_t NonZeroByte()
    {
        uint8_t v;
        do {
            v = Byte();
        } while (v == 0);
        return v;
    }

private:
    std::mt19937_64 engine_;
};

} // namespace vt
