// Whom a file's rights word lets in, as the card judges it, and what a
// record found on the card proves of its writer: the card lets a file be
// written only by whom its write right lets in, so whatever a file holds
// was written by someone that right lets in, and that is all it proves.
#pragma once

#include <stdint.h>

namespace kv {
namespace type2 {

constexpr uint32_t kRightsAnyone = 0xFF, kRightsUser = 0x10, kRightsOfficer = 0x01;
constexpr uint8_t kWhoAnyone = 1, kWhoUser = 2, kWhoOfficer = 4, kWhoEvery = 7;

// Anyone, else the user and the officer as their bits say.
inline uint8_t WhoMay(uint32_t rights)
{
    if (rights == kRightsAnyone)
        return kWhoEvery;
    return uint8_t(((rights & kRightsUser) ? kWhoUser : 0) | ((rights & kRightsOfficer) ? kWhoOfficer : 0));
}

// Whether everyone proof lets in is let in by needed. A right nobody holds
// proves nothing: a file of it holds the zeros of its create, whoever made
// it.
inline bool Covers(uint32_t proof, uint32_t needed)
{
    return WhoMay(proof) != 0 && (WhoMay(proof) & ~WhoMay(needed)) == 0;
}

} // namespace type2
} // namespace kv
