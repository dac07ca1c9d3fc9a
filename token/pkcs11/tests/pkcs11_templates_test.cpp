// Attribute lists and templates without a token: the build and copy rules
// for data objects, certificates and keys as tables, readability of
// sensitive keys, and the flat form that token objects travel in.
#include "kvpkcs11.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// A template entry that owns its bytes.
struct Entry {
    // The attribute number goes unchanged into the CK_ATTRIBUTE, so a table can also use numbers
    // that no build rule knows.
    CK_ATTRIBUTE_TYPE type;
    // The value exactly as the caller of the library would pass it. An empty vector stands for an
    // attribute that is present with length 0, not for a missing one.
    std::vector<uint8_t> bytes;
};
// Copies the number in host byte order at the full width of CK_ULONG, the width the attribute
// calls work with in memory; the flat form further down writes numbers in 4 bytes instead.
Entry Num(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    std::vector<uint8_t> b(sizeof(value));
    memcpy(b.data(), &value, sizeof(value));
    return {type, b};
}
// A boolean attribute is a single byte, 1 or 0, so its length is 1 and not sizeof(CK_ULONG).
Entry Bool(CK_ATTRIBUTE_TYPE type, bool value) { return {type, {uint8_t(value ? 1 : 0)}}; }
// The default fill serves cases where only the length decides the result. Cases that compare the
// value itself, such as hidden key values, pass their own fill.
Entry Bytes(CK_ATTRIBUTE_TYPE type, size_t n, uint8_t fill = 0x41)
{
    return {type, std::vector<uint8_t>(n, fill)};
}
// The length is that of the string without a terminating zero: "ab" gives 2 bytes.
Entry Text(CK_ATTRIBUTE_TYPE type, const std::string &s)
{
    return {type, std::vector<uint8_t>(s.begin(), s.end())};
}

// The result borrows from entries: each pValue points into the bytes of an Entry. The entries must
// outlive every use of the result and must not be changed meanwhile, which is why they come by
// reference and callers keep them in a named variable.
std::vector<CK_ATTRIBUTE> Template(std::vector<Entry> &entries)
{
    std::vector<CK_ATTRIBUTE> out;
    // An empty value is passed as a null pointer with length 0, because data() of an empty vector
    // need not be null and the calls should see one fixed form.
    for (Entry &e : entries)
        out.push_back({e.type, e.bytes.empty() ? nullptr : e.bytes.data(), CK_ULONG(e.bytes.size())});
    return out;
}

// Builds an object the way C_CreateObject (or key generation) does.
CK_RV Build(std::vector<Entry> entries, uint32_t kind, P11Object **out)
{
    // entries is this function's own copy, so the borrowed pointers hold until it returns. Tests
    // read the object after that, so the object has to keep copies of the values.
    std::vector<CK_ATTRIBUTE> t = Template(entries);
    CK_ULONG cls = 0, subtype = 0;
    // Class and subtype come first because object_from_template needs them to choose the rules. An
    // error here goes back unchanged and leaves *out untouched, so a table can expect a code from
    // either step.
    CK_RV rv = template_class_and_type(t.data(), t.size(), &cls, &subtype);
    if (rv != CKR_OK)
        return rv;
    return object_from_template(t.data(), t.size(), kind, cls, subtype, out);
}

// Returns a copy, so the result stays good after the object is freed. A missing attribute and an
// empty one both give an empty vector; a test that must tell them apart has to use attr_find.
std::vector<uint8_t> Value(const P11Object *o, CK_ATTRIBUTE_TYPE type)
{
    const P11Attribute *a = attr_find(o, type);
    return a ? std::vector<uint8_t>(a->value, a->value + a->length) : std::vector<uint8_t>{};
}

// Each row goes through Build on its own and names the exact code, since a template can be refused
// for being incomplete, inconsistent, read-only or wrong in value, and callers see the difference.
TEST(Pkcs11Templates, BuildRulesForEveryClass)
{
    // The SM2 key type and its attribute numbers are read from g_p11Vendor at run time, so the
    // rows follow whatever numbers are set there.
    const CK_ULONG sm2 = g_p11Vendor.CKK_SM2;
    // With the zero put in front this is 257 bytes for a 2048-bit number. It is used only in the
    // two RSA rows that lack other attributes, so the answer there must be about what is missing,
    // not about the modulus.
    std::vector<uint8_t> modulus(256, 0xC3);
    modulus.insert(modulus.begin(), 0x00);
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        // Creation and generation have different rules for the same class: an RSA public key is
        // created from a modulus but generated from CKA_MODULUS_BITS.
        uint32_t kind;
        CK_RV expected;
    };
    // Neighbouring rows often differ in one point, so keep such pairs together. CKA_VALUE_LEN is
    // accepted next to a 24-byte AES value but is read-only for a generic secret.
    // CKA_ALWAYS_AUTHENTICATE false passes on a private key, true is read-only there, and on a
    // public key even false is inconsistent. For RSA sizes, 1000 bits is whole bytes (125) and
    // 1028 is not (128.5), so testing for a multiple of 8 alone would let 1000 through. The DES
    // fill 0x03 has two bits set, hence even parity.
    const Case cases[] = {
        {"data object, class only", {Num(CKA_CLASS, CKO_DATA)}, P11_KIND_CREATE, CKR_OK},
        {"no class", {Text(CKA_LABEL, "x")}, P11_KIND_CREATE, CKR_TEMPLATE_INCOMPLETE},
        {"empty template", {}, P11_KIND_CREATE, CKR_TEMPLATE_INCOMPLETE},
        {"CKA_KEY_GEN_MECHANISM",
         {Num(CKA_CLASS, CKO_DATA), Num(CKA_KEY_GEN_MECHANISM, 0)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"vendor type accepted", {Num(CKA_CLASS, CKO_DATA), Bytes(0x80001234, 3)}, P11_KIND_CREATE, CKR_OK},
        {"data object with a key attribute",
         {Num(CKA_CLASS, CKO_DATA), Bool(CKA_SIGN, true)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCONSISTENT},
        {"certificate without type is X.509",
         {Num(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_SUBJECT, 4), Bytes(CKA_VALUE, 9)},
         P11_KIND_CREATE,
         CKR_OK},
        {"certificate without subject",
         {Num(CKA_CLASS, CKO_CERTIFICATE), Bytes(CKA_VALUE, 9)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCOMPLETE},
        {"certificate type 3",
         {Num(CKA_CLASS, CKO_CERTIFICATE), Num(CKA_CERTIFICATE_TYPE, 3)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"vendor certificate type",
         {Num(CKA_CLASS, CKO_CERTIFICATE), Num(CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED + 1)},
         P11_KIND_CREATE,
         CKR_OK},
        {"unknown class",
         {Num(CKA_CLASS, 9), Num(CKA_KEY_TYPE, 0)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES value of 20 bytes",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, 20)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES of 24 bytes with CKA_VALUE_LEN 24",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, 24),
          Num(CKA_VALUE_LEN, 24)},
         P11_KIND_CREATE,
         CKR_OK},
        {"generic secret with CKA_VALUE_LEN",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_GENERIC_SECRET), Bytes(CKA_VALUE, 20),
          Num(CKA_VALUE_LEN, 20)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_READ_ONLY},
        {"DES with even-parity bytes (test off)",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_DES), Bytes(CKA_VALUE, 8, 0x03)},
         P11_KIND_CREATE,
         CKR_OK},
        {"secret key without key type",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Bytes(CKA_VALUE, 16)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCOMPLETE},
        {"secret key without value",
         {Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_AES)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCOMPLETE},
        {"SM2 public key, 31-byte X",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, sm2), Bytes(g_p11Vendor.CKA_SM2_X, 31),
          Bytes(g_p11Vendor.CKA_SM2_Y, 32)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"SM2 public key",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, sm2), Bytes(g_p11Vendor.CKA_SM2_X, 32),
          Bytes(g_p11Vendor.CKA_SM2_Y, 32)},
         P11_KIND_CREATE,
         CKR_OK},
        {"RSA generation, 1000 bits",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, CKK_RSA), Num(CKA_MODULUS_BITS, 1000),
          Bytes(CKA_PUBLIC_EXPONENT, 3, 1)},
         P11_KIND_GENERATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA generation, 1028 bits",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, CKK_RSA), Num(CKA_MODULUS_BITS, 1028),
          Bytes(CKA_PUBLIC_EXPONENT, 3, 1)},
         P11_KIND_GENERATE,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"RSA generation, 2048 bits",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, CKK_RSA), Num(CKA_MODULUS_BITS, 2048),
          Bytes(CKA_PUBLIC_EXPONENT, 3, 1)},
         P11_KIND_GENERATE,
         CKR_OK},
        {"RSA public key without exponent",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, CKK_RSA), {CKA_MODULUS, modulus}},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCOMPLETE},
        {"RSA private key missing primes",
         {Num(CKA_CLASS, CKO_PRIVATE_KEY),
          Num(CKA_KEY_TYPE, CKK_RSA),
          {CKA_MODULUS, modulus},
          Bytes(CKA_PUBLIC_EXPONENT, 3, 1),
          Bytes(CKA_PRIVATE_EXPONENT, 256)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCOMPLETE},
        {"private key with CKA_LOCAL",
         {Num(CKA_CLASS, CKO_PRIVATE_KEY), Num(CKA_KEY_TYPE, CKK_EC), Bool(CKA_LOCAL, true)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key asking for the PIN per use",
         {Num(CKA_CLASS, CKO_PRIVATE_KEY), Num(CKA_KEY_TYPE, sm2),
          Bytes(g_p11Vendor.CKA_SM2_PRIVATE_VALUE, 32), Bool(CKA_ALWAYS_AUTHENTICATE, true)},
         P11_KIND_CREATE,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key not asking for the PIN per use",
         {Num(CKA_CLASS, CKO_PRIVATE_KEY), Num(CKA_KEY_TYPE, sm2),
          Bytes(g_p11Vendor.CKA_SM2_PRIVATE_VALUE, 32), Bool(CKA_ALWAYS_AUTHENTICATE, false)},
         P11_KIND_CREATE,
         CKR_OK},
        {"public key with CKA_ALWAYS_AUTHENTICATE",
         {Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, sm2), Bytes(g_p11Vendor.CKA_SM2_X, 32),
          Bytes(g_p11Vendor.CKA_SM2_Y, 32), Bool(CKA_ALWAYS_AUTHENTICATE, false)},
         P11_KIND_CREATE,
         CKR_TEMPLATE_INCONSISTENT},
    };
    for (const Case &c : cases) {
        // Starts as null for every row, so that an object left from the row before cannot hide a
        // missing result.
        P11Object *o = nullptr;
        EXPECT_EQ(c.expected, Build(c.entries, c.kind, &o)) << c.what;
        // Success must deliver an object and failure must leave the pointer null: a half-built
        // object may not reach the caller.
        EXPECT_EQ(c.expected == CKR_OK, o != nullptr) << c.what;
        // Runs for refused rows too, so attr_list_free has to accept null.
        attr_list_free(o);
    }
}

// Checks what a build adds or changes beyond the template: default attributes, zeros taken off RSA
// numbers and the size an object reports.
TEST(Pkcs11Templates, DefaultsSizesAndStrippedValues)
{
    // The data object of CKA_CLASS and a two-byte label: 7 attributes.
    P11Object *o = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, "ab")}, P11_KIND_CREATE, &o));
    // The values take 8 (class) + 2 (label) + 3 × 1 (the booleans) + 0 + 0 (application and value)
    // = 13 bytes, and 7 × 24 for the attributes themselves makes 181. The 8 and the 24 hold where
    // CK_ULONG and pointers have 8 bytes.
    EXPECT_EQ(181u, attr_list_size(o));
    // None of these three was in the template, so the answers come from the defaults: a session
    // object, public and modifiable.
    EXPECT_FALSE(object_is_token(o));
    EXPECT_FALSE(object_is_private(o));
    EXPECT_TRUE(object_is_modifiable(o));
    // The optional attributes must be in the list with length 0. Leaving them out would be a
    // different result, as attr_find would then have nothing to return.
    EXPECT_EQ(0u, attr_find(o, CKA_APPLICATION)->length);
    EXPECT_EQ(0u, attr_find(o, CKA_VALUE)->length);
    attr_list_free(o);

    // CKA_MODULUS 00 C3 ... is kept without the zero.
    std::vector<uint8_t> modulus(128, 0xC3);
    // 129 bytes go in and 128 must come out, so that the length of the stored modulus is the key
    // size in bytes.
    modulus.insert(modulus.begin(), 0x00);
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_PUBLIC_KEY),
                             Num(CKA_KEY_TYPE, CKK_RSA),
                             {CKA_MODULUS, modulus},
                             {CKA_PUBLIC_EXPONENT, {0x00, 0x01, 0x00, 0x01}}},
                            P11_KIND_CREATE, &o));
    EXPECT_EQ(std::vector<uint8_t>(128, 0xC3), Value(o, CKA_MODULUS));
    // Only leading zeros go: 00 01 00 01 becomes 01 00 01, and the zero in the middle stays
    // because it is part of the number 65537.
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0x01}), Value(o, CKA_PUBLIC_EXPONENT));
    EXPECT_TRUE(attr_bool(o, CKA_VERIFY));
    attr_list_free(o);

    // A generic secret's defaults carry CKA_VALUE_LEN 0.
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                             Bytes(CKA_VALUE, 5)},
                            P11_KIND_CREATE, &o));
    // Starts at 1 so that the 0 expected below can only come from attr_ulong writing it.
    CK_ULONG len = 1;
    EXPECT_TRUE(attr_ulong(attr_find(o, CKA_VALUE_LEN), &len));
    EXPECT_EQ(0u, len);
    attr_list_free(o);
}

// The same template can be judged differently by C_SetAttributeValue rules and by copy rules: a
// copy may fix attributes that an existing object no longer lets go of.
TEST(Pkcs11Templates, SetAndCopyRules)
{
    P11Object *data = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, "d")}, P11_KIND_CREATE, &data));
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        // The code expected when the entries change an existing object, and the one expected when
        // they are applied while copying it.
        CK_RV set, copy;
    };
    // CKA_PRIVATE can be chosen for a copy but not changed in place. The class can never be set,
    // not even to its present value, while a copy tolerates it as long as it equals that of the
    // source.
    const Case cases[] = {
        {"CKA_PRIVATE", {Bool(CKA_PRIVATE, true)}, CKR_ATTRIBUTE_READ_ONLY, CKR_OK},
        {"CKA_LABEL", {Text(CKA_LABEL, "new")}, CKR_OK, CKR_OK},
        {"the same class", {Num(CKA_CLASS, CKO_DATA)}, CKR_ATTRIBUTE_READ_ONLY, CKR_OK},
        {"another class",
         {Num(CKA_CLASS, CKO_CERTIFICATE)},
         CKR_ATTRIBUTE_READ_ONLY,
         CKR_ATTRIBUTE_READ_ONLY},
    };
    for (const Case &c : cases) {
        // The table is const but Template hands out writable pointers, so the row is copied first.
        // The copy also keeps the bytes alive for both checks below.
        std::vector<Entry> entries = c.entries;
        std::vector<CK_ATTRIBUTE> t = Template(entries);
        // given holds only the attributes being set, not those of the object, because
        // attr_validate judges the change by class, subtype and kind.
        P11Object *given = object_new();
        ASSERT_EQ(CKR_OK, attr_add_template(given, t.data(), t.size()));
        EXPECT_EQ(c.set, attr_validate(given, CKO_DATA, 0, P11_KIND_SET)) << c.what;
        attr_list_free(given);
        P11Object *copy = nullptr;
        // data is the source in every row and is freed only after the loop, so copying has to
        // leave it as it was.
        EXPECT_EQ(c.copy, object_copy_with_template(t.data(), t.size(), data, &copy)) << c.what;
        attr_list_free(copy);
    }
    attr_list_free(data);

    // Secret keys: sensitive cannot be switched off; extractable false makes
    // never-extractable false.
    P11Object *key = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_AES), Bytes(CKA_VALUE, 16),
                             Bool(CKA_SENSITIVE, true)},
                            P11_KIND_CREATE, &key));
    std::vector<Entry> off = {Bool(CKA_SENSITIVE, false)};
    std::vector<CK_ATTRIBUTE> t = Template(off);
    P11Object *given = object_new();
    ASSERT_EQ(CKR_OK, attr_add_template(given, t.data(), t.size()));
    // The refusal depends on the value given: turning CKA_SENSITIVE off is what is refused here,
    // and the key need not be passed for that.
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, attr_validate(given, CKO_SECRET_KEY, CKK_AES, P11_KIND_SET));
    attr_list_free(given);
    std::vector<Entry> extractable = {Bool(CKA_EXTRACTABLE, false)};
    // Replaces the borrowed pointers into off with ones into extractable; both vectors live to the
    // end of the test.
    t = Template(extractable);
    given = object_new();
    ASSERT_EQ(CKR_OK, attr_add_template(given, t.data(), t.size()));
    EXPECT_EQ(CKR_OK, attr_validate(given, CKO_SECRET_KEY, CKK_AES, P11_KIND_SET));
    // The template held only CKA_EXTRACTABLE, so attr_validate itself added this attribute to the
    // list. It is therefore more than a check: what is stored afterwards must be the list it
    // leaves behind, not the caller's template.
    ASSERT_NE(nullptr, attr_find(given, CKA_NEVER_EXTRACTABLE));
    EXPECT_EQ(0u, attr_bool(given, CKA_NEVER_EXTRACTABLE));
    attr_list_free(given);

    // A sensitive secret key hides its value only; a key without
    // CKA_SENSITIVE hides everything.
    EXPECT_FALSE(attr_readable(key, CKA_VALUE));
    EXPECT_TRUE(attr_readable(key, CKA_LABEL));
    // list_unlink returns the head of the remaining list, which must go back into key->first in
    // case the removed node was the first. attr_free releases the attribute along with its node.
    // The temporary search key lives to the end of this statement, long enough for list_find.
    key->first = list_unlink(
        list_find(key->first, &(const uint64_t &)uint64_t(CKA_SENSITIVE), list_compare_u64), attr_free);
    EXPECT_FALSE(attr_readable(key, CKA_LABEL));
    attr_list_free(key);
}

// A search template may leave out anything, so finding its class must not fail where building an
// object would.
TEST(Pkcs11Templates, SearchClassAndMatching)
{
    std::vector<Entry> cert = {Num(CKA_CLASS, CKO_CERTIFICATE), Text(CKA_LABEL, "C1")};
    std::vector<CK_ATTRIBUTE> t = Template(cert);
    CK_ULONG cls = 0, subtype = 0;
    search_class_and_type(t.data(), t.size(), &cls, &subtype);
    EXPECT_EQ(CKO_CERTIFICATE, cls);
    // No certificate type was given, so X.509 is assumed, as it is when a certificate is created.
    EXPECT_EQ(CKC_X_509, subtype);
    // cls still holds the certificate class from the call before, so this also proves that the
    // call overwrites it. An empty template gives 0xFFFFFFFF as the mark for no class, since 0 is
    // the real class CKO_DATA.
    search_class_and_type(nullptr, 0, &cls, &subtype);
    EXPECT_EQ(0xFFFFFFFFul, cls);

    P11Object *o = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, "C1")}, P11_KIND_CREATE, &o));
    // "C" is the start of "C1" and must still not match: lengths have to be equal, not just the
    // bytes that both have.
    std::vector<Entry> label = {Text(CKA_LABEL, "C1")}, other = {Text(CKA_LABEL, "C2")},
                       prefix = {Text(CKA_LABEL, "C")};
    // The vector made by Template lasts until the end of the statement and label outlives it, so
    // the pointers are good during the call.
    EXPECT_TRUE(attr_template_matches(Template(label).data(), 1, o));
    EXPECT_FALSE(attr_template_matches(Template(other).data(), 1, o));
    EXPECT_FALSE(attr_template_matches(Template(prefix).data(), 1, o));
    // With no conditions there is nothing to fail, which is how a search for everything works.
    EXPECT_TRUE(attr_template_matches(nullptr, 0, o));
    attr_list_free(o);
}

// A template matches an object exactly when reading the object gives the
// template's values: the attributes a key's class implies and what the
// token makes true of its private keys count, hidden values do not.
TEST(Pkcs11Templates, MatchingFollowsWhatReadingGives)
{
    const CK_ULONG sm2 = g_p11Vendor.CKK_SM2;
    // A private key made up from a container (no stored object).
    BlkAsymKeyTag key = {};
    key.algorithm = KV_ASYM_ALG_RSA;
    // 128 bytes of 0xC3 make a modulus of exactly 1024 bits, as the top bit of 0xC3 is set.
    key.byteLen = 128;
    memset(key.body.rsa.modulus, 0xC3, 128);
    key.body.rsa.pubExpLen = 3;
    // Gives 01 00 01, that is 65537; the middle byte is zero from the initialisation of key.
    key.body.rsa.pubExp[0] = key.body.rsa.pubExp[2] = 1;
    CK_ULONG size = 0;
    // Called twice: without a buffer it only reports the size, then it fills a buffer of that
    // size. Both calls need the same arguments or the size would not fit.
    ASSERT_EQ(KV_OK, build_rsa_private_key(1, 2, "K1", &key, nullptr, &size));
    std::vector<uint8_t> flat(size);
    ASSERT_EQ(KV_OK, build_rsa_private_key(1, 2, "K1", &key, flat.data(), &size));
    P11Object *madeUp = nullptr;
    ASSERT_EQ(CKR_OK, flat_to_list(flat.data(), size, &madeUp));
    // A private key imported to the token as C_CreateObject builds it (not
    // sensitive, extractable), and one generated there.
    std::vector<Entry> tokenKey = {Num(CKA_CLASS, CKO_PRIVATE_KEY), Num(CKA_KEY_TYPE, sm2),
                                   Bool(CKA_TOKEN, true), Bool(CKA_PRIVATE, true),
                                   Bytes(g_p11Vendor.CKA_SM2_PRIVATE_VALUE, 32, 7)};
    // Both come from the same template, and the only difference is CKA_LOCAL, set after the build
    // because a private-key template that contains it is refused. So differing answers about these
    // two keys come from CKA_LOCAL alone.
    P11Object *imported = nullptr, *generated = nullptr;
    ASSERT_EQ(CKR_OK, Build(tokenKey, P11_KIND_CREATE, &imported));
    ASSERT_EQ(CKR_OK, Build(tokenKey, P11_KIND_CREATE, &generated));
    ASSERT_EQ(CKR_OK, attr_put_bool(generated, CKA_LOCAL, true));
    // Session objects: an RSA public key of 1024 bits, a sensitive AES key,
    // a generic secret (its stored CKA_VALUE_LEN is 0) and a data object.
    P11Object *publicKey = nullptr, *aes = nullptr, *generic = nullptr, *data = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_PUBLIC_KEY), Num(CKA_KEY_TYPE, CKK_RSA),
                             Bytes(CKA_MODULUS, 128, 0xC3), Bytes(CKA_PUBLIC_EXPONENT, 3, 1)},
                            P11_KIND_CREATE, &publicKey));
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_AES),
                             Bytes(CKA_VALUE, 16, 5), Bool(CKA_SENSITIVE, true)},
                            P11_KIND_CREATE, &aes));
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_SECRET_KEY), Num(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                             Bytes(CKA_VALUE, 20)},
                            P11_KIND_CREATE, &generic));
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_DATA)}, P11_KIND_CREATE, &data));
    struct Case {
        const char *what;
        const P11Object *object;
        // One attribute per row, so a wrong answer points at a single rule.
        Entry entry;
        bool matches;
    };
    // Three kinds of answer meet here. Implied ones are not stored, like CKA_MODULUS_BITS 1024
    // from 128 modulus bytes. Overriding ones differ from the store: the imported key was stored
    // as not sensitive yet reads as sensitive, and the generic secret gives 20, not its stored 0.
    // Hidden values never match, even though the rows give the very bytes the keys were built
    // with. An attribute foreign to the class does not count as false: CKA_LOCAL false fails on a
    // data object.
    const Case cases[] = {
        {"made-up key, class", madeUp, Num(CKA_CLASS, CKO_PRIVATE_KEY), true},
        {"made-up key, no PIN per use", madeUp, Bool(CKA_ALWAYS_AUTHENTICATE, false), true},
        {"made-up key, not extractable", madeUp, Bool(CKA_EXTRACTABLE, false), true},
        {"made-up key, extractable", madeUp, Bool(CKA_EXTRACTABLE, true), false},
        {"made-up key, never extractable", madeUp, Bool(CKA_NEVER_EXTRACTABLE, true), true},
        {"made-up key, not known to be always sensitive", madeUp, Bool(CKA_ALWAYS_SENSITIVE, false), true},
        {"made-up key, not local", madeUp, Bool(CKA_LOCAL, false), true},
        {"made-up key, no derivation", madeUp, Bool(CKA_DERIVE, false), true},
        {"made-up key, mechanism unknown", madeUp, Num(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION),
         true},
        {"made-up key, empty start date", madeUp, Bytes(CKA_START_DATE, 0), true},
        {"made-up key, empty subject", madeUp, Bytes(CKA_SUBJECT, 0), true},
        {"made-up key, wrapped with any key", madeUp, Bool(CKA_WRAP_WITH_TRUSTED, false), true},
        {"made-up key, signs with recovery", madeUp, Bool(CKA_SIGN_RECOVER, true), true},
        {"made-up key, modifiable", madeUp, Bool(CKA_MODIFIABLE, true), true},
        {"imported key, sensitive on the token", imported, Bool(CKA_SENSITIVE, true), true},
        {"imported key, stored not sensitive", imported, Bool(CKA_SENSITIVE, false), false},
        {"imported key, not extractable", imported, Bool(CKA_EXTRACTABLE, false), true},
        {"imported key, not always sensitive", imported, Bool(CKA_ALWAYS_SENSITIVE, false), true},
        {"imported key, hidden private value", imported, Bytes(g_p11Vendor.CKA_SM2_PRIVATE_VALUE, 32, 7),
         false},
        {"generated key, always sensitive", generated, Bool(CKA_ALWAYS_SENSITIVE, true), true},
        {"public key, size from the modulus", publicKey, Num(CKA_MODULUS_BITS, 1024), true},
        {"public key, not trusted", publicKey, Bool(CKA_TRUSTED, false), true},
        {"public key, no private-key attribute", publicKey, Bool(CKA_ALWAYS_AUTHENTICATE, false), false},
        {"AES key, hidden value", aes, Bytes(CKA_VALUE, 16, 5), false},
        {"AES key, its length", aes, Num(CKA_VALUE_LEN, 16), true},
        {"AES key, not trusted", aes, Bool(CKA_TRUSTED, false), true},
        {"generic secret, the length of its value", generic, Num(CKA_VALUE_LEN, 20), true},
        {"generic secret, not the stored 0", generic, Num(CKA_VALUE_LEN, 0), false},
        {"data object, modifiable", data, Bool(CKA_MODIFIABLE, true), true},
        {"data object, browser trust empty", data, Bytes(0xCE534352ul, 0), true},
        {"data object, no key attribute", data, Bool(CKA_LOCAL, false), false},
    };
    for (const Case &c : cases) {
        std::vector<Entry> entries = {c.entry};
        std::vector<CK_ATTRIBUTE> t = Template(entries);
        EXPECT_EQ(c.matches, attr_template_matches(t.data(), 1, c.object)) << c.what;
        // Reading gives the value exactly when the entry matches.
        P11AttributeRoom room;
        // room is declared for each row and stays in scope while a is used, as an answer that is
        // not stored in the object needs a place to live.
        const P11Attribute *a = attr_as_read(c.object, c.entry.type, &room);
        // Works out the expected answer without the matcher. The order matters: a is checked
        // before its length is read, and memcmp is skipped for length 0, where the pointers may be
        // null.
        const bool reads = attr_readable(c.object, c.entry.type) && a && a->length == c.entry.bytes.size() &&
                           (a->length == 0 || memcmp(a->value, c.entry.bytes.data(), a->length) == 0);
        EXPECT_EQ(c.matches, reads) << c.what;
    }
    for (P11Object *o : {madeUp, imported, generated, publicKey, aes, generic, data})
        attr_list_free(o);
}

// ---- The flat form ----

std::vector<uint8_t> Record(uint32_t type, const std::vector<uint8_t> &value, uint32_t length)
{
    // Layout of a record: 4 bytes type, 4 bytes length, then the value, with no padding. Type 3
    // with "ab" is 03 00 00 00 02 00 00 00 61 62 on a little-endian machine. length is separate
    // from value so that a test can write one that lies.
    std::vector<uint8_t> r(8);
    memcpy(r.data(), &type, 4);
    memcpy(r.data() + 4, &length, 4);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}
// The honest form, with the length taken from the value: 8 + n bytes for a value of n bytes.
std::vector<uint8_t> Record(uint32_t type, const std::vector<uint8_t> &value)
{
    return Record(type, value, uint32_t(value.size()));
}
// Records simply follow each other, with no count in front and no end mark, so a parser can tell
// the end only from the buffer size.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Flat data is either parsed whole or refused whole: a good class record in front does not survive
// a bad one after it.
TEST(Pkcs11Flat, ParseTable)
{
    const std::vector<uint8_t> cls = Record(CKA_CLASS, {1, 0, 0, 0});
    const std::vector<uint8_t> label = Record(CKA_LABEL, {'a', 'b'});
    struct Case {
        const char *what;
        std::vector<uint8_t> flat;
        CK_RV expected;
        // Counts the attributes in the resulting list, 0 when the input is refused.
        size_t attributes;
    };
    // The two huge lengths aim at 32-bit wraparound. label takes 10 bytes and the buffer 20. For
    // 0xFFFFFFFF the next offset would be 10 + 8 + 0xFFFFFFFF, which wraps to 17 and looks inside
    // the buffer. For 0xFFFFFFF8 it wraps to 10, the start of the same record, so a parser that
    // trusted the sum would never advance. The 5 stray bytes are too few for the 8-byte header.
    const Case cases[] = {
        {"empty buffer", {}, CKR_OK, 0},
        {"class and label", Join({cls, label}), CKR_OK, 2},
        {"empty last value", Join({cls, Record(CKA_VALUE, {})}), CKR_OK, 2},
        {"5 stray bytes", Join({cls, {1, 2, 3, 4, 5}}), CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"record past the end", Join({cls, Record(CKA_LABEL, {'a'}, 2)}), CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"1-byte number", Record(CKA_CLASS, {1}), CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"8-byte number", Record(CKA_CLASS, {1, 0, 0, 0, 0, 0, 0, 0}), CKR_OK, 1},
        {"length near 2^32", Join({label, Record(CKA_VALUE, {1, 2}, 0xFFFFFFFFu)}),
         CKR_ATTRIBUTE_VALUE_INVALID, 0},
        {"length 2^32 - 8", Join({label, Record(CKA_VALUE, {1, 2}, 0xFFFFFFF8u)}),
         CKR_ATTRIBUTE_VALUE_INVALID, 0},
    };
    for (const Case &c : cases) {
        // An exact-size copy: AddressSanitizer sees any read past its end.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.flat.size() + 1]);
        if (!c.flat.empty())
            memcpy(exact.get(), c.flat.data(), c.flat.size());
        P11Object *o = nullptr;
        // The empty buffer is passed as null with size 0 and must still count as success.
        EXPECT_EQ(c.expected, flat_to_list(c.flat.empty() ? nullptr : exact.get(), c.flat.size(), &o))
            << c.what;
        size_t n = 0;
        // Accepts a null object as well as an empty list; both count as 0.
        for (P11ObjectList *node = o ? o->first : nullptr; node; node = node->next)
            ++n;
        EXPECT_EQ(c.attributes, n) << c.what;
        if (o && attr_find(o, CKA_CLASS)) {
            CK_ULONG v = 0;
            // A class stored in 4 bytes and one stored in 8 both end up as 8 bytes in the list, so
            // code working on lists meets one width only.
            EXPECT_EQ(8u, attr_find(o, CKA_CLASS)->length) << c.what;
            EXPECT_TRUE(attr_ulong(attr_find(o, CKA_CLASS), &v));
            EXPECT_EQ(1u, v) << c.what;
        }
        attr_list_free(o);
    }
}

// Writing and reading back must keep every value, and must keep the byte form too once the order
// has been turned twice.
TEST(Pkcs11Flat, RoundTrip)
{
    P11Object *o = nullptr;
    ASSERT_EQ(CKR_OK, Build({Num(CKA_CLASS, CKO_DATA), Text(CKA_LABEL, "label"), Bytes(CKA_VALUE, 300, 7)},
                            P11_KIND_CREATE, &o));
    uint8_t *flat = nullptr;
    CK_ULONG size = 0;
    ASSERT_EQ(CKR_OK, list_to_flat(o, &flat, &size));
    // Seven records; the class in 4 bytes.
    EXPECT_EQ(7u * 8 + 1 + 1 + 1 + 5 + 4 + 0 + 300, size);
    P11Object *back = nullptr;
    ASSERT_EQ(CKR_OK, flat_to_list(flat, size, &back));
    for (P11ObjectList *node = o->first; node; node = node->next) {
        const P11Attribute *a = static_cast<const P11Attribute *>(node->item);
        // Compares by type, not by position, because back holds the attributes in a different
        // order.
        EXPECT_EQ(Value(o, a->type), Value(back, a->type)) << std::hex << a->type;
    }
    // Catches what the loop cannot: Value gives an empty vector for a lost attribute too, so an
    // empty one that went missing would show only in the size. It also shows that the class is
    // back at 8 bytes.
    EXPECT_EQ(attr_list_size(o), attr_list_size(back));
    // Written again, the list comes back in the other order; read once
    // more it equals the first flat form byte for byte.
    uint8_t *again = nullptr, *third = nullptr;
    CK_ULONG againSize = 0, thirdSize = 0;
    ASSERT_EQ(CKR_OK, list_to_flat(back, &again, &againSize));
    P11Object *back2 = nullptr;
    ASSERT_EQ(CKR_OK, flat_to_list(again, againSize, &back2));
    ASSERT_EQ(CKR_OK, list_to_flat(back2, &third, &thirdSize));
    // Compares the first form with the third, not the second: one pass reverses the order of
    // records and the next restores it.
    EXPECT_EQ(std::vector<uint8_t>(flat, flat + size), std::vector<uint8_t>(third, third + thirdSize));
    // Buffers from list_to_flat belong to the caller and are released with KvMemFree, which takes
    // the address of the pointer.
    KvMemFree(reinterpret_cast<void **>(&flat));
    KvMemFree(reinterpret_cast<void **>(&again));
    KvMemFree(reinterpret_cast<void **>(&third));
    attr_list_free(o);
    attr_list_free(back);
    attr_list_free(back2);

    // An empty list has no flat form.
    P11Object *empty = object_new();
    // At zero the two directions are not mirror images: flat_to_list accepts an empty buffer, but
    // writing an empty list is an error and not a buffer of size 0.
    EXPECT_EQ(CKR_HOST_MEMORY, list_to_flat(empty, &flat, &size));
    attr_list_free(empty);
}

TEST(Pkcs11Lists, OrderedInsertKeepsArrivalOrderOfEqualKeys)
{
    // The key must stay the first member: list_compare_u64 is also given a bare uint64_t by
    // list_find below, so it looks at the start of the item.
    struct Item {
        uint64_t key;
        int arrival;
    };
    Item items[] = {{5, 0}, {1, 1}, {5, 2}, {3, 3}, {9, 4}, {1, 5}};
    P11ObjectList *first = nullptr;
    // list_insert returns the head, which changes whenever a smaller key arrives, as key 1 does
    // after key 5.
    for (Item &i : items)
        first = list_insert(first, &i, list_compare_u64);
    std::vector<int> order;
    for (P11ObjectList *node = first; node; node = node->next)
        order.push_back(static_cast<Item *>(node->item)->arrival);
    // Sorted by key this is 1, 1, 3, 5, 5, 9. Of the two fives arrival 0 stays before 2, and of
    // the two ones arrival 1 before 5, so a new item goes behind its equals.
    EXPECT_EQ((std::vector<int>{1, 5, 3, 0, 2, 4}), order);
    uint64_t three = 3;
    // Only the node is passed, yet the head of the whole list comes back, even though key 3 sits
    // in the middle. There is no free function because the items live in an array on the stack.
    first = list_unlink(list_find(first, &three, list_compare_u64), nullptr);
    // Removing the head must return its successor, here arrival 5, or first would point to a freed
    // node.
    first = list_unlink(first, nullptr); // the first node itself
    order.clear();
    for (P11ObjectList *node = first; node; node = node->next)
        order.push_back(static_cast<Item *>(node->item)->arrival);
    EXPECT_EQ((std::vector<int>{5, 0, 2, 4}), order);
    // Frees the nodes only; the items still belong to the array.
    list_free(first, nullptr);
}

} // namespace
