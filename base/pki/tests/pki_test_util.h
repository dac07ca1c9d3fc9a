// Helpers shared by the format tests: hex literals, fixture files, trees.
#ifndef KV_PKI_TEST_UTIL_H
#define KV_PKI_TEST_UTIL_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvbase.h"

namespace pkitest {

using Bytes = std::vector<uint8_t>;

// "30 03 02 01 05" or "300302" to bytes; spaces are ignored.
inline Bytes Hex(const std::string &text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string ToHex(const uint8_t *data, size_t len)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        if (i)
            out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

inline std::string ToHex(const Bytes &b) { return ToHex(b.data(), b.size()); }

inline Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes DataFile(const std::string &name) { return ReadFile(std::string(KV_PKI_DATA_DIR) + "/" + name); }

// Writes a tree to bytes; empty on failure.
inline Bytes Flat(const BlkBerNodeTag *node)
{
    uint32_t len = 0;
    if (KvBerTreeFlat(node, nullptr, &len) != KV_OK)
        return {};
    Bytes out(len);
    if (KvBerTreeFlat(node, out.data(), &len) != KV_OK)
        return {};
    out.resize(len);
    return out;
}

// Writes a freshly built tree to bytes and frees it.
inline Bytes NodeBytes(BlkBerNodeTag *node)
{
    Bytes out = Flat(node);
    KvBerTreeFree(node);
    return out;
}

// Owns a parsed tree for the length of a test.
struct Tree {
    BlkBerNodeTag *root = nullptr;
    KvResult rv = KV_OK;
    explicit Tree(const Bytes &der)
    {
        rv = KvBerTreeDeflat(der.data(), static_cast<uint32_t>(der.size()), &root);
    }
    ~Tree() { KvBerTreeFree(root); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
};

} // namespace pkitest

#endif
