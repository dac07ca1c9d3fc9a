// The records the token library leaves on a card for the next program to
// finish or take back, byte for byte as its reader takes them today, so
// that a planted row writes them as any program could: the type-2 journal
// (a reserved file: a head with the SM3 digest of the body, then entries),
// the register of unfinished object files, and the type-1 maker note of an
// object file still to be written. The one place that knows their form.
#pragma once

#include "explorer_api.h"

#include <string>
#include <vector>

namespace explorer {

// ---- Type 2 ----
constexpr const char *kJournalFile = "KVOBJW";
constexpr const char *kRegisterFile = "KVOBJ";

// The kinds of a journal entry.
enum JournalKind : uint8_t {
    kStoreWhole = 1,     // a container's key-object store written whole
    kFileWhole = 2,      // a file made anew with its rights and content
    kFileGone = 3,       // a file deleted
    kFileRange = 4,      // bytes written into a file at an offset
    kContainerMade = 5,  // a creation taken back: the container goes
    kPartsBefore = 6,    // a creation taken back: the parts its halves did not hold go
    kContainerParts = 10 // parts of a container deleted together
};

struct JournalEntry {
    uint8_t kind;
    uint8_t storeKind;
    std::string name; // the file's or the container's
    uint32_t readRights, writeRights;
    Bytes content;
};

// The whole journal: its head (with the digest of the body) and the entries.
Bytes JournalImage(const std::vector<JournalEntry> &entries);
// The same with the digest of other bytes: a journal its reader does not
// take for whole.
Bytes JournalImageWrongDigest(const std::vector<JournalEntry> &entries);
// A kFileRange entry's content: the offset, then the bytes.
Bytes RangeContent(uint32_t offset, const Bytes &bytes);
// A kContainerParts entry's content: the container's card id, then each
// step (what: 1 certificate, 2 key pair, 3 store; its key type or store kind).
Bytes PartsContent(uint16_t cntId, const std::vector<std::pair<uint8_t, uint8_t>> &steps);
// A kPartsBefore entry's content: what each half held before (a byte a
// half, exchange half first): nothing.
Bytes NothingBefore();

// A register record of the object file of that name ("KVOBJ", eight class
// digits, four id digits), whose maker has ended: named as a maker on this
// machine in an earlier boot. replacedBy: the name of the whole object file
// of a replace whose old file the record names (empty: none).
Bytes AbandonedRecord(const std::string &objectFile, const std::string &replacedBy = "");
// The register file's size.
uint32_t RegisterSize();
// Whether a file name is an object file's.
bool IsObjectFile(const std::string &name);

// ---- Type 1 ----
// The volume's geometry as its header gives it.
struct Type1Volume {
    uint32_t blockSize = 0, blocks1 = 0, area1At = 0;
};
bool ReadType1Volume(const Bytes &header, Type1Volume *volume);
// The header's length that ReadType1Volume needs.
uint32_t Type1HeaderLength();
// Whether the first bytes of block k are the entry of a public data
// object's file that starts there.
bool IsType1PublicObjectEntry(const Bytes &block, uint32_t k);
// The bytes that make an object file's first block unfinished, with a maker
// note that says its maker wrote it within a hold that has ended: written at
// the offset given within the block.
Bytes Type1UnfinishedNote(uint32_t *offsetInBlock);

} // namespace explorer
