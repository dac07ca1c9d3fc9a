// Builds record areas of the configuration blob for tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace cfgtest {

inline void PutLe32(std::vector<uint8_t> &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

struct Records {
    std::vector<uint8_t> bytes;

    // The length is taken from data, so a record with a wrong length can only be made through
    // Tail.
    Records &Raw(uint32_t id, const std::vector<uint8_t> &data)
    {
        PutLe32(bytes, id);
        PutLe32(bytes, uint32_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    Records &Number(uint32_t id, uint32_t value, unsigned width)
    {
        std::vector<uint8_t> data;
        // Low byte first: 0xBEEF with width 2 gives EF BE. width must not exceed 4, since shifting
        // a 32-bit value by 32 is undefined.
        for (unsigned i = 0; i < width; ++i)
            data.push_back(uint8_t(value >> (8 * i)));
        return Raw(id, data);
    }
    // One text entry per (column, text); the NUL is added.
    Records &Text(uint32_t id, std::initializer_list<std::pair<uint8_t, std::string>> columns)
    {
        std::vector<uint8_t> data;
        for (const auto &[column, text] : columns) {
            data.push_back(column);
            // The length counts the NUL: "a" in column 0 becomes 00 02 00 00 00 61 00.
            PutLe32(data, uint32_t(text.size() + 1));
            data.insert(data.end(), text.begin(), text.end());
            data.push_back(0);
        }
        return Raw(id, data);
    }
    // The same text in the three columns.
    Records &Text(uint32_t id, const std::string &text)
    {
        // Filling columns 0 to 2 alike makes the result the same for each of the language codes
        // that select them.
        return Text(id, {{1, text}, {0, text}, {2, text}});
    }
    Records &Tail(std::initializer_list<uint8_t> extra)
    {
        bytes.insert(bytes.end(), extra);
        return *this;
    }
    const uint8_t *data() const
    {
        // data() of an empty vector may be null, and KvCfgInit refuses a null area, so an empty
        // one still gets a real pointer.
        return bytes.empty() ? reinterpret_cast<const uint8_t *>("") : bytes.data();
    }
    uint32_t size() const { return uint32_t(bytes.size()); }
};

} // namespace cfgtest
