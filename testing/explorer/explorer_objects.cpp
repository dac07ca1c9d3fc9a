/*
 * Gives the explorer short calls that make objects, keys, certificates and containers through
 * PKCS#11 and SKF, and that find objects again. The PKCS#11 makers fill a Template, pass it to
 * C_CreateObject and return the raw CK_RV, which Expect turns into text. The helpers that log in,
 * hold an object or make a container return a string instead: empty means success, anything else
 * says what failed, so steps can be chained by testing it. HoldObject and HoldById leave the
 * object found in api.held for a later step.
 */
#include "explorer_objects.h"

#include "model/token_crypto.h"

#include <openssl/core_names.h>
#include <stdio.h>

namespace explorer {

namespace {

std::string Failed(const char *call, unsigned long code)
{
    char text[96];
    snprintf(text, sizeof(text), "%s: 0x%lX", call, code);
    return text;
}

// The new handle is dropped, so a caller that needs the object looks it up by label or ID. The
// template must stay alive through the call, as its entries point into it.
CK_RV Create(Api &api, Template &t)
{
    CK_OBJECT_HANDLE h = 0;
    return api.p11->C_CreateObject(api.session, t.Entries(), t.Count(), &h);
}

// The flat form of stored objects: type and length as 4-byte words, the value.
void PutFlat(Bytes *out, uint32_t type, const Bytes &value)
{
    // Both words go low byte first: CKA_TOKEN with the value 1 becomes 01 00 00 00, 01 00 00 00,
    // 01.
    for (uint32_t word : {type, uint32_t(value.size())})
        for (int i = 0; i < 4; ++i)
            out->push_back(uint8_t(word >> (8 * i)));
    out->insert(out->end(), value.begin(), value.end());
}

// Always 4 bytes, as the flat form stores numbers, whereas Template::Number uses the platform's
// CK_ULONG width.
Bytes Word(uint32_t value)
{
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

} // namespace

Template &Template::Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&value);
    return Value(type, Bytes(p, p + sizeof(value)));
}

Template &Template::Flag(CK_ATTRIBUTE_TYPE type, bool value)
{
    return Value(type, Bytes{uint8_t(value ? 1 : 0)});
}

// The value is copied into values_ first, because the entry takes the address of that stored copy.
// Callers may therefore pass temporaries, but the Template must outlive the use of its entries.
Template &Template::Value(CK_ATTRIBUTE_TYPE type, const Bytes &value)
{
    values_.push_back(value);
    entries_.push_back({type, values_.back().data(), values_.back().size()});
    return *this;
}

Template &Template::Text(CK_ATTRIBUTE_TYPE type, const std::string &text)
{
    return Value(type, TextBytes(text));
}

std::string Expect(CK_RV rv, const char *call) { return rv == CKR_OK ? "" : Failed(call, rv); }
std::string ExpectSkf(ULONG rv, const char *call) { return rv == gmt::SAR_OK ? "" : Failed(call, rv); }
std::string ExpectSlot(KvResult rc, const char *call) { return rc == KV_OK ? "" : Failed(call, rc); }

// A failed start is returned as it is and the login is not tried; the two functions below follow
// the same order.
std::string LoggedIn(Api &api)
{
    const std::string started = api.P11();
    return started.empty() ? Expect(api.LogIn(), "C_Login") : started;
}

std::string SkfLoggedIn(Api &api)
{
    const std::string started = api.Skf();
    return started.empty() ? ExpectSkf(api.Verify(), "SKF_VerifyPIN") : started;
}

std::string SlotLoggedIn(Api &api)
{
    const std::string started = api.Slot();
    return started.empty() ? ExpectSlot(api.SlotVerify(), "SlotVerifyPin") : started;
}

// Exactly one match is required. With none or several, the held handle becomes 0 and the text
// gives the count, so an ambiguous label fails instead of picking an object.
std::string HoldObject(Api &api, CK_OBJECT_CLASS cls, const std::string &label)
{
    const std::vector<CK_OBJECT_HANDLE> found = api.Find(cls, label);
    api.held.object = found.size() == 1 ? found[0] : 0;
    return api.held.object ? "" : "found " + std::to_string(found.size()) + " objects labelled " + label;
}

// Compares CKA_ID itself over the whole class and skips objects whose ID cannot be read. With
// several matches the last handle stays held, so callers must go by the returned text, not by the
// handle.
std::string HoldById(Api &api, CK_OBJECT_CLASS cls, const std::string &id)
{
    api.held.object = 0;
    size_t n = 0;
    for (CK_OBJECT_HANDLE h : api.Find(cls)) {
        Bytes value;
        if (api.Get(h, CKA_ID, &value) && value == TextBytes(id)) {
            api.held.object = h;
            ++n;
        }
    }
    return n == 1 ? "" : "found " + std::to_string(n) + " objects of ID " + id;
}

// Half 1 of container "c" gives "c#1". Keys and certificates made with the same container and half
// share this ID; the importers give half 1 the signing use and other halves decryption.
std::string HalfId(const std::string &container, int half) { return container + "#" + std::to_string(half); }

CK_RV CreateData(Api &api, const std::string &label, const Bytes &value, bool isPrivate)
{
    Template t;
    t.Number(CKA_CLASS, CKO_DATA).Flag(CKA_TOKEN, true).Flag(CKA_PRIVATE, isPrivate).Text(CKA_LABEL, label);
    t.Value(CKA_VALUE, value);
    return Create(api, t);
}

// Extractable and not sensitive, so the value can be read back through PKCS#11 and compared.
CK_RV CreateSecretKey(Api &api, const std::string &label)
{
    Template t;
    t.Number(CKA_CLASS, CKO_SECRET_KEY).Number(CKA_KEY_TYPE, CKK_AES).Flag(CKA_TOKEN, true);
    t.Flag(CKA_PRIVATE, true).Flag(CKA_SENSITIVE, false).Flag(CKA_EXTRACTABLE, true).Flag(CKA_ENCRYPT, true);
    t.Text(CKA_LABEL, label).Value(CKA_VALUE, M().aes);
    return Create(api, t);
}

CK_RV ImportSm2(Api &api, const std::string &container, int half, const OsslKey &key)
{
    const Bytes point = vt::Sm2Point(key.get());
    Template t;
    t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, kCkkSm2).Flag(CKA_TOKEN, true);
    t.Flag(CKA_PRIVATE, true).Flag(half == 1 ? CKA_SIGN : CKA_DECRYPT, true);
    t.Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
    t.Value(kCkaSm2PrivateValue, vt::KeyNumber(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32));
    // The point is split at byte 32 into X and Y, so it must hold at least 32 bytes, and 64 for a
    // full Y.
    t.Value(kCkaSm2X, Bytes(point.begin(), point.begin() + 32));
    t.Value(kCkaSm2Y, Bytes(point.begin() + 32, point.end()));
    return Create(api, t);
}

CK_RV ImportRsa(Api &api, const std::string &container, int half, const OsslKey &key)
{
    const size_t n = size_t(EVP_PKEY_get_size(key.get())), h = n / 2;
    Template t;
    t.Number(CKA_CLASS, CKO_PRIVATE_KEY).Number(CKA_KEY_TYPE, CKK_RSA).Flag(CKA_TOKEN, true);
    t.Flag(CKA_PRIVATE, true).Flag(half == 1 ? CKA_SIGN : CKA_DECRYPT, true);
    t.Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
    // For RSA 1024, n is 128 bytes and the primes, CRT exponents and coefficient take h = 64 each.
    // Three bytes are enough for a public exponent such as 65537 (01 00 01).
    const struct {
        CK_ATTRIBUTE_TYPE type;
        const char *name;
        size_t width;
    } parts[] = {{CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, n},
                 {CKA_PUBLIC_EXPONENT, OSSL_PKEY_PARAM_RSA_E, 3},
                 {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, n},
                 {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, h},
                 {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, h},
                 {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, h},
                 {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, h},
                 {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h}};
    for (const auto &p : parts)
        t.Value(p.type, vt::KeyNumber(key.get(), p.name, p.width));
    return Create(api, t);
}

CK_RV CreateCertificate(Api &api, const std::string &container, int half, const Certificate &cert)
{
    Template t;
    t.Number(CKA_CLASS, CKO_CERTIFICATE).Number(CKA_CERTIFICATE_TYPE, CKC_X_509).Flag(CKA_TOKEN, true);
    t.Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
    t.Value(CKA_SUBJECT, cert.subject).Value(CKA_ISSUER, cert.issuer).Value(CKA_SERIAL_NUMBER, cert.serial);
    t.Value(CKA_VALUE, cert.der);
    return Create(api, t);
}

// The coordinates come from the caller rather than from a key, so the object can hold a point
// unrelated to the container's own key.
CK_RV CreateSm2PublicKey(Api &api, const std::string &container, int half, const Bytes &x, const Bytes &y)
{
    Template t;
    t.Number(CKA_CLASS, CKO_PUBLIC_KEY).Number(CKA_KEY_TYPE, kCkkSm2).Flag(CKA_TOKEN, true);
    t.Flag(CKA_VERIFY, true).Text(CKA_LABEL, container).Text(CKA_ID, HalfId(container, half));
    t.Text(CKA_SUBJECT, "explorer public key subject").Value(kCkaSm2X, x).Value(kCkaSm2Y, y);
    return Create(api, t);
}

std::string MakeSkfContainer(Api &api, const std::string &name, Generated key)
{
    HCONTAINER cnt = nullptr;
    std::string problem = ExpectSkf(api.F().CreateContainer(api.app, const_cast<char *>(name.c_str()), &cnt),
                                    "SKF_CreateContainer");
    if (problem.empty() && key == Generated::kSm2) {
        gmt::ECCPUBLICKEYBLOB pub = {};
        problem = ExpectSkf(api.F().GenECCKeyPair(cnt, gmt::SGD_SM2_1, &pub), "SKF_GenECCKeyPair");
    } else if (problem.empty() && key == Generated::kRsa) {
        gmt::RSAPUBLICKEYBLOB pub = {};
        problem = ExpectSkf(api.F().GenRSAKeyPair(cnt, 2048, &pub), "SKF_GenRSAKeyPair");
    }
    // The handle is closed even when key generation failed, and the first problem is still the one
    // returned.
    if (cnt)
        api.F().CloseContainer(cnt);
    return problem;
}

// Writes the certificate as plain SKF files instead of a PKCS#11 object. Container "c" gets no
// key, then "cCert0" with the DER and "cCertA0" with the flat attributes, which leave out
// CKA_VALUE because the first file holds it.
std::string MakeTwoFileCertificate(Api &api, const std::string &container, const Certificate &cert)
{
    Bytes attributes;
    PutFlat(&attributes, CKA_CLASS, Word(CKO_CERTIFICATE));
    PutFlat(&attributes, CKA_TOKEN, {1});
    PutFlat(&attributes, CKA_CERTIFICATE_TYPE, Word(CKC_X_509));
    PutFlat(&attributes, CKA_LABEL, TextBytes(container));
    PutFlat(&attributes, CKA_SUBJECT, cert.subject);
    std::string problem = MakeSkfContainer(api, container, Generated::kNone);
    const struct {
        std::string name;
        const Bytes &content;
    } files[] = {{container + "Cert0", cert.der}, {container + "CertA0", attributes}};
    // Once problem is set, the remaining creates and writes are skipped, so files made before the
    // failure stay on the card.
    for (const auto &file : files) {
        char *name = const_cast<char *>(file.name.c_str());
        if (problem.empty())
            problem = ExpectSkf(api.F().CreateFile(api.app, name, ULONG(file.content.size()),
                                                   gmt::SECURE_ANYONE_ACCOUNT, gmt::SECURE_ANYONE_ACCOUNT),
                                "SKF_CreateFile");
        if (problem.empty())
            problem =
                ExpectSkf(api.F().WriteFile(api.app, name, 0, const_cast<uint8_t *>(file.content.data()),
                                            ULONG(file.content.size())),
                          "SKF_WriteFile");
    }
    return problem;
}

// Parentheses matter here: braces would make a list of two bytes instead of n copies.
Bytes Filled(size_t n, char letter) { return Bytes(n, uint8_t(letter)); }
Bytes TextBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

} // namespace explorer
