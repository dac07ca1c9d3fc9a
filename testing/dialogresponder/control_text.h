// The text lines of the responder's control channel: a word followed by
// key=value fields, values without spaces (bytes as hex).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dlg {

// Defines the environment variable that carries the socket path, and the line format both ends of
// the channel share. ParseControlLine turns a line into a ControlLine, whose accessors look up
// fields by key, while ToHex and FromHex carry raw bytes as text without spaces.
#define KV_DIALOG_RESPONDER_SOCKET_VAR "KV_DIALOG_RESPONDER_SOCKET"

struct ControlLine {
    std::string word;
    std::multimap<std::string, std::string> fields;

    bool Has(const std::string &key) const { return fields.count(key) != 0; }
    std::string Text(const std::string &key) const
    {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
    // Decimal or 0x-prefixed hexadecimal; fallback when absent.
    uint64_t Number(const std::string &key, uint64_t fallback = 0) const
    {
        auto it = fields.find(key);
        // Base 0 picks the radix from the prefix: "0x10" gives 16, "10" gives 10, and a plain
        // leading 0 means octal. A field that is present but not numeric gives 0, not the
        // fallback.
        return it == fields.end() ? fallback : std::strtoull(it->second.c_str(), nullptr, 0);
    }
    std::vector<std::string> All(const std::string &key) const
    {
        std::vector<std::string> out;
        auto range = fields.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            out.push_back(it->second);
        return out;
    }
};

inline ControlLine ParseControlLine(const std::string &text)
{
    ControlLine line;
    std::istringstream in(text);
    in >> line.word;
    std::string token;
    while (in >> token) {
        // Only the first '=' splits, so a value may contain more of them. A token without one
        // becomes a key with empty text, which Has still finds.
        auto eq = token.find('=');
        if (eq == std::string::npos)
            line.fields.emplace(token, "");
        else
            line.fields.emplace(token.substr(0, eq), token.substr(eq + 1));
    }
    return line;
}

inline std::string ToHex(const void *data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

inline bool FromHex(const std::string &hex, std::vector<uint8_t> *out)
{
    if (hex.size() % 2)
        return false;
    out->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        // For "4G" the conversion stops after the 4, so the pair is refused. Bytes decoded before
        // it stay in *out, whereas an odd length leaves *out untouched.
        if (end != pair + 2)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

} // namespace dlg
