// Records of the register of unfinished object files ("KVOBJ") as the card
// holds them, for tests that put one on the card behind the library's back:
// the key (in use, the class bit, the id), the flags (written within the
// hold that made the file; the age in bits 8-15) and the maker (the machine
// and boot, the first halves of their ids, the process-id namespace, the
// process id and its start stamp), all in host order.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <stdint.h>
#include <string>
#include <vector>

namespace t2reg {

constexpr uint32_t kRecordSize = 40;
constexpr uint32_t kRecords = 16;
constexpr uint32_t kInUse = 0x80000000u;
constexpr uint32_t kWithinHold = 1;
constexpr uint32_t kAgeShift = 8;
// A replace's record of its old file once the new one is whole: the flag,
// and the whole file's id in bits 16-31.
constexpr uint32_t kReplaced = 4;
constexpr uint32_t kOtherShift = 16;
// The application's id cursor beside the register: a file of this name
// holding the id the next object create looks from (u32, host order).
constexpr char kIdCursor[] = "KVOBJN";

// The first half of an id written as hexadecimal digits in a file.
inline void IdHalf(const char *path, uint8_t out[8])
{
    std::ifstream in(path);
    std::string text, digits;
    in >> text;
    for (char c : text)
        if (c != '-')
            digits += c;
    for (size_t i = 0; i < 8 && digits.size() >= 16; ++i)
        out[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
}

struct Maker {
    uint8_t machine[8] = {}, boot[8] = {};
    uint64_t space = 0;
    uint32_t pid = 0, stamp = 0;

    // A process of this machine, boot and process-id namespace.
    static Maker Here(uint32_t pid, uint32_t stamp)
    {
        Maker m;
        IdHalf("/etc/machine-id", m.machine);
        IdHalf("/proc/sys/kernel/random/boot_id", m.boot);
        struct stat st;
        if (stat("/proc/self/ns/pid", &st) == 0)
            m.space = st.st_ino;
        m.pid = pid;
        m.stamp = stamp;
        return m;
    }
    // The same process id in a namespace of its own (a container).
    Maker InAnotherNamespace() const
    {
        Maker m = *this;
        m.space ^= 1;
        return m;
    }
    // The same process id on another computer.
    Maker OnAnotherMachine() const
    {
        Maker m = *this;
        m.machine[0] ^= 1, m.boot[0] ^= 1;
        return m;
    }
    // The record of the object file of the id (class 0, or 4 when
    // classFour), flagged when the maker writes the file within the hold that
    // made it, with the creates that met it and could not judge its maker.
    std::vector<uint8_t> Record(uint16_t id, bool withinHold = false, uint32_t age = 0,
                                bool classFour = false) const
    {
        std::vector<uint8_t> b;
        const uint32_t key = kInUse | (classFour ? 1u << 16 : 0u) | id;
        const uint32_t flags = (withinHold ? kWithinHold : 0u) | age << kAgeShift;
        for (uint32_t v : {key, flags})
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        b.insert(b.end(), machine, machine + 8);
        b.insert(b.end(), boot, boot + 8);
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(space >> (8 * i)));
        for (uint32_t v : {pid, stamp})
            for (int i = 0; i < 4; ++i)
                b.push_back(uint8_t(v >> (8 * i)));
        return b;
    }
    // The record of the old file of a replace (class 0) whose whole new file
    // (class 0) is of the id whole.
    std::vector<uint8_t> ReplacedRecord(uint16_t old, uint16_t whole) const
    {
        std::vector<uint8_t> b = Record(old, true);
        const uint32_t flags = kWithinHold | kReplaced | uint32_t(whole) << kOtherShift;
        for (int i = 0; i < 4; ++i)
            b[4 + i] = uint8_t(flags >> (8 * i));
        return b;
    }
};

// The key and age of each record in use of a register's bytes.
struct Entry {
    uint32_t key, age;
    bool operator==(const Entry &o) const { return key == o.key && age == o.age; }
    bool operator<(const Entry &o) const { return key < o.key || (key == o.key && age < o.age); }
};
inline std::ostream &operator<<(std::ostream &out, const Entry &e)
{
    return out << std::hex << e.key << std::dec << " age " << e.age;
}
inline std::vector<Entry> Entries(const uint8_t *reg, size_t len)
{
    std::vector<Entry> out;
    for (size_t at = 0; at + kRecordSize <= len; at += kRecordSize) {
        uint32_t key = 0, flags = 0;
        for (int i = 3; i >= 0; --i)
            key = key << 8 | reg[at + i], flags = flags << 8 | reg[at + 4 + i];
        if (key)
            out.push_back({key, flags >> kAgeShift & 0xFF});
    }
    return out;
}

} // namespace t2reg
