// Our PKCS#11 header against the layouts of another implementation's
// header (p11-kit's, compiled in a separate unit), as a cross-check.
#include "cryptoki.h"
#include "pkcs11_header_reference.h"

#include <gtest/gtest.h>

#include <stddef.h>

namespace {

// Both lists are built separately and then compared position by position. A new entry here
// therefore needs the same entry at the same place in ReferenceLayout(), or the size check or the
// name check fails.
TEST(P11Header, LayoutsMatchTheReferenceHeader)
{
    // Sizes alone can agree while members sit at different places, so offsets are listed too,
    // mainly of members that follow byte arrays or a CK_VERSION. CK_INFO.flags follows 2 + 32 = 34
    // bytes, so an 8-byte aligned CK_ULONG lands at 40, while a byte-packed struct puts it at 34.
    // The function table is expanded from P11_FUNCTIONS because callers reach a function through
    // its position.
    const std::vector<LayoutFact> ours = {
        {"CK_ULONG", sizeof(CK_ULONG)},
        {"CK_VERSION", sizeof(CK_VERSION)},
        {"CK_INFO", sizeof(CK_INFO)},
        {"CK_INFO.flags", offsetof(CK_INFO, flags)},
        {"CK_INFO.libraryDescription", offsetof(CK_INFO, libraryDescription)},
        {"CK_INFO.libraryVersion", offsetof(CK_INFO, libraryVersion)},
        {"CK_SLOT_INFO", sizeof(CK_SLOT_INFO)},
        {"CK_SLOT_INFO.flags", offsetof(CK_SLOT_INFO, flags)},
        {"CK_SLOT_INFO.firmwareVersion", offsetof(CK_SLOT_INFO, firmwareVersion)},
        {"CK_TOKEN_INFO", sizeof(CK_TOKEN_INFO)},
        {"CK_TOKEN_INFO.serialNumber", offsetof(CK_TOKEN_INFO, serialNumber)},
        {"CK_TOKEN_INFO.flags", offsetof(CK_TOKEN_INFO, flags)},
        {"CK_TOKEN_INFO.ulFreePrivateMemory", offsetof(CK_TOKEN_INFO, ulFreePrivateMemory)},
        {"CK_TOKEN_INFO.hardwareVersion", offsetof(CK_TOKEN_INFO, hardwareVersion)},
        {"CK_TOKEN_INFO.utcTime", offsetof(CK_TOKEN_INFO, utcTime)},
        {"CK_SESSION_INFO", sizeof(CK_SESSION_INFO)},
        {"CK_SESSION_INFO.ulDeviceError", offsetof(CK_SESSION_INFO, ulDeviceError)},
        {"CK_ATTRIBUTE", sizeof(CK_ATTRIBUTE)},
        {"CK_ATTRIBUTE.ulValueLen", offsetof(CK_ATTRIBUTE, ulValueLen)},
        {"CK_DATE", sizeof(CK_DATE)},
        {"CK_MECHANISM", sizeof(CK_MECHANISM)},
        {"CK_MECHANISM.ulParameterLen", offsetof(CK_MECHANISM, ulParameterLen)},
        {"CK_MECHANISM_INFO", sizeof(CK_MECHANISM_INFO)},
        {"CK_MECHANISM_INFO.flags", offsetof(CK_MECHANISM_INFO, flags)},
        {"CK_C_INITIALIZE_ARGS", sizeof(CK_C_INITIALIZE_ARGS)},
        {"CK_C_INITIALIZE_ARGS.flags", offsetof(CK_C_INITIALIZE_ARGS, flags)},
        {"CK_C_INITIALIZE_ARGS.pReserved", offsetof(CK_C_INITIALIZE_ARGS, pReserved)},
        {"CK_FUNCTION_LIST", sizeof(CK_FUNCTION_LIST)},
#define P11TEST_PLACE(name, params, args) {"CK_FUNCTION_LIST." #name, offsetof(CK_FUNCTION_LIST, name)},
        P11_FUNCTIONS(P11TEST_PLACE)
#undef P11TEST_PLACE
    };
    const std::vector<LayoutFact> reference = ReferenceLayout();
    // This must be an ASSERT, because the loop below indexes reference with the length of ours.
    ASSERT_EQ(reference.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        // The index is printed because the two names may disagree here.
        EXPECT_EQ(reference[i].name, ours[i].name) << i;
        EXPECT_EQ(reference[i].value, ours[i].value) << ours[i].name;
    }
}

} // namespace
