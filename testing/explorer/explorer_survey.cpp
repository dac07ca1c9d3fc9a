/*
 * Reads a token through PKCS#11, SKF and the Slot API and gathers its findings as text lines in
 * one vector, which Joined sorts into the result. SurveyContent leads: it starts the interfaces,
 * notes the PIN counters, finds the PIN that logs in, and only then calls the helpers that list
 * objects, containers, files and fingers, as these read what the login opens. The helpers share
 * the Api with its session, device and application handles. Once the interfaces have started, a
 * failed call does not end the survey: its code takes the place of the value, so failures compare
 * like other state.
 */
#include "explorer_survey.h"

#include "client/skf_openssl.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace explorer {

namespace {

// How a value is printed. The function Shown further down has the same name; Shown::kNumber still
// means this enum, because a name before :: is never looked up as a function.
enum class Shown { kNumber, kFlag, kBytes };

// One attribute to ask for. The name goes into the object's line as it stands, so renaming one
// changes the text of every survey that shows it.
struct Attribute {
    CK_ATTRIBUTE_TYPE type;
    const char *name;
    Shown shown;
};

// Every attribute a stored object of any class may carry that a change may
// touch; an object shows those it has.
const Attribute kAttributes[] = {
    {CKA_CLASS, "class", Shown::kNumber},
    {CKA_TOKEN, "token", Shown::kFlag},
    {CKA_PRIVATE, "private", Shown::kFlag},
    {CKA_MODIFIABLE, "modifiable", Shown::kFlag},
    {CKA_LABEL, "label", Shown::kBytes},
    {CKA_APPLICATION, "application", Shown::kBytes},
    {CKA_OBJECT_ID, "object_id", Shown::kBytes},
    {CKA_CERTIFICATE_TYPE, "certificate_type", Shown::kNumber},
    {CKA_TRUSTED, "trusted", Shown::kFlag},
    {CKA_KEY_TYPE, "key_type", Shown::kNumber},
    {CKA_ID, "id", Shown::kBytes},
    {CKA_SUBJECT, "subject", Shown::kBytes},
    {CKA_ISSUER, "issuer", Shown::kBytes},
    {CKA_SERIAL_NUMBER, "serial", Shown::kBytes},
    {CKA_VALUE, "value", Shown::kBytes},
    {CKA_VALUE_LEN, "value_len", Shown::kNumber},
    {CKA_CHECK_VALUE, "check_value", Shown::kBytes},
    {CKA_START_DATE, "start", Shown::kBytes},
    {CKA_END_DATE, "end", Shown::kBytes},
    {CKA_LOCAL, "local", Shown::kFlag},
    {CKA_SENSITIVE, "sensitive", Shown::kFlag},
    {CKA_EXTRACTABLE, "extractable", Shown::kFlag},
    {CKA_NEVER_EXTRACTABLE, "never_extractable", Shown::kFlag},
    {CKA_ALWAYS_SENSITIVE, "always_sensitive", Shown::kFlag},
    {CKA_ALWAYS_AUTHENTICATE, "always_authenticate", Shown::kFlag},
    {CKA_ENCRYPT, "encrypt", Shown::kFlag},
    {CKA_DECRYPT, "decrypt", Shown::kFlag},
    {CKA_WRAP, "wrap", Shown::kFlag},
    {CKA_UNWRAP, "unwrap", Shown::kFlag},
    {CKA_SIGN, "sign", Shown::kFlag},
    {CKA_SIGN_RECOVER, "sign_recover", Shown::kFlag},
    {CKA_VERIFY, "verify", Shown::kFlag},
    {CKA_VERIFY_RECOVER, "verify_recover", Shown::kFlag},
    {CKA_DERIVE, "derive", Shown::kFlag},
    {CKA_MODULUS, "modulus", Shown::kBytes},
    {CKA_MODULUS_BITS, "modulus_bits", Shown::kNumber},
    {CKA_PUBLIC_EXPONENT, "public_exponent", Shown::kBytes},
    {CKA_EC_PARAMS, "ec_params", Shown::kBytes},
    {CKA_EC_POINT, "ec_point", Shown::kBytes},
    {kCkaSm2Params, "sm2_params", Shown::kBytes},
    {kCkaSm2X, "sm2_x", Shown::kBytes},
    {kCkaSm2Y, "sm2_y", Shown::kBytes},
};

// The PIN flags of the token information, and whether it is initialised.
constexpr CK_FLAGS kPinFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_COUNT_LOW |
                               CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED |
                               CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED |
                               CKF_SO_PIN_TO_BE_CHANGED;

// Two digits a byte, the high half first: 0xA3 gives "a3". No bytes give an empty string.
std::string Hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[p[i] >> 4];
        text += digits[p[i] & 15];
    }
    return text;
}

// The longest text is "0x", 16 digits and the closing zero, 19 characters, so 24 are enough. The
// "0x" also tells a result code from a digest, which has no prefix.
std::string Number(unsigned long long n)
{
    char text[24];
    snprintf(text, sizeof(text), "0x%llX", n);
    return text;
}

// Short printable values as text, short others as hex, long ones by length
// and digest.
std::string Shown(const Bytes &value)
{
    // This is true of an empty value too, which therefore shows as '' and not as nothing.
    const bool printable =
        std::all_of(value.begin(), value.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
    if (printable && value.size() <= 48)
        return "'" + std::string(value.begin(), value.end()) + "'";
    if (value.size() <= 16)
        return Hex(value.data(), value.size());
    // A binary value of 20 bytes becomes "#20:" and its digest. The length in front lets a reader
    // see a change of size without knowing the bytes.
    return "#" + std::to_string(value.size()) + ":" + Digest(value);
}

// PKCS#11 pads its text fields with blanks and does not end them with a zero, so the length has to
// come from the field's size. Zeros at the end are dropped as well, for a library that pads with
// them.
std::string TrimmedText(const CK_UTF8CHAR *text, size_t n)
{
    std::string s(reinterpret_cast<const char *>(text), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// All attributes in two calls, their lengths and then their values: the
// library may read the object from the card for each call.
std::string ObjectLine(Api &api, CK_OBJECT_HANDLE h)
{
    std::string line = "p11 object";
    constexpr size_t kCount = sizeof(kAttributes) / sizeof(kAttributes[0]);
    CK_ATTRIBUTE t[kCount];
    // A null value pointer makes C_GetAttributeValue report the length alone.
    for (size_t i = 0; i < kCount; ++i)
        t[i] = {kAttributes[i].type, nullptr, 0};
    CK_RV rv = api.p11->C_GetAttributeValue(api.session, h, t, kCount);
    // The table spans all object classes, so an object lacks many of its attributes and
    // CKR_ATTRIBUTE_TYPE_INVALID is the usual answer. With that code and with
    // CKR_ATTRIBUTE_SENSITIVE the library still fills in the other entries; any other code means
    // the template can't be used.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return line + " unreadable=" + Number(rv);
    std::vector<Bytes> values(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        // An attribute that is absent or may not be read keeps its null pointer, so the second
        // call asks for its length again and writes nothing for it.
        if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        values[i].assign(t[i].ulValueLen, 0);
        // The pointer stays good until the second call because values was made at its full size
        // and no element is resized after this.
        t[i].pValue = values[i].data();
    }
    rv = api.p11->C_GetAttributeValue(api.session, h, t, kCount);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return line + " unreadable=" + Number(rv);
    for (size_t i = 0; i < kCount; ++i) {
        const Attribute &a = kAttributes[i];
        // The second call sets the lengths anew, so the check is made on its answer. A skipped
        // attribute leaves no trace in the line, and one that appears or goes shows up as a
        // difference.
        if (t[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        const Bytes &value = values[i];
        line += " " + std::string(a.name) + "=";
        // The size is checked before the bytes are taken as a CK_ULONG. A number or flag of an
        // unexpected size falls through to the last branch and is shown as bytes instead of being
        // misread.
        if (a.shown == Shown::kNumber && value.size() == sizeof(CK_ULONG)) {
            CK_ULONG n = 0;
            memcpy(&n, value.data(), sizeof(n));
            line += Number(n);
        } else if (a.shown == Shown::kFlag && value.size() == 1) {
            line += value[0] ? "1" : "0";
        } else {
            line += Shown(value);
        }
    }
    return line;
}

// The PKCS#11 view: PIN flags, then (after the login) every object.
void P11Lines(Api &api, std::vector<std::string> *lines)
{
    CK_TOKEN_INFO info = {};
    const CK_RV rv = api.p11->C_GetTokenInfo(api.slot, &info);
    if (rv != CKR_OK) {
        lines->push_back("p11 token info " + Number(rv));
        return;
    }
    // Flags outside the mask are dropped, so that state the survey does not follow can't make two
    // surveys differ.
    lines->push_back("p11 token label='" + TrimmedText(info.label, sizeof(info.label)) +
                     "' flags=" + Number(info.flags & kPinFlags));
}

// Must come after the login, since PKCS#11 hides private objects from a session that is not logged
// in. With no PIN found, the lines cover the public objects alone.
void P11Objects(Api &api, std::vector<std::string> *lines)
{
    for (CK_OBJECT_HANDLE h : api.Find(0xFFFFFFFF))
        lines->push_back(ObjectLine(api, h));
}

// The tries and the default mark of one PIN, or the bare result code when they can't be read, so
// that the caller can put either into its line.
std::string PinInfo(Api &api, HAPPLICATION app, ULONG who)
{
    ULONG max = 0, left = 0;
    gmt::BOOL isDefault = 0;
    const ULONG rv = api.F().GetPINInfo(app, who, &max, &left, &isDefault);
    if (rv != gmt::SAR_OK)
        return Number(rv);
    return "max=" + std::to_string(max) + " left=" + std::to_string(left) +
           " default=" + std::to_string(isDefault);
}

// The application's names of a list function.
std::vector<std::string> Names(const std::function<ULONG(char *, ULONG *)> &list, ULONG *rv)
{
    // The first call has no buffer and only learns the size; the second fills one of that size.
    ULONG size = 0;
    if ((*rv = list(nullptr, &size)) != gmt::SAR_OK)
        return {};
    // Two zeros more than the reported size follow the list, so the last name is ended even if the
    // library's size leaves out the closing zeros.
    std::vector<char> names(size + 2, '\0');
    // A failure returns no names, just as an empty list does. Callers have to look at rv to tell
    // the two apart.
    if ((*rv = list(names.data(), &size)) != gmt::SAR_OK)
        return {};
    return NameList(names.data(), size);
}

// One half of a container, the signature half when sign is true and the exchange half otherwise.
// The key and the certificate are read independently, so a half with a key and no certificate
// shows the key's digest beside the code of the failed certificate call.
std::string Half(Api &api, HCONTAINER cnt, gmt::BOOL sign)
{
    Bytes pub(1024), cert(8192);
    // The lengths go in as the room of the buffers and come back as the bytes written. They are
    // used only if the call succeeded.
    ULONG pubLen = ULONG(pub.size()), certLen = ULONG(cert.size());
    const ULONG pubRv = api.F().ExportPublicKey(cnt, sign, pub.data(), &pubLen);
    const ULONG certRv = api.F().ExportCertificate(cnt, sign, cert.data(), &certLen);
    pub.resize(pubRv == gmt::SAR_OK ? pubLen : 0);
    cert.resize(certRv == gmt::SAR_OK ? certLen : 0);
    return std::string(sign ? "sign" : "exchange") +
           "=pub:" + (pubRv == gmt::SAR_OK ? Digest(pub) : Number(pubRv)) +
           ",cert:" + (certRv == gmt::SAR_OK ? Digest(cert) : Number(certRv));
}

// Lists the containers and then the files of an application that the caller has opened, and leaves
// it open. The caller also verifies the PIN first, since rights on files and containers may depend
// on it.
void SkfApplication(Api &api, const std::string &name, HAPPLICATION app, std::vector<std::string> *lines)
{
    // Both enumerations write to this one variable, so each has to be checked right after its own
    // loop. When listing fails the loop has nothing to run over, and the line with the code is all
    // that appears.
    ULONG rv = gmt::SAR_OK;
    for (const std::string &cnt :
         Names([&](char *list, ULONG *size) { return api.F().EnumContainer(app, list, size); }, &rv)) {
        HCONTAINER h = nullptr;
        std::string line = "skf container " + name + "/" + cnt;
        // SKF takes names as plain char pointers, hence the casts here and below.
        ULONG opened = api.F().OpenContainer(app, const_cast<char *>(cnt.c_str()), &h);
        if (opened != gmt::SAR_OK) {
            lines->push_back(line + " open=" + Number(opened));
            // A container that did not open has no handle to close, so the loop may go on from
            // here; past this point each pass reaches CloseContainer.
            continue;
        }
        ULONG type = 0;
        const ULONG typed = api.F().GetContainerType(h, &type);
        line += " type=" + (typed == gmt::SAR_OK ? std::to_string(type) : Number(typed));
        lines->push_back(line + " " + Half(api, h, gmt::TRUE_) + " " + Half(api, h, gmt::FALSE_));
        api.F().CloseContainer(h);
    }
    if (rv != gmt::SAR_OK)
        lines->push_back("skf containers " + name + " " + Number(rv));
    for (const std::string &file :
         Names([&](char *list, ULONG *size) { return api.F().EnumFiles(app, list, size); }, &rv)) {
        gmt::FILEATTRIBUTE info = {};
        std::string line = "skf file " + name + "/" + file;
        const ULONG got = api.F().GetFileInfo(app, const_cast<char *>(file.c_str()), &info);
        if (got != gmt::SAR_OK) {
            lines->push_back(line + " info=" + Number(got));
            continue;
        }
        Bytes content(info.FileSize);
        ULONG length = info.FileSize;
        // An empty file is not read at all and counts as read, so it shows the digest of no bytes
        // rather than whatever a read of length zero would answer.
        const ULONG read = info.FileSize == 0 ? gmt::SAR_OK
                                              : api.F().ReadFile(app, const_cast<char *>(file.c_str()), 0,
                                                                 info.FileSize, content.data(), &length);
        // The read may return fewer bytes than the file's size. The digest covers those returned,
        // while the line still gives the size from the file's information.
        content.resize(read == gmt::SAR_OK ? length : 0);
        lines->push_back(line + " size=" + std::to_string(info.FileSize) +
                         " read=" + Number(info.ReadRights) + " write=" + Number(info.WriteRights) +
                         " content=" + (read == gmt::SAR_OK ? Digest(content) : Number(read)));
    }
    if (rv != gmt::SAR_OK)
        lines->push_back("skf files " + name + " " + Number(rv));
}

// The SKF view of every application, the default one with the PIN given.
void SkfLines(Api &api, const std::string &pin, std::vector<std::string> *lines)
{
    ULONG rv = gmt::SAR_OK;
    DEVHANDLE dev = api.dev;
    for (const std::string &name :
         Names([&](char *list, ULONG *size) { return api.F().EnumApplication(dev, list, size); }, &rv)) {
        lines->push_back("skf application " + name);
        // The default application is already open as api.app and SurveyContent has given it the
        // PIN, so it is neither opened, verified nor closed here.
        if (name == kAppName) {
            SkfApplication(api, name, api.app, lines);
            continue;
        }
        HAPPLICATION app = nullptr;
        const ULONG opened = api.F().OpenApplication(dev, const_cast<char *>(name.c_str()), &app);
        if (opened != gmt::SAR_OK) {
            lines->push_back("skf application " + name + " open=" + Number(opened));
            continue;
        }
        ULONG tries = 0;
        // The answer to the PIN is part of the line and does not decide what follows: the
        // application is listed either way, and what the PIN did not open shows as codes.
        lines->push_back(
            "skf application " + name + " user pin " + PinInfo(api, app, gmt::USER_TYPE) + " verify=" +
            Number(api.F().VerifyPIN(app, gmt::USER_TYPE, const_cast<char *>(pin.c_str()), &tries)));
        SkfApplication(api, name, app, lines);
        api.F().CloseApplication(app);
    }
    if (rv != gmt::SAR_OK)
        lines->push_back("skf applications " + Number(rv));
}

// The files of the token's two file areas (a token without them answers
// that it does not support them): a named file by its name and size, as the
// SKF view shows its content; a file made by id, which that view does not
// name, by its id, size and content.
void AreaFileLines(Api &api, std::vector<std::string> *lines)
{
    for (uint32_t area : {1u, 2u}) {
        // n goes in as the room of the array and comes back as the number of files. The loop is
        // bounded by both n and 256, so a larger count can't lead it past the array.
        uint32_t ids[256], n = 256;
        const KvResult rc = api.slotFn.SlotFileEnum(api.slotId, area, ids, &n);
        // Ends the function and not just this area, without a line, so a token that has no areas
        // adds nothing to the survey.
        if (rc == KV_ERR_SLOT_NOT_SUPPORTED)
            return;
        const std::string where = "slot area " + std::to_string(area) + " file";
        if (rc != KV_OK) {
            lines->push_back(where + "s " + Number(rc));
            continue;
        }
        for (uint32_t i = 0; i < n && i < 256; ++i) {
            uint32_t attr[3] = {};
            const KvResult got = api.slotFn.SlotFileGetAttr(api.slotId, ids[i], attr);
            if (got != KV_OK) {
                lines->push_back(where + " " + Number(ids[i]) + " attributes=" + Number(got));
                continue;
            }
            // Of the three attribute words only the second, the size, is used.
            const uint32_t size = attr[1];
            char name[64] = {};
            // One character is held back, so the zero-filled buffer still ends with a zero after a
            // name of 63 characters.
            uint32_t nameLen = sizeof(name) - 1;
            const KvResult named = api.slotFn.SlotFileGetName(api.slotApp, ids[i], name, &nameLen);
            // A file counts as named only if the call worked and the name is not empty. Otherwise
            // it is listed by id, and a failed name call adds its code to that line.
            if (named == KV_OK && nameLen > 0 && name[0] != '\0') {
                lines->push_back(where + " '" + std::string(name, strnlen(name, nameLen)) +
                                 "' size=" + std::to_string(size));
                continue;
            }
            Bytes content(size);
            const KvResult read =
                size == 0 ? KV_OK : api.slotFn.SlotFileRead(api.slotApp, ids[i], content.data(), 0, size);
            lines->push_back(where + " " + Number(ids[i]) + " size=" + std::to_string(size) +
                             (named == KV_OK ? "" : " name=" + Number(named)) +
                             " content=" + (read == KV_OK ? Digest(content) : Number(read)));
        }
    }
}

// The fingers enrolled for the user and the SO, each with its alias (a
// token without fingerprints answers that it does not support them).
void FingerLines(Api &api, std::vector<std::string> *lines)
{
    // Each holder gets a single line with all its fingers. A holder with none enrolled still gets
    // the line, without entries, which differs from the code shown when the listing fails.
    for (uint32_t holder : {kFingersOfUser, kFingersOfSo}) {
        uint8_t fingers[16];
        uint32_t n = sizeof(fingers);
        const KvResult rc = api.slotFn.SlotFpEnum(api.slotApp, holder, fingers, &n);
        if (rc == KV_ERR_SLOT_NOT_SUPPORTED)
            return;
        std::string line = std::string("slot fingers ") + (holder == kFingersOfUser ? "user" : "so");
        if (rc != KV_OK) {
            lines->push_back(line + " " + Number(rc));
            continue;
        }
        for (uint32_t i = 0; i < n && i < sizeof(fingers); ++i) {
            // The extra byte keeps an alias of full length ended with a zero. A finger numbered 3
            // with the alias left is written as " 3:'left'", and one whose alias can't be read has
            // the code after the colon.
            char alias[KV_FP_ALIAS_SIZE + 1] = {};
            uint32_t length = KV_FP_ALIAS_SIZE;
            const KvResult got = api.slotFn.SlotFpGetAlias(api.slotApp, holder, fingers[i], alias, &length);
            line += " " + std::to_string(fingers[i]) + ":" +
                    (got == KV_OK ? "'" + std::string(alias, strnlen(alias, length)) + "'" : Number(got));
        }
        lines->push_back(line);
    }
}

// The Slot API's stored objects of the default application, public and
// private, by their stored bytes, and the token's media id.
void SlotLines(Api &api, std::vector<std::string> *lines)
{
    Bytes media(256);
    uint32_t mediaLen = uint32_t(media.size());
    const KvResult got = api.slotFn.SlotGetMediaId(api.slotId, media.data(), &mediaLen);
    media.resize(got == KV_OK ? mediaLen : 0);
    lines->push_back("slot media id " + (got == KV_OK ? Shown(media) : Number(got)));
    // Selector 0 lists the public objects and 1 the private ones. A failure on one leaves the
    // other to be listed.
    for (uint32_t selector : {0u, 1u}) {
        uint32_t ids[1024], n = 1024;
        const KvResult rc = api.slotFn.SlotObjectList(api.slotApp, selector, ids, &n);
        if (rc != KV_OK) {
            lines->push_back("slot objects " + std::to_string(selector) + " " + Number(rc));
            continue;
        }
        for (uint32_t i = 0; i < n && i < 1024; ++i) {
            // Each object gets a full buffer of 65536 bytes and its length anew, because the read
            // overwrites the length with what it returned. An object that can't be read, for
            // example because it is larger, shows the code.
            Bytes content(65536);
            uint32_t length = uint32_t(content.size());
            const KvResult read = api.slotFn.SlotObjectRead(api.slotApp, ids[i], content.data(), &length);
            content.resize(read == KV_OK ? length : 0);
            lines->push_back(std::string("slot object ") + (selector ? "private" : "public") +
                             " content=" + (read == KV_OK ? Shown(content) : Number(read)));
        }
    }
}

// Takes a copy to sort, so the order in which a library lists things has no effect on the text.
// Equal lines are kept: two objects with the same content show twice, and losing one of them is a
// difference.
std::string Joined(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

} // namespace

// No bytes give a digest too, that of the empty input, so something read and found empty is
// distinct from a failed read, which callers show as a code.
std::string Digest(const Bytes &bytes)
{
    uint8_t md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    return Hex(md, 8);
}

// Each call draws a new challenge, so a cryptogram is never used twice. If no random comes, the
// key is not presented to the device and SAR_GENRANDERR is returned.
ULONG Authenticate(Api &api, const Bytes &key)
{
    Bytes challenge(8);
    const KvResult rc = api.slotFn.SlotGenRand(api.slotId, challenge.data(), 8);
    if (rc != KV_OK)
        return gmt::SAR_GENRANDERR;
    // The zeros fill the 8 bytes up to one SM4 block of 16, which ECB encrypts without any
    // chaining.
    challenge.resize(16, 0);
    Bytes cryptogram = skfclient::CipherEncrypt("SM4-ECB", key, {}, challenge, false);
    return api.F().DevAuth(api.dev, cryptogram.data(), ULONG(cryptogram.size()));
}

// The order of the steps matters: the counters are read before a PIN is tried, and the listings
// run after the login. It tries PINs, and keys if given, so it can change the tries left on the
// token.
std::string SurveyContent(Api &api, const std::vector<PinCandidate> &pins,
                          const std::vector<KeyCandidate> &deviceKeys)
{
    std::vector<std::string> lines;
    // All three interfaces are started, in this order, before the loop looks at the first result.
    // The first problem is returned as the whole text, with no partial survey.
    for (const std::string &started : {api.P11(), api.Skf(), api.Slot()})
        if (!started.empty())
            return "survey: " + started + "\n";
    P11Lines(api, &lines);
    lines.push_back("skf user pin " + PinInfo(api, api.app, gmt::USER_TYPE));
    lines.push_back("skf admin pin " + PinInfo(api, api.app, gmt::ADMIN_TYPE));
    // The PINs are tried before anything else reads the tries left again;
    // a survey before in the same program logged in already.
    api.p11->C_Logout(api.session);
    std::string pin, which = "none";
    // Stops at the first PIN that works. With "old" and "new" given and the new one set, the old
    // one fails at the cost of a try and the line reads "login new".
    for (const PinCandidate &candidate : pins) {
        if (api.LogIn(candidate.pin) == CKR_OK) {
            pin = candidate.pin;
            which = candidate.name;
            break;
        }
    }
    lines.push_back("login " + which);
    // Without a working PIN both verify lines are left out and the listings go on with what can be
    // read without it. Otherwise SKF and the Slot API are given the PIN as well, each answering
    // with its own code.
    if (!pin.empty()) {
        lines.push_back("skf verify " + Number(api.Verify(pin)));
        lines.push_back("slot verify " + Number(api.SlotVerify(pin)));
    }
    P11Objects(api, &lines);
    SkfLines(api, pin, &lines);
    SlotLines(api, &lines);
    AreaFileLines(api, &lines);
    FingerLines(api, &lines);
    // Runs last, and only for a caller that passes keys, so other surveys never touch the device
    // key's tries. This inner which is separate from the PIN's above.
    if (!deviceKeys.empty()) {
        std::string which = "none";
        for (const KeyCandidate &candidate : deviceKeys)
            if (Authenticate(api, candidate.key) == gmt::SAR_OK) {
                which = candidate.name;
                break;
            }
        lines.push_back("device authentication " + which);
    }
    return Joined(lines);
}

// Needs no login and tries no PIN or key, so it takes no tries from the token. PKCS#11 and SKF
// each report the free room in their own line, and a failure of one leaves the other's figure in
// place.
std::string SurveyRoom(Api &api)
{
    std::vector<std::string> lines;
    for (const std::string &started : {api.P11(), api.Skf()})
        if (!started.empty())
            return "room: " + started + "\n";
    CK_TOKEN_INFO info = {};
    const CK_RV rv = api.p11->C_GetTokenInfo(api.slot, &info);
    lines.push_back(rv == CKR_OK ? "room p11 public=" + std::to_string(info.ulFreePublicMemory) +
                                       " private=" + std::to_string(info.ulFreePrivateMemory)
                                 : "room p11 " + Number(rv));
    gmt::DEVINFO dev = {};
    const ULONG got = api.F().GetDevInfo(api.dev, &dev);
    lines.push_back(got == gmt::SAR_OK ? "room skf free=" + std::to_string(dev.FreeSpace)
                                       : "room skf " + Number(got));
    return Joined(lines);
}

} // namespace explorer
