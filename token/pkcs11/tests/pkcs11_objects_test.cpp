// Session objects through the C_* object functions over the recording Slot
// table: handles unique in the slot, destroying another session's object,
// private objects and logout, attribute reads as one table, changes that
// fail leaving the object alone, and the search.
#include "p11_fixture.h"

#include <string.h>

#include <string>
#include <vector>

namespace {

using p11test::Pin;
using p11test::ProviderTest;

// Template entries carry plain pointers to their values, so the class and the booleans below are
// named non-const variables that can be pointed at from every test.
CK_OBJECT_CLASS kData = CKO_DATA;
CK_BBOOL kTrue = 1, kFalse = 0;

// Wraps the object calls these tests repeat. Each helper checks the return code itself with
// EXPECT, because an ASSERT cannot be used in a function that returns a value; after a failed
// check the test therefore continues with whatever the helper returned.
class ObjectTest : public ProviderTest {
protected:
    // Creates a data object of four attributes and checks the creation against the expected code,
    // so the same helper also serves for refusals. The handle starts at 0, which gives a refused
    // creation a defined return value.
    CK_OBJECT_HANDLE Data(CK_SESSION_HANDLE h, const char *label, bool isPrivate = false,
                          CK_RV expected = CKR_OK)
    {
        // Lengths leave out the terminating zero: "first" is given as 5 bytes, and so is "value".
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &kData, sizeof(kData)},
            {CKA_LABEL, const_cast<char *>(label), strlen(label)},
            {CKA_PRIVATE, isPrivate ? &kTrue : &kFalse, 1},
            {CKA_VALUE, const_cast<char *>("value"), 5},
        };
        CK_OBJECT_HANDLE o = 0;
        EXPECT_EQ(expected, C_CreateObject(h, t, 4, &o)) << label;
        return o;
    }
    // Runs a whole search on the session and returns the handles in the order they were handed
    // out. Without a template the search has no condition, so it lists all objects the session can
    // see.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, CK_ATTRIBUTE *t = nullptr, CK_ULONG n = 0)
    {
        std::vector<CK_OBJECT_HANDLE> out;
        EXPECT_EQ(CKR_OK, C_FindObjectsInit(h, t, n));
        // Room for two handles makes longer results cross a batch boundary: three matches arrive
        // as 2, then 1, then 0.
        CK_OBJECT_HANDLE part[2];
        CK_ULONG got = 0;
        // The search ends on an empty batch, not on a short one, so each run makes one more call
        // after the last handle.
        do {
            EXPECT_EQ(CKR_OK, C_FindObjects(h, part, 2, &got));
            out.insert(out.end(), part, part + got);
        } while (got);
        // Without this the search would stay active and the next C_FindObjectsInit on the session
        // would answer CKR_OPERATION_ACTIVE.
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return out;
    }
    std::string Label(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o)
    {
        char buffer[64];
        CK_ATTRIBUTE a = {CKA_LABEL, buffer, sizeof(buffer)};
        EXPECT_EQ(CKR_OK, C_GetAttributeValue(h, o, &a, 1));
        // The label has no terminator, so the returned length bounds the string.
        // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG and would be taken as a huge length,
        // hence the mapping to an empty string.
        return std::string(buffer, a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen);
    }
};

TEST_F(ObjectTest, HandlesAreUniqueInTheSlotAndDestroyReachesTheOwner)
{
    // Sessions a and b share slot 1 and other is alone in slot 2, so each expectation below tells
    // apart what belongs to a session and what belongs to a slot.
    CK_SESSION_HANDLE a = Open(1), b = Open(1), other = Open(2);
    // The declarators are evaluated from left to right. The first two creations count up within
    // slot 1, which is what the exact handle values below rely on.
    CK_OBJECT_HANDLE first = Data(a, "first"), second = Data(b, "second"), third = Data(other, "third");
    EXPECT_EQ(0x80000001ul, first);
    EXPECT_EQ(0x80000002ul, second);
    EXPECT_EQ(0x80000001ul, third); // another slot numbers its own
    // Session a reads an object that session b created: a handle is good in any session of the
    // slot.
    EXPECT_EQ("second", Label(a, second));
    // Destroying another session's object removes it from its owner.
    EXPECT_EQ(CKR_OK, C_DestroyObject(a, second));
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(b, second, &size));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_DestroyObject(b, second));
    EXPECT_EQ("third", Label(other, third));
    // Here third and first are both 0x80000001, so the session passed in decides which slot's
    // object the number means.
    EXPECT_EQ("first", Label(a, third)) << "the same handle in slot 1 is slot 1's object";
    // Closing the session frees its objects.
    EXPECT_EQ(CKR_OK, C_CloseSession(a));
    // Session b is still open, so the refusal comes from the object being gone and not from a
    // closed session.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(b, first, &size));
    // Slot 1 has no objects left at this point and its numbering begins again, so a handle kept
    // beyond its object's life can later name a different object.
    EXPECT_EQ(0x80000001ul, Data(b, "again"));
    ExpectLocksBalanced();
}

TEST_F(ObjectTest, PrivateObjectsNeedALoginAndVanishAtLogout)
{
    CK_SESSION_HANDLE h = Open(1);
    // The same creation succeeds after the login below, which shows that the missing login is the
    // reason for the refusal.
    Data(h, "private", true, CKR_USER_NOT_LOGGED_IN);
    CK_OBJECT_HANDLE token = 0;
    CK_ATTRIBUTE tokenObject[] = {{CKA_CLASS, &kData, sizeof(kData)}, {CKA_TOKEN, &kTrue, 1}};
    // Opened without the read-write flag. Creating a token object through it is refused with the
    // session's own code, while no user is logged in yet.
    CK_SESSION_HANDLE ro = Open(1, CKF_SERIAL_SESSION);
    EXPECT_EQ(CKR_SESSION_READ_ONLY, C_CreateObject(ro, tokenObject, 2, &token));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, Pin("12345678"), 8));
    CK_OBJECT_HANDLE secret = Data(h, "private", true), open = Data(h, "public");
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{secret, open}), Find(h));
    ASSERT_EQ(CKR_OK, C_Logout(h));
    // Only the private object leaves the result; the public one keeps its handle through the
    // logout.
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{open}), Find(h));
    CK_ULONG size = 0;
    // The handle is refused on direct use too, not merely left out of searches, even in the
    // session that created it.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetObjectSize(h, secret, &size));
}

TEST_F(ObjectTest, AttributeReadsAsOneTable)
{
    CK_SESSION_HANDLE h = Open(1);
    CK_OBJECT_HANDLE o = Data(h, "ab");
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    uint8_t keyValue[16] = {1, 2, 3};
    CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &secretClass, sizeof(secretClass)},
                                  {CKA_KEY_TYPE, &aes, sizeof(aes)},
                                  {CKA_VALUE, keyValue, sizeof(keyValue)},
                                  {CKA_SENSITIVE, &kTrue, 1}};
    CK_OBJECT_HANDLE key = 0;
    // This template names no CKA_PRIVATE and is accepted before the login. The private key further
    // down sets CKA_PRIVATE, so the login has to come between the two creations.
    ASSERT_EQ(CKR_OK, C_CreateObject(h, keyTemplate, 4, &key));
    ASSERT_EQ(CKR_OK, C_Login(h, CKU_USER, Pin("12345678"), 8));
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE sm2 = g_p11Vendor.CKK_SM2;
    uint8_t d[32] = {9};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof(privateClass)},
                                      {CKA_KEY_TYPE, &sm2, sizeof(sm2)},
                                      {g_p11Vendor.CKA_SM2_PRIVATE_VALUE, d, sizeof(d)},
                                      {CKA_PRIVATE, &kTrue, 1}};
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, privateTemplate, 4, &privateKey));

    char small[1], label[8];
    uint8_t value[32];
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, C_GetObjectSize(h, o, &size));
    // The sum is 168 + 18 = 186 bytes. The 2 and the 5 are the lengths of the label "ab" and of
    // "value", and the 8 is a CK_OBJECT_CLASS, which fixes this expectation to a 64-bit CK_ULONG.
    EXPECT_EQ(7u * 24 + 3 + 2 + 8 + 5, size);
    // One row is one call: lengths holds the ulValueLen expected in each entry afterwards, so it
    // needs as many elements as entries.
    struct Case {
        const char *what;
        CK_OBJECT_HANDLE object;
        std::vector<CK_ATTRIBUTE> entries;
        CK_RV expected;
        std::vector<CK_ULONG> lengths;
    };
    // Rows share the label and value buffers, and the two checks after the loop depend on their
    // order. With two faulty entries the call reports the absent type over the short buffer, and
    // both lengths become unavailable. A sensitive entry fails the call, yet the entry after it
    // still gets its length.
    const Case cases[] = {
        {"length query", o, {{CKA_LABEL, nullptr, 0}}, CKR_OK, {2}},
        {"value", o, {{CKA_LABEL, label, sizeof(label)}}, CKR_OK, {2}},
        {"short buffer, then absent type",
         o,
         {{CKA_LABEL, small, sizeof(small)}, {CKA_MODULUS, value, sizeof(value)}},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION}},
        {"trust attribute absent", o, {{0xCE534352ul, value, sizeof(value)}}, CKR_OK, {0}},
        {"sensitive value, later entries still read",
         key,
         {{CKA_VALUE, value, sizeof(value)}, {CKA_LABEL, label, sizeof(label)}},
         CKR_ATTRIBUTE_SENSITIVE,
         {CK_UNAVAILABLE_INFORMATION, 0}},
        {"private key never asks for the PIN per use",
         privateKey,
         {{CKA_ALWAYS_AUTHENTICATE, value, sizeof(value)}},
         CKR_OK,
         {1}},
        {"how a created key came is unknown",
         privateKey,
         {{CKA_KEY_GEN_MECHANISM, value, sizeof(value)}, {CKA_LOCAL, value, 1}},
         CKR_OK,
         {sizeof(CK_ULONG), 1}},
        {"a private key's dates, subject and wrapping rule",
         privateKey,
         {{CKA_START_DATE, value, sizeof(value)},
          {CKA_END_DATE, value, sizeof(value)},
          {CKA_SUBJECT, value, sizeof(value)},
          {CKA_WRAP_WITH_TRUSTED, value, 1}},
         CKR_OK,
         {0, 0, 0, 1}},
        {"a secret key's trust",
         key,
         {{CKA_TRUSTED, value, 1}, {CKA_WRAP_WITH_TRUSTED, value, 1}},
         CKR_OK,
         {1, 1}},
        {"always-authenticate of a data object",
         o,
         {{CKA_ALWAYS_AUTHENTICATE, value, 1}},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {CK_UNAVAILABLE_INFORMATION}},
    };
    for (const Case &c : cases) {
        // The call writes ulValueLen into the entries, so it works on a copy of the const row. The
        // copied entries still point to the same shared buffers.
        std::vector<CK_ATTRIBUTE> entries = c.entries;
        EXPECT_EQ(c.expected, C_GetAttributeValue(h, c.object, entries.data(), entries.size())) << c.what;
        // Lengths are compared for failing rows as well, since a caller learns from them which
        // entry was at fault.
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(c.lengths[i], entries[i].ulValueLen) << c.what << " entry " << i;
    }
    // The label was filled by the "value" row. The later read of the key's empty label has length
    // 0 and leaves these bytes alone.
    EXPECT_EQ(0, memcmp(label, "ab", 2));
    // This byte comes from the secret key's trust row, whose two entries both write one byte here;
    // the row after it yields no value.
    EXPECT_EQ(CK_FALSE, value[0]);
    // Both values are tried, so the refusal does not depend on which one is written.
    for (CK_BBOOL *setting : {&kFalse, &kTrue}) {
        CK_ATTRIBUTE change = {CKA_ALWAYS_AUTHENTICATE, setting, 1};
        EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(h, privateKey, &change, 1));
    }
    CK_ATTRIBUTE none = {CKA_LABEL, label, sizeof(label)};
    // A count of 0 is an argument fault even though the pointer is good.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_GetAttributeValue(h, o, &none, 0));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, C_GetAttributeValue(h, 0x80000077ul, &none, 1));
    ExpectLocksBalanced();
}

TEST_F(ObjectTest, ChangesAndCopies)
{
    CK_SESSION_HANDLE h = Open(1);
    CK_OBJECT_HANDLE o = Data(h, "before");
    CK_ATTRIBUTE rename[] = {{CKA_LABEL, const_cast<char *>("after"), 5}};
    EXPECT_EQ(CKR_OK, C_SetAttributeValue(h, o, rename, 1));
    EXPECT_EQ("after", Label(h, o));
    // A failing change leaves the object as it was, the label included.
    CK_ATTRIBUTE mixed[] = {{CKA_LABEL, const_cast<char *>("lost"), 4}, {CKA_PRIVATE, &kTrue, 1}};
    // The label comes first in the template, so storing entries one by one would already have put
    // "lost" in place when CKA_PRIVATE is refused. The entries have to be judged before any of
    // them takes effect.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(h, o, mixed, 2));
    EXPECT_EQ("after", Label(h, o));
    // Copies: repeating the class is fine, another class is not.
    CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
    CK_ATTRIBUTE sameClass[] = {{CKA_CLASS, &kData, sizeof(kData)},
                                {CKA_LABEL, const_cast<char *>("copy"), 4}};
    CK_ATTRIBUTE otherClass[] = {{CKA_CLASS, &cert, sizeof(cert)}};
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(CKR_OK, C_CopyObject(h, o, sameClass, 2, &copy));
    EXPECT_EQ("copy", Label(h, copy));
    // The new label went to the copy alone.
    EXPECT_EQ("after", Label(h, o));
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_CopyObject(h, o, otherClass, 1, &copy));
    // Not modifiable: no change at all.
    CK_ATTRIBUTE fixed[] = {{CKA_CLASS, &kData, sizeof(kData)}, {CKA_MODIFIABLE, &kFalse, 1}};
    CK_OBJECT_HANDLE locked = 0;
    ASSERT_EQ(CKR_OK, C_CreateObject(h, fixed, 2, &locked));
    // The object above accepted this same rename, so CKA_MODIFIABLE is what makes the difference.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, C_SetAttributeValue(h, locked, rename, 1));
    // A private key must be private.
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_KEY_TYPE ec = CKK_EC;
    uint8_t params[10] = {6, 8}, point[65] = {4}, d[32] = {9};
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &privateKey, sizeof(privateKey)},
                          {CKA_KEY_TYPE, &ec, sizeof(ec)},
                          {CKA_EC_PARAMS, params, sizeof(params)},
                          {CKA_EC_POINT, point, sizeof(point)},
                          {CKA_VALUE, d, sizeof(d)},
                          {CKA_PRIVATE, &kFalse, 1}};
    // CKA_PRIVATE is false, so this is reported as a contradiction in the template and not as a
    // missing login, although nobody is logged in here.
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, C_CreateObject(h, key, 6, &copy));
    ExpectLocksBalanced();
}

TEST_F(ObjectTest, SearchStates)
{
    CK_SESSION_HANDLE h = Open(1);
    CK_OBJECT_HANDLE a = Data(h, "one"), b = Data(h, "two"), c = Data(h, "one");
    CK_ATTRIBUTE one[] = {{CKA_LABEL, const_cast<char *>("one"), 3}};
    // Two objects may carry the same label; both are found, in order of creation.
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{a, c}), Find(h, one, 1));
    EXPECT_EQ((std::vector<CK_OBJECT_HANDLE>{a, b, c}), Find(h));
    CK_OBJECT_HANDLE found[4];
    // A start value other than 0 keeps the zero counts below from passing merely because of the
    // initialisation.
    CK_ULONG count = 9;
    // The searches inside Find were finished, so the session has none active here.
    EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, C_FindObjects(h, found, 4, &count));
    ASSERT_EQ(CKR_OK, C_FindObjectsInit(h, nullptr, 0));
    EXPECT_EQ(CKR_OPERATION_ACTIVE, C_FindObjectsInit(h, nullptr, 0));
    // The collected handles are handed out without the slot lock or a rescan.
    recslot::ClearCalls();
    // A limit of 0 is valid and uses nothing up: the next call still delivers all three handles.
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 0, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(3u, count);
    // An exhausted search stays active and keeps answering CKR_OK with a count of 0 until its
    // final.
    EXPECT_EQ(CKR_OK, C_FindObjects(h, found, 4, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, C_FindObjects(h, nullptr, 4, &count));
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    // A final without an active search is accepted, unlike C_FindObjects, which needs one.
    EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
    // The recorded calls were cleared after C_FindObjectsInit, so whatever that call did with the
    // slot is not counted here.
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotLock).empty());
    EXPECT_TRUE(recslot::CallsOf(recslot::kSlotList).empty());
    ExpectLocksBalanced();
}

} // namespace
