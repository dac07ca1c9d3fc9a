// PKCS#11 objects as the rows make them: data objects, secret keys, and the
// keys and certificates of containers (a container key's objects carry the
// container's name as their label and "<container>#1" (signature half) or
// "<container>#2" (exchange half) as their ID).
#pragma once

#include "explorer_api.h"
#include "explorer_material.h"

#include <deque>
#include <string>
#include <vector>

namespace explorer {

// A template that keeps its values.
class Template {
public:
    Template &Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    Template &Flag(CK_ATTRIBUTE_TYPE type, bool value);
    Template &Value(CK_ATTRIBUTE_TYPE type, const Bytes &value);
    Template &Text(CK_ATTRIBUTE_TYPE type, const std::string &text);
    CK_ATTRIBUTE *Entries() { return entries_.data(); }
    CK_ULONG Count() const { return CK_ULONG(entries_.size()); }

private:
    std::deque<Bytes> values_;
    std::vector<CK_ATTRIBUTE> entries_;
};

// "" when rv is CKR_OK, else the call and its code.
std::string Expect(CK_RV rv, const char *call);
std::string ExpectSkf(ULONG rv, const char *call);
std::string ExpectSlot(KvResult rc, const char *call);

// The PKCS#11 session with the user logged in.
std::string LoggedIn(Api &api);
// The SKF application with the user PIN verified.
std::string SkfLoggedIn(Api &api);
// The Slot API application with the user PIN verified.
std::string SlotLoggedIn(Api &api);

// Keeps the one object of the class and label as the change's target.
std::string HoldObject(Api &api, CK_OBJECT_CLASS cls, const std::string &label);
// Keeps the object of the class whose ID is the text.
std::string HoldById(Api &api, CK_OBJECT_CLASS cls, const std::string &id);

// The ID of a container half's objects.
std::string HalfId(const std::string &container, int half);

CK_RV CreateData(Api &api, const std::string &label, const Bytes &value, bool isPrivate);
CK_RV CreateSecretKey(Api &api, const std::string &label);
CK_RV ImportSm2(Api &api, const std::string &container, int half, const OsslKey &key);
CK_RV ImportRsa(Api &api, const std::string &container, int half, const OsslKey &key);
CK_RV CreateCertificate(Api &api, const std::string &container, int half, const Certificate &cert);
// The public-key object of an SM2 container key whose public half is key.
CK_RV CreateSm2PublicKey(Api &api, const std::string &container, int half, const Bytes &x, const Bytes &y);

// A container made through SKF, with the given key pair generated in its
// signature half (kind 0: none).
enum class Generated { kNone, kSm2, kRsa };
std::string MakeSkfContainer(Api &api, const std::string &name, Generated key);

// A certificate kept in two files beside an empty container, as an SKF
// writer makes one: "<container>Cert0" holds its value, "<container>CertA0"
// its other attributes in the stored objects' flat form.
std::string MakeTwoFileCertificate(Api &api, const std::string &container, const Certificate &cert);

// A value of n bytes of the letter.
Bytes Filled(size_t n, char letter);
Bytes TextBytes(const std::string &text);

} // namespace explorer
