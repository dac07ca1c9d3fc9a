// The mechanisms the provider announces: a standard table and a vendor table
// whose types come from the vendor constants when the library is loaded.
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Holds the mechanism tables and answers the list and info queries from them. The standard rows
// are constants; the vendor rows are built at load time by joining kVendor with the vendor
// constants into gs_vendor. A vendor row whose type is 0 counts as absent, and the lookups, the
// count and the list all have to skip it alike. Both C_ functions enter the library without a
// session and check the slot, but the answer is the same for each slot.
constexpr CK_FLAGS A = 0x10001; // HW, GENERATE_KEY_PAIR
constexpr CK_FLAGS G = 0x8001;  // HW, GENERATE
// The flags are sums of CKF_ bits: 0x60000 is WRAP and UNWRAP, 0x7800 the four sign and verify
// bits, 0x300 ENCRYPT and DECRYPT, 0x1 HW.
constexpr CK_FLAGS R = 0x67B01; // HW, ENCRYPT, DECRYPT, SIGN(_RECOVER), VERIFY(_RECOVER), WRAP, UNWRAP
constexpr CK_FLAGS S = 0x2801;  // HW, SIGN, VERIFY
constexpr CK_FLAGS C = 0x60301; // HW, ENCRYPT, DECRYPT, WRAP, UNWRAP
constexpr CK_FLAGS D = 0x401;   // HW, DIGEST
constexpr CK_FLAGS V = 0x80001; // HW, DERIVE

// clang-format off
constexpr P11MechanismRow kStandard[P11_STANDARD_MECHANISM_COUNT] = {
    {0x0, {1024, 4096, A}},    // RSA_PKCS_KEY_PAIR_GEN
    {0x350, {0, 256, G}},      // GENERIC_SECRET_KEY_GEN
    {0x120, {0, 0, G}},        // DES_KEY_GEN
    {0x131, {0, 0, G}},        // DES3_KEY_GEN
    {0x130, {0, 0, G}},        // DES2_KEY_GEN
    {0x1, {1024, 4096, R}},    // RSA_PKCS
    {0x3, {1024, 4096, R}},    // RSA_X_509
    {0x4, {1024, 4096, S}},    // MD2_RSA_PKCS
    {0x5, {1024, 4096, S}},    // MD5_RSA_PKCS
    {0x6, {1024, 4096, S}},    // SHA1_RSA_PKCS
    {0x40, {1024, 4096, S}},   // SHA256_RSA_PKCS
    {0x41, {1024, 4096, S}},   // SHA384_RSA_PKCS
    {0x42, {1024, 4096, S}},   // SHA512_RSA_PKCS
    {0x121, {0, 0, C}},        // DES_ECB
    {0x122, {0, 0, C}},        // DES_CBC
    {0x125, {0, 0, C}},        // DES_CBC_PAD
    {0x132, {0, 0, C}},        // DES3_ECB
    {0x133, {0, 0, C}},        // DES3_CBC
    {0x136, {0, 0, C}},        // DES3_CBC_PAD
    {0x220, {0, 0, D}},        // SHA_1
    {0x221, {0, 0, S}},        // SHA_1_HMAC
    {0x222, {0, 0, S}},        // SHA_1_HMAC_GENERAL
    {0x250, {0, 0, D}},        // SHA256
    {0x251, {0, 0, S}},        // SHA256_HMAC
    {0x252, {0, 0, S}},        // SHA256_HMAC_GENERAL
    {0x260, {0, 0, D}},        // SHA384
    {0x261, {0, 0, S}},        // SHA384_HMAC
    {0x262, {0, 0, S}},        // SHA384_HMAC_GENERAL
    {0x270, {0, 0, D}},        // SHA512
    {0x271, {0, 0, S}},        // SHA512_HMAC
    {0x272, {0, 0, S}},        // SHA512_HMAC_GENERAL
    {0x200, {0, 0, D}},        // MD2
    {0x201, {0, 0, S}},        // MD2_HMAC
    {0x202, {0, 0, S}},        // MD2_HMAC_GENERAL
    {0x210, {0, 0, D}},        // MD5
    {0x211, {0, 0, S}},        // MD5_HMAC
    {0x212, {0, 0, S}},        // MD5_HMAC_GENERAL
    {0x370, {48, 48, G}},      // SSL3_PRE_MASTER_KEY_GEN
    {0x371, {48, 48, V}},      // SSL3_MASTER_KEY_DERIVE
    {0x372, {48, 48, V}},      // SSL3_KEY_AND_MAC_DERIVE
    {0x380, {384, 384, S}},    // SSL3_MD5_MAC
    {0x381, {384, 384, S}},    // SSL3_SHA1_MAC
    {0x1080, {0, 0, G}},       // AES_KEY_GEN
    {0x1081, {0, 0, C}},       // AES_ECB
    {0x1082, {0, 0, C}},       // AES_CBC
    {0x1085, {0, 0, C}},       // AES_CBC_PAD
};

// The vendor rows: which constant gives the type, and the information.
struct VendorRow {
    // A pointer to member, so the table can be a compile-time constant while the type number
    // itself is read from the constants at run time.
    CK_ULONG P11VendorConstants::*type;
    CK_MECHANISM_INFO info;
};
// Row i here becomes row i of gs_vendor, so this order is also the order in which
// C_GetMechanismList gives the vendor types. The array size must match the rows: one left out
// would hold a null member pointer, which fill_vendor_mechanisms would follow.
constexpr VendorRow kVendor[P11_VENDOR_MECHANISM_COUNT] = {
    {&P11VendorConstants::CKM_VC16_KEY_GEN, {0, 0, G}},
    {&P11VendorConstants::CKM_VC16_ECB, {16, 16, C}},
    {&P11VendorConstants::CKM_VC16_CBC, {16, 16, C}},
    {&P11VendorConstants::CKM_VC16_CBC_PAD, {16, 16, C}},
    {&P11VendorConstants::CKM_VC16_CBC_ALT, {16, 16, C}},
    {&P11VendorConstants::CKM_VC32_KEY_GEN, {32, 32, G}},
    {&P11VendorConstants::CKM_VC32_ECB, {32, 32, C}},
    {&P11VendorConstants::CKM_VC32_CBC, {32, 32, C}},
    {&P11VendorConstants::CKM_VC32_CBC_PAD, {32, 32, C}},
    {&P11VendorConstants::CKM_SM3, {0, 0, D}},
    {&P11VendorConstants::CKM_SM2_KEY_PAIR_GEN, {0, 0, A}},
    {&P11VendorConstants::CKM_SM2_SM3_SIGN, {256, 256, S}},
    {&P11VendorConstants::CKM_SM2_SIGN, {256, 256, S}},
    {&P11VendorConstants::CKM_SM2_ENCRYPT, {256, 256, C}},
    {&P11VendorConstants::CKM_SM2_ENCRYPT_ALT, {256, 256, C}},
};
// clang-format on

P11MechanismRow gs_vendor[P11_VENDOR_MECHANISM_COUNT];

// Fills the vendor table once, before any C_* call.
struct VendorTableFiller {
    // Static objects of one source file are built in the order of their definition, so this stays
    // below the table it fills. Static constructors in other source files may run earlier and
    // would find the rows still zero.
    VendorTableFiller() { fill_vendor_mechanisms(); }
} gs_vendorFiller;

// The standard table is searched first, so its row wins if a vendor constant has the same number.
// Null means the type is in neither table.
const P11MechanismRow *FindRow(CK_MECHANISM_TYPE type)
{
    // No test for 0 here: type 0x0 is a real standard mechanism, RSA_PKCS_KEY_PAIR_GEN.
    for (const P11MechanismRow &row : kStandard)
        if (row.type == type)
            return &row;
    for (const P11MechanismRow &row : gs_vendor)
        if (row.type != 0 && row.type == type)
            return &row;
    return nullptr;
}

} // namespace

const P11MechanismRow *p11_standard_mechanisms(void) { return kStandard; }

// Gives all P11_VENDOR_MECHANISM_COUNT rows, those with type 0 included; the caller has to skip
// them.
const P11MechanismRow *p11_vendor_mechanisms(void) { return gs_vendor; }

// Overwrites every row from the current constants, so a repeated call is harmless to the row
// order. It takes no lock itself.
void fill_vendor_mechanisms(void)
{
    const P11VendorConstants &constants = P11VendorDefaults();
    for (uint32_t i = 0; i < P11_VENDOR_MECHANISM_COUNT; ++i)
        gs_vendor[i] = {constants.*(kVendor[i].type), kVendor[i].info};
}

uint32_t vendor_mechanism_count(void)
{
    uint32_t n = 0;
    // The comparison adds 1 or 0: 15 rows of which two have type 0 give 13.
    for (const P11MechanismRow &row : gs_vendor)
        n += row.type != 0;
    return n;
}

// Without the test for 0, type 0x0, a standard mechanism, would match an unset vendor row and be
// taken for a vendor one.
bool mechanism_is_vendor(CK_MECHANISM_TYPE type)
{
    for (const P11MechanismRow &row : gs_vendor)
        if (row.type != 0 && row.type == type)
            return true;
    return false;
}

// Serves the usual two calls: one with a null list to learn the count, one with a buffer to fill.
// *pulCount is the room in entries on the way in and the full count on the way out, also when the
// buffer is too small.
extern "C" KV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                              CK_ULONG_PTR pulCount)
{
    if (!p11_initialised())
        return map_return_code("C_GetMechanismList", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK && !pulCount)
        rv = CKR_ARGUMENTS_BAD;
    // Only the existence of the slot matters, so neither output is asked for.
    if (rv == CKR_OK)
        rv = find_slot(slotID, nullptr, nullptr);
    CK_ULONG total = P11_STANDARD_MECHANISM_COUNT + vendor_mechanism_count();
    // With 46 standard and 13 set vendor rows the total is 59. A null list gets 59 and CKR_OK;
    // room for 40 gets 59 and CKR_BUFFER_TOO_SMALL, with no entry written.
    if (rv == CKR_OK && !pMechanismList) {
        *pulCount = total;
    } else if (rv == CKR_OK && *pulCount < total) {
        *pulCount = total; // the count the caller needs room for
        rv = CKR_BUFFER_TOO_SMALL;
    } else if (rv == CKR_OK) {
        *pulCount = total;
        // The loops must write exactly total entries, as only that much room was checked. The
        // vendor loop therefore skips the same rows as vendor_mechanism_count.
        CK_ULONG n = 0;
        for (const P11MechanismRow &row : kStandard)
            pMechanismList[n++] = row.type;
        for (const P11MechanismRow &row : gs_vendor)
            if (row.type != 0)
                pMechanismList[n++] = row.type;
    }
    leave_library(&frame);
    return map_return_code("C_GetMechanismList", rv);
}

extern "C" KV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                              CK_MECHANISM_INFO_PTR pInfo)
{
    if (!pInfo)
        return map_return_code("C_GetMechanismInfo", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_GetMechanismInfo", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    CK_RV rv = enter_library(false, 0, &frame);
    if (rv == CKR_OK)
        rv = find_slot(slotID, nullptr, nullptr);
    if (rv == CKR_OK) {
        // An unknown type leaves *pInfo untouched. A found row is copied out, so the caller never
        // holds a pointer into the tables.
        const P11MechanismRow *row = FindRow(type);
        if (row)
            *pInfo = row->info;
        else
            rv = CKR_MECHANISM_INVALID;
    }
    leave_library(&frame);
    return map_return_code("C_GetMechanismInfo", rv);
}
