// The edition generator: reads edition files (JSON), refuses what the reader
// would misread and writes the blob as a C source.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace edition {

constexpr int kColumns = 3;

struct Entry {
    uint32_t id = 0;
    std::vector<uint8_t> bytes;  // every kind but text
    std::string texts[kColumns]; // text: English, Simplified, Traditional
    uint32_t room = 0;           // text: field size with the NUL; 0 = none
};

// Entries by id, in id order.
using Edition = std::map<uint32_t, Entry>;

// A refusal; the message names the file and the id.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string IdText(uint32_t id);

// Reads one edition file into ed: the first file fills it, overlays replace,
// add or (with "absent": true) remove entries.
void LoadFile(const std::string &path, bool overlay, Edition &ed);
// Two ids that share group and item would land in one place of the tree.
void CheckPlaces(const Edition &ed);
// References in texts: every target exists and is a text or a number, and no
// chain is deeper than the reader expands.
void CheckReferences(const Edition &ed);
// The record area: records in id order, text columns in the order 1, 0, 2.
std::vector<uint8_t> EncodeRecords(const Edition &ed);
// Reads every text back through the reader and checks it fits its room.
void CheckWithReader(const Edition &ed, const std::vector<uint8_t> &records);

} // namespace edition
