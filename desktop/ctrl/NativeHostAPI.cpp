// The method table of the JSON method service and its handlers. Every handler
// has one form: start the API, read its members in order (the first missing
// one ends the reading), convert them, call one control operation through the
// service's copy of the function list and turn its output into the payload
// of the result text.
#include "ctrl_internal.h"
#include "ctrl_service.h"

#include <stdio.h>
#include <string.h>

// Serves requests by method name: KvGetMethodByName finds the handler, and the handler, except for
// the quit method, drives one Call from the request to the result text. The Call keeps the first
// failure; after it, members read as null and payload steps do nothing, so handlers run straight
// down and Finish reports either that status or the payload. Decoded members and outputs sit in
// Block objects, which wipe and free them when the handler returns. The handlers share this
// function list, which KvStdCtrlAssertInit must fill before a pointer in it is called.
BlkCtrlFunTag gs_blkCtrlFunc;

// Loads and starts the control API once. A matching u4Size marks the list as ready, so later calls
// return at once.
KvResult KvStdCtrlAssertInit(void)
{
    if (gs_blkCtrlFunc.u4Size == KV_CTRL_FUN_TABLE_SIZE)
        return KV_OK;
    gs_blkCtrlFunc.u4Size = KV_CTRL_FUN_TABLE_SIZE;
    KvResult rv = KvCtrlGetFuncList(&gs_blkCtrlFunc);
    // A list without a start function counts as a failure here, before the null pointer could be
    // called.
    if (rv == KV_OK && gs_blkCtrlFunc.KvCtrlInit == nullptr)
        rv = KV_ERR_NOT_FOUND;
    if (rv == KV_OK)
        rv = gs_blkCtrlFunc.KvCtrlInit(nullptr, 0);
    // Clearing the list also clears u4Size. Otherwise a list that failed to load would pass for
    // ready on the next call; this way that call tries again.
    if (rv != KV_OK)
        memset(&gs_blkCtrlFunc, 0, sizeof(gs_blkCtrlFunc));
    return rv;
}

namespace {

// "FileDataSize" above this is refused before any token command.
constexpr uint32_t kFileReadMax = 20480;

// Frees a block of the base library after wiping its first len bytes:
// payloads and decoded members may hold PINs and keys.
void FreeWiped(void *data, uint32_t len)
{
    if (data != nullptr)
        KvMemSafeClear(data, len);
    // The pointer came by value, so the caller's own copy still holds the old address and must be
    // replaced or dropped.
    KvMemFree(&data);
}

// A block of the base library, freed (and wiped) on leaving.
struct Block {
    uint8_t *data = nullptr;
    // The number of bytes wiped on leaving. Base64 sets it to the decoded count, Output to the
    // requested size without the spare bytes.
    uint32_t len = 0;
    Block() = default;
    // A copy would own the same block, and it would be freed twice.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    ~Block() { FreeWiped(data, len); }
};

// One run of a handler: the status so far, the request and the payload.
class Call {
public:
    Call(KvJsonValue request, char **result) : request_(request), result_(result)
    {
        // Cleared first, so the caller finds null and not a stale pointer if no result text gets
        // built.
        if (result_ != nullptr)
            *result_ = nullptr;
        // A failed start becomes the first status of the call, and the steps after it are skipped
        // like those after any other failure.
        status_ = KvStdCtrlAssertInit();
    }
    // The payload can hold file contents or echoed members, so it is wiped like the blocks. Finish
    // has to build the result text before this runs.
    ~Call() { FreeWiped(payload_, payloadLen_); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool Ok() const { return status_ == KV_OK; }
    // The first failure wins. Passing KV_OK changes nothing, so return values can be handed over
    // unchecked.
    void Fail(KvResult rv)
    {
        if (status_ == KV_OK)
            status_ = rv;
    }
    const BlkCtrlFunTag &Api() const { return gs_blkCtrlFunc; }

    // A member that must be there as a text; NULL once the call failed.
    const char *Member(const char *name)
    {
        // As a failed call reads null and a missing member fails the call, pointers from here are
        // not null while Ok() holds. Handlers rely on this when they use them after a c.Ok() test.
        if (!Ok())
            return nullptr;
        const char *text = nullptr;
        if (KvJsonGetAttrString(request_, name, &text) != KV_OK || text == nullptr) {
            status_ = KV_ERR_PARAM;
            return nullptr;
        }
        return text;
    }
    // A member that may be missing or null: NULL then. One that is there
    // must be a text, like any other member.
    const char *Optional(const char *name)
    {
        uint32_t type = KV_JSON_NULL;
        // A failed type lookup counts as a missing member and leaves the status alone.
        if (!Ok() || KvJsonGetAttrType(request_, name, &type) != KV_OK || type == KV_JSON_NULL)
            return nullptr;
        // Goes through Member, so a number or an object under this name fails the call with
        // KV_ERR_PARAM.
        return Member(name);
    }
    // Never fails the call: "12" gives 12, while "1a" or null gives 0xFFFFFFFF, which the handler
    // passes on or tests itself.
    uint32_t Dec(const char *text)
    {
        return text == nullptr ? 0xFFFFFFFFu : StringToU4(text, static_cast<uint32_t>(strlen(text)));
    }
    // Like Dec, it takes null and leaves the status alone; a text it can't read becomes
    // 0xFFFFFFFF.
    uint32_t Hex(const char *text) { return CtrlPrefixedHexToU4(text); }
    void Base64(const char *text, Block *out)
    {
        // A null text from Optional leaves the block empty and the call good.
        if (Ok())
            Fail(CtrlBase64Str2Binary(text, &out->data, &out->len));
    }
    // A zero-filled output buffer of the size given to the operation, with
    // two more zero bytes so that texts and lists in it always end.
    void Output(uint32_t size, Block *out)
    {
        if (!Ok())
            return;
        void *p = nullptr;
        if (KvMemAlloc(&p, nullptr, size + 2) != KV_OK) {
            Fail(KV_ERR_NO_MEMORY);
            return;
        }
        out->data = static_cast<uint8_t *>(p);
        // The spare bytes are left out, since handlers pass this length on as the capacity: a
        // request for 65 allocates 67 and reports 65.
        out->len = size;
    }
    // Records the status of an operation. The argument is evaluated before this is entered, so the
    // operation would run even on a failed call; that is why handlers test c.Ok() first.
    void Run(KvResult rv) { Fail(rv); }

    // Payload forms.
    void Text(const char *text, uint32_t len) { Append(text, len); }
    // Null counts as an empty text, so the result of Member can be passed straight in.
    void Text(const char *text) { Append(text, text ? static_cast<uint32_t>(strlen(text)) : 0); }
    // A text the operation wrote into an output of len bytes.
    void TextIn(const Block &out, uint32_t len)
    {
        if (!Ok())
            return;
        // The length reported by an operation is not taken beyond the buffer: 70 reported for a
        // buffer of 65 reads at most 65.
        const uint32_t bound = len < out.len ? len : out.len;
        // Ends at the first zero byte, so it makes no difference whether the reported length
        // counts the terminator.
        Text(reinterpret_cast<const char *>(out.data),
             static_cast<uint32_t>(strnlen((const char *)out.data, bound)));
    }
    void Base64Of(const uint8_t *data, uint32_t len)
    {
        // After a failure the data pointer may be null and the length may mean nothing, so neither
        // is used.
        if (!Ok())
            return;
        char *text = nullptr;
        // The converter refuses a null pointer, so missing data is handed over as zero bytes and
        // comes out as an empty text.
        const uint32_t rv = CtrlBinary2Base64Str(
            data != nullptr ? data : reinterpret_cast<const uint8_t *>(""), data != nullptr ? len : 0, &text);
        if (rv != KV_OK) {
            // 0xFFFFFFFF is the converter's own sign for a null argument; it is turned into a
            // status that callers know.
            Fail(rv == 0xFFFFFFFFu ? KV_ERR_PARAM : rv);
            return;
        }
        Text(text);
        FreeWiped(text, static_cast<uint32_t>(strlen(text)));
    }
    // Joins the texts of an output with "||" in two passes, the first for the size and the second
    // for the text.
    void List(const Block &out, uint32_t len)
    {
        if (!Ok())
            return;
        const uint32_t bound = len < out.len ? len : out.len;
        const char *list = reinterpret_cast<const char *>(out.data);
        uint32_t size = 0;
        Fail(CtrlFormatStringList(list, bound, nullptr, &size));
        // Size 0 means an empty list, which is a success with nothing added to the payload.
        if (!Ok() || size == 0)
            return;
        void *joined = nullptr;
        if (KvMemAlloc(&joined, nullptr, size) != KV_OK) {
            Fail(KV_ERR_NO_MEMORY);
            return;
        }
        // The second pass writes to size again, so the allocated length is kept apart for wiping
        // the whole block.
        const uint32_t room = size;
        Fail(CtrlFormatStringList(list, bound, static_cast<char *>(joined), &size));
        // The size counts the final zero, which is not payload: "A||B" has size 5 and adds 4
        // characters.
        if (Ok())
            Text(static_cast<const char *>(joined), size - 1);
        FreeWiped(joined, room);
    }
    void Number(uint32_t value)
    {
        char text[16];
        // Written as a signed number, so 0xFFFFFFFF appears as "-1". The longest result,
        // "-2147483648", takes 12 of the 16 bytes with its terminator.
        snprintf(text, sizeof(text), "%d", static_cast<int>(value));
        Text(text);
    }

    // Builds the result text; its status is the handler's.
    KvResult Finish()
    {
        if (result_ == nullptr)
            return KV_ERR_PARAM;
        // On failure the payload gathered so far is left out, so a half-built list of fields does
        // not reach the page.
        if (!Ok())
            return PlatformGetRetData(status_, "", 0, result_);
        return PlatformGetRetData(KV_OK, payload_ ? payload_ : "", payloadLen_, result_);
    }

private:
    // Grows the payload by moving it to a new block, so that the old one can be wiped before it is
    // freed. Every append copies all earlier text.
    void Append(const char *text, uint32_t len)
    {
        // The zero length also covers a null text, so the copy below gets a real pointer.
        if (!Ok() || len == 0)
            return;
        // The sum is made in 64 bits and includes the terminator; in 32 bits it could wrap and
        // lead to a block that is too small.
        if (payloadLen_ + static_cast<uint64_t>(len) + 1 > 0xFFFFFFFFu) {
            Fail(KV_ERR_DATA_LENGTH);
            return;
        }
        void *grown = nullptr;
        // The extra byte stays zero from the allocation and ends the text.
        if (KvMemAlloc(&grown, nullptr, payloadLen_ + len + 1) != KV_OK) {
            Fail(KV_ERR_NO_MEMORY);
            return;
        }
        if (payloadLen_ > 0)
            memcpy(grown, payload_, payloadLen_);
        memcpy(static_cast<char *>(grown) + payloadLen_, text, len);
        FreeWiped(payload_, payloadLen_);
        payload_ = static_cast<char *>(grown);
        payloadLen_ += len;
    }

    // Borrowed from the caller, which frees the tree after the handler returns.
    KvJsonValue request_;
    char **result_;
    KvResult status_ = KV_OK;
    // Null until the first text that isn't empty is added; owned by the call and replaced on each
    // append.
    char *payload_ = nullptr;
    uint32_t payloadLen_ = 0;
};

// The text must not be null, so handlers call this only after c.Ok() has shown that their members
// were found.
uint32_t Len(const char *text) { return static_cast<uint32_t>(strlen(text)); }

// ---- Tokens and PINs ----------------------------------------------------------------

KvResult KeyEnum(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block list;
    c.Output(2113, &list);
    uint32_t len = list.len;
    // The test also protects the pointer itself: if the API did not start, the function list is
    // zeroed and this entry is null.
    if (c.Ok())
        c.Run(c.Api().KvCtrlListUsbKey(reinterpret_cast<char *>(list.data), &len));
    c.List(list, len);
    return c.Finish();
}

// Runs the format operation on the token. There is no payload, so the result text carries the
// status alone.
KvResult KeyInit(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    if (c.Ok())
        c.Run(c.Api().KvCtrlFormatUsbKey(sn));
    return c.Finish();
}

// Rows 2-4: one output of the PIN information.
enum class PinInfo { kDefault, kTriesLeft, kMaxTries };

// Shared body of three methods: each asks for all three values and returns the one chosen by
// which, as a decimal number.
KvResult PinInfoOf(KvJsonValue request, char **result, PinInfo which)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    // Converted before any status test, which is fine because Dec takes null.
    const uint32_t type = c.Dec(c.Member("PinType"));
    uint32_t maxTries = 0, triesLeft = 0, isDefault = 0;
    if (c.Ok())
        c.Run(c.Api().KvCtrlGetPinInfo(sn, type, &maxTries, &triesLeft, &isDefault));
    // Reached after a failure too, but Append then drops the number.
    c.Number(which == PinInfo::kDefault ? isDefault : which == PinInfo::kTriesLeft ? triesLeft : maxTries);
    return c.Finish();
}
KvResult KeyCheckDefaultPin(KvJsonValue request, char **result)
{
    return PinInfoOf(request, result, PinInfo::kDefault);
}
KvResult KeyGetPinRetry(KvJsonValue request, char **result)
{
    return PinInfoOf(request, result, PinInfo::kTriesLeft);
}
KvResult KeyGetPinMaxRetry(KvJsonValue request, char **result)
{
    return PinInfoOf(request, result, PinInfo::kMaxTries);
}

KvResult KeyVerifyPin(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *type = c.Member("PinType");
    // The member has to be there even when the dialog is wanted: an empty text leads to the
    // dialog, a missing one to KV_ERR_PARAM.
    const char *pin = c.Member("Pin");
    // An empty PIN asks for it in the PIN dialog.
    if (c.Ok())
        c.Run(c.Api().KvCtrlVerifyPin(sn, c.Dec(type), pin[0] == '\0' ? nullptr : pin));
    return c.Finish();
}

// Both PINs are passed as they come; unlike in KeyVerifyPin, an empty one is not turned into null.
KvResult KeyChangePin(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *type = c.Member("PinType");
    const char *pin = c.Member("Pin");
    const char *newPin = c.Member("NewPin");
    if (c.Ok())
        c.Run(c.Api().KvCtrlChangePin(sn, c.Dec(type), pin, newPin));
    return c.Finish();
}

KvResult KeyUnblockPin(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *soPin = c.Member("SoPin");
    const char *newPin = c.Member("NewPin");
    if (c.Ok())
        c.Run(c.Api().KvCtrlUnblockPin(sn, soPin, newPin));
    return c.Finish();
}

// ---- Certificates --------------------------------------------------------------------

KvResult KeyGetSnByCert(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *dn = c.Member("CertDn");
    Block sn;
    c.Output(65, &sn);
    // Goes in as the capacity and comes back as the length the operation reports; the other
    // handlers with a length variable use it the same way.
    uint32_t len = sn.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlGetSnByCert(dn, reinterpret_cast<char *>(sn.data), &len));
    c.TextIn(sn, len);
    return c.Finish();
}

KvResult KeyEnumCert(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block list;
    c.Output(10240, &list);
    uint32_t len = list.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlListCert(reinterpret_cast<char *>(list.data), &len));
    c.List(list, len);
    return c.Finish();
}

KvResult KeySelectCertByDlg(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block out;
    c.Output(10240, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlSelectCertByDlg(reinterpret_cast<char *>(out.data), &len));
    // Read as one text, not as a list, so whatever follows the first zero byte is not returned.
    c.TextIn(out, len);
    return c.Finish();
}

KvResult KeyReadCert(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *dn = c.Member("CertDn");
    const char *usage = c.Member("CertUsage");
    Block cert;
    c.Output(40960, &cert);
    uint32_t len = cert.len;
    // Only a usage that converts to 0 selects 0. Any other number, and a text that isn't a number,
    // selects 1.
    if (c.Ok())
        c.Run(c.Api().KvCtrlReadCert(dn, c.Dec(usage) == 0 ? 0 : 1, cert.data, &len));
    c.Base64Of(cert.data, len);
    return c.Finish();
}

// ---- Keys, signatures, requests and certificates ------------------------------------

KvResult KeyGenKeyPair(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *type = c.Member("CertType");
    const char *limit = c.Member("KeyLimit");
    Block sign, wrap;
    c.Output(1024, &sign);
    c.Output(1024, &wrap);
    uint32_t signLen = sign.len, wrapLen = wrap.len;
    // Kept in a variable because it is used twice, for the operation and for the choice of payload
    // below.
    const uint32_t certType = c.Dec(type);
    if (c.Ok())
        c.Run(c.Api().KvCtrlGenKeyPair(sn, certType, c.Dec(limit), sign.data, &signLen, wrap.data, &wrapLen));
    c.Base64Of(sign.data, signLen);
    // Added for every type, so the payload has two fields even when the second is empty: type 4
    // gives both keys, type 1 the first key and a closing "||".
    c.Text("||");
    if (IsDoubleCert(certType))
        c.Base64Of(wrap.data, wrapLen);
    return c.Finish();
}

KvResult KeySign(KvJsonValue request, char **result)
{
    Call c(request, result);
    // May be missing; the operation then gets a null name.
    const char *dn = c.Optional("CertDn");
    const char *hash = c.Member("HashAlg");
    const char *input = c.Member("InputMsg");
    Block data, sig;
    // The message arrives as Base64 and is signed as decoded bytes. An empty text is accepted and
    // gives zero bytes.
    c.Base64(input, &data);
    c.Output(1024, &sig);
    uint32_t sigLen = sig.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlSignData(dn, c.Hex(hash), data.data, data.len, sig.data, &sigLen));
    c.Base64Of(sig.data, sigLen);
    return c.Finish();
}

KvResult KeyImportCert(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *signCert = c.Member("SignCert");
    // This member and the next two may be missing, and each then reaches the operation as a null
    // pointer with length 0. Only the signature certificate is required.
    const char *sessionKey = c.Optional("EncSymmKey");
    const char *priKey = c.Optional("EncPriKey");
    const char *encCert = c.Optional("EncCert");
    Block bSignCert, bSessionKey, bPriKey, bEncCert;
    c.Base64(signCert, &bSignCert);
    c.Base64(sessionKey, &bSessionKey);
    c.Base64(priKey, &bPriKey);
    c.Base64(encCert, &bEncCert);
    if (c.Ok())
        c.Run(c.Api().KvCtrlImportCert(bSignCert.data, bSignCert.len, bSessionKey.data, bSessionKey.len,
                                       bPriKey.data, bPriKey.len, bEncCert.data, bEncCert.len));
    return c.Finish();
}

KvResult ConstructP10(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *info = c.Member("CertReqInfo");
    const char *sig = c.Member("Signature");
    // Hexadecimal with a prefix of two characters, unlike the decimal "CertType" and "PinType" of
    // other methods.
    const char *hash = c.Member("HashAlg");
    Block bInfo, bSig, out;
    c.Base64(info, &bInfo);
    c.Base64(sig, &bSig);
    c.Output(20480, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlConstructP10(bInfo.data, bInfo.len, bSig.data, bSig.len, c.Hex(hash), out.data,
                                         &len));
    c.Base64Of(out.data, len);
    return c.Finish();
}

KvResult ConstructCertReqInfo(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *type = c.Member("CertType");
    const char *dn = c.Member("CertDn");
    const char *signKey = c.Member("PubKeySign");
    // Required for every certificate type. A request without a second key has to send an empty
    // text, which decodes to length 0.
    const char *wrapKey = c.Member("PubKeyWrap");
    Block bSign, bWrap, out;
    c.Base64(signKey, &bSign);
    c.Base64(wrapKey, &bWrap);
    c.Output(20480, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlConstructCertRequestInfo(c.Dec(type), dn, bSign.data, bSign.len, bWrap.data,
                                                     bWrap.len, out.data, &len));
    c.Base64Of(out.data, len);
    return c.Finish();
}

KvResult ReadFile(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *name = c.Member("FileName");
    Block file;
    // Hands over the block's own fields, so the file contents are wiped and freed together with
    // it.
    if (c.Ok())
        c.Run(CtrlReadAllowedFile(name, &file.data, &file.len));
    // A leading byte-order mark is not content.
    uint32_t skip = 0;
    // Each length is tested before its bytes are compared, so a shorter file is not read past its
    // end. Of a 10-byte file with a three-byte mark, 7 bytes are returned.
    if (file.len >= 3 && memcmp(file.data, "\xEF\xBB\xBF", 3) == 0)
        skip = 3;
    else if (file.len >= 2 && memcmp(file.data, "\xFE\xFF", 2) == 0)
        skip = 2;
    // Tested here as well, because the pointer and length sums are worked out before Base64Of can
    // look at the status.
    if (c.Ok())
        c.Base64Of(file.data + skip, file.len - skip);
    return c.Finish();
}

// Uses no Call and builds no result text. KvStdDataStreamIn makes the text from a failed status
// when the result is null, and it answers this method with an empty "TabID".
KvResult NativeHostQuit(KvJsonValue request, char **result)
{
    (void)request;
    if (result != nullptr)
        *result = nullptr;
    return 1;
}

// Returns four Base64 fields in a fixed order: signature certificate, session key, private key,
// encryption certificate. These are the parts that KeyImportCert takes as separate members.
KvResult IssueCert(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *p10 = c.Member("P10");
    Block bP10, signCert, sessionKey, priKey, encCert;
    c.Base64(p10, &bP10);
    c.Output(10240, &signCert);
    c.Output(1024, &sessionKey);
    c.Output(10240, &priKey);
    c.Output(10240, &encCert);
    uint32_t signLen = signCert.len, keyLen = sessionKey.len, priLen = priKey.len, encLen = encCert.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlIssueCert(bP10.data, bP10.len, signCert.data, &signLen, sessionKey.data, &keyLen,
                                      priKey.data, &priLen, encCert.data, &encLen));
    c.Base64Of(signCert.data, signLen);
    // Base64 has no "|", so the payload can be split at the separators. An empty field keeps its
    // separators, and the later ones keep their place.
    c.Text("||");
    c.Base64Of(sessionKey.data, keyLen);
    c.Text("||");
    c.Base64Of(priKey.data, priLen);
    c.Text("||");
    c.Base64Of(encCert.data, encLen);
    return c.Finish();
}

KvResult VerifySignature(KvJsonValue request, char **result)
{
    Call c(request, result);
    // Must be there even when a certificate is sent along; only the branch without one uses it.
    const char *dn = c.Member("CertDn");
    const char *certData = c.Member("CertData");
    const char *input = c.Member("InputMsg");
    const char *sig = c.Member("Signature");
    const char *hash = c.Member("HashAlg");
    Block cert, data, bSig;
    c.Base64(certData, &cert);
    c.Base64(input, &data);
    c.Base64(sig, &bSig);
    // An empty "CertData" is the way to ask for the lookup. Leaving the member out fails the call
    // earlier.
    if (c.Ok() && cert.len == 0) {
        // No certificate given: the signature certificate of the DN.
        Block read;
        c.Output(40960, &read);
        uint32_t len = read.len;
        if (c.Ok())
            c.Run(c.Api().KvCtrlReadCert(dn, 1, read.data, &len));
        // Tested again because reading the certificate may have failed. The check runs inside this
        // branch, as read is freed at its end.
        if (c.Ok())
            c.Run(c.Api().KvCtrlVerifySignature(read.data, len, c.Hex(hash), data.data, data.len, bSig.data,
                                                bSig.len));
    } else if (c.Ok()) {
        c.Run(c.Api().KvCtrlVerifySignature(cert.data, cert.len, c.Hex(hash), data.data, data.len, bSig.data,
                                            bSig.len));
    }
    // Nothing was added to the payload, so the outcome of the check is the status alone.
    return c.Finish();
}

// ---- Remote unblock and server key ----------------------------------------------------

KvResult AuthInfoSignature(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *info = c.Member("AuthBase64Info");
    const char *key = c.Member("PriKey");
    Block bKey, out;
    c.Base64(key, &bKey);
    c.Output(1024, &out);
    uint32_t len = out.len;
    // The information goes on as the Base64 text it came as; only the key was decoded.
    if (c.Ok())
        c.Run(c.Api().KvCtrlAuthInfoSignature(info, Len(info), bKey.data, bKey.len,
                                              reinterpret_cast<char *>(out.data), &len));
    c.TextIn(out, len);
    return c.Finish();
}

KvResult GetSrvChangePubKeyInfo(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *rand = c.Member("DevRandInfo");
    const char *version = c.Member("SrvPubKeyVersion");
    const char *key = c.Member("PubKeyPrivateKey");
    Block out;
    c.Output(1280, &out);
    uint32_t len = out.len;
    // All three texts go on undecoded, each with its length without the terminator.
    if (c.Ok())
        c.Run(c.Api().KvCtrlGenSrvChangePubKeyInfo(rand, Len(rand), version, Len(version), key, Len(key),
                                                   reinterpret_cast<char *>(out.data), &len));
    c.TextIn(out, len);
    return c.Finish();
}

// Sends "InputMsg" back unchanged and calls no control operation. A missing member fails inside
// Member, and Text ignores the null it gives.
KvResult LongDataTrans(KvJsonValue request, char **result)
{
    Call c(request, result);
    c.Text(c.Member("InputMsg"));
    return c.Finish();
}

// Only returns the serial number it was given; no token operation runs.
KvResult KeyNew(KvJsonValue request, char **result)
{
    Call c(request, result);
    c.Text(c.Member("KeySn"));
    return c.Finish();
}

// ---- Token files ----------------------------------------------------------------------

KvResult KeyFileCreate(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *name = c.Member("FileName");
    const char *pin = c.Member("Pin");
    const char *size = c.Member("FileSize");
    // A size that isn't a decimal number is not caught here and reaches the operation as
    // 0xFFFFFFFF.
    if (c.Ok())
        c.Run(c.Api().KvCtrlFileCreate(sn, name, c.Dec(size), pin));
    return c.Finish();
}

KvResult KeyFileRead(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *name = c.Member("FileName");
    const char *size = c.Member("FileDataSize");
    const char *offset = c.Member("FileOffset");
    const char *encode = c.Member("DataEncode");
    const uint32_t count = c.Dec(size);
    // Also catches a size that could not be read, as 0xFFFFFFFF is above the limit: 20480 passes,
    // 20481 does not.
    if (c.Ok() && count > kFileReadMax)
        c.Fail(KV_ERR_PARAM);
    Block out;
    // Sized for the largest permitted read, so count fits whatever the request asked for.
    c.Output(kFileReadMax, &out);
    if (c.Ok())
        c.Run(c.Api().KvCtrlFileRead(sn, name, c.Dec(offset), count, out.data));
    // The operation reports no length, so count stands for it. For 100 bytes that hold "abc" and
    // then zeros, Base64 returns all 100 while the text form stops after "abc".
    if (c.Dec(encode) == 1)
        c.Base64Of(out.data, count);
    else
        c.TextIn(out, count);
    return c.Finish();
}

KvResult KeyFileWrite(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *name = c.Member("FileName");
    const char *offset = c.Member("FileOffset");
    const char *encode = c.Member("DataEncode");
    const char *data = c.Member("FileData");
    Block bData;
    // Only a value that converts to 1 means Base64; with any other, the text itself is written
    // without its terminator.
    const bool base64 = c.Dec(encode) == 1;
    if (base64)
        c.Base64(data, &bData);
    // Tested before the bytes are chosen, because Len needs a text that is not null and the
    // decoding may have failed.
    if (c.Ok()) {
        const uint8_t *bytes = base64 ? bData.data : reinterpret_cast<const uint8_t *>(data);
        const uint32_t len = base64 ? bData.len : Len(data);
        c.Run(c.Api().KvCtrlFileWrite(sn, name, c.Dec(offset), len, bytes));
    }
    return c.Finish();
}

KvResult KeyFileDelete(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *name = c.Member("FileName");
    if (c.Ok())
        c.Run(c.Api().KvCtrlFileDelete(sn, name));
    return c.Finish();
}

KvResult KeyFileList(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    Block list;
    c.Output(10240, &list);
    uint32_t len = list.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlFileList(sn, reinterpret_cast<char *>(list.data), &len));
    // The names arrive as texts ended by zero bytes and leave joined with "||"; a token without
    // files gives an empty payload.
    c.List(list, len);
    return c.Finish();
}

KvResult GetEncUnblockInfo(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *info = c.Member("SrvUnblockInfo");
    Block out;
    c.Output(1024, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlGetEncUnblockInfo(sn, info, Len(info), reinterpret_cast<char *>(out.data), &len));
    c.TextIn(out, len);
    return c.Finish();
}

KvResult GenSrvUnblockInfo(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block out;
    c.Output(128, &out);
    // This operation takes no capacity, so the 128 bytes requested above are a fixed agreement
    // with it and must not be made smaller on their own.
    if (c.Ok())
        c.Run(c.Api().KvCtrlGenSrvUnblockInfo(reinterpret_cast<char *>(out.data)));
    // With no length reported, the whole buffer is the bound and the first zero byte ends the
    // text.
    c.TextIn(out, out.len);
    return c.Finish();
}

KvResult RemoteOperation(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *sn = c.Member("KeySn");
    const char *sig = c.Member("Signature");
    Block bSig, pin;
    c.Base64(sig, &bSig);
    c.Output(32, &pin);
    uint32_t pinLen = pin.len;
    // The new PIN is fetched first, since the remote operation below takes it along with the
    // signature.
    if (c.Ok())
        c.Run(c.Api().KvCtrlGetNewPin(sn, KV_CTRL_PIN_USER, reinterpret_cast<char *>(pin.data), &pinLen));
    // Skipped if no PIN was obtained. The PIN length is held to the 32 bytes of the buffer, should
    // a larger one be reported.
    if (c.Ok())
        c.Run(c.Api().KvCtrlRemoteOperation(sn, bSig.data, bSig.len, reinterpret_cast<char *>(pin.data),
                                            pinLen < pin.len ? pinLen : pin.len));
    // The PIN is not part of the answer; it stays in its block, which is wiped on return.
    return c.Finish();
}

KvResult GetOperationAndSn(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block out;
    c.Output(1024, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlGetOperationAndSn(reinterpret_cast<char *>(out.data), &len));
    c.TextIn(out, len);
    return c.Finish();
}

KvResult GetDevRandInfo(KvJsonValue request, char **result)
{
    Call c(request, result);
    Block out;
    c.Output(256, &out);
    uint32_t len = out.len;
    if (c.Ok())
        c.Run(c.Api().KvCtrlGenDevRandInfo(reinterpret_cast<char *>(out.data), &len));
    c.TextIn(out, len);
    return c.Finish();
}

KvResult ClientChangePubKey(KvJsonValue request, char **result)
{
    Call c(request, result);
    const char *info = c.Member("ChangePubKeyInfo");
    // The information is passed on as text and nothing comes back but the status.
    if (c.Ok())
        c.Run(c.Api().KvCtrlClientChangePubKey(info, Len(info)));
    return c.Finish();
}

// ---- The table ------------------------------------------------------------------------

struct NativeHostMethodEntry {
    // Held in the row itself, so a name can have at most 127 characters; a longer literal does not
    // compile.
    char name[128];
    PFN_NativeHostMethod handler;
};

// X(row, name, handler function): the methods in their fixed order.
// clang-format off
#define KV_NATIVE_METHODS(X) \
    X(0, "kvKeyEnum", KeyEnum) \
    X(1, "kvKeyInit", KeyInit) \
    X(2, "kvKeyCheckDefaultPin", KeyCheckDefaultPin) \
    X(3, "kvKeyGetPinRetry", KeyGetPinRetry) \
    X(4, "kvKeyGetPinMaxRetry", KeyGetPinMaxRetry) \
    X(5, "kvKeyVerifyPin", KeyVerifyPin) \
    X(6, "kvKeyChangePin", KeyChangePin) \
    X(7, "kvKeyUnblockPin", KeyUnblockPin) \
    X(8, "kvKeyGetSnByCert", KeyGetSnByCert) \
    X(9, "kvKeyEnumCert", KeyEnumCert) \
    X(10, "kvKeySelectCertByDlg", KeySelectCertByDlg) \
    X(11, "kvKeyReadCert", KeyReadCert) \
    X(12, "kvKeyGenKeyPair", KeyGenKeyPair) \
    X(13, "kvKeySign", KeySign) \
    X(14, "kvKeyImportCert", KeyImportCert) \
    X(15, "kvConstructP10", ConstructP10) \
    X(16, "kvConstructCertReqInfo", ConstructCertReqInfo) \
    X(17, "kvReadFile", ReadFile) \
    X(18, "kvNativeHostQuit", NativeHostQuit) \
    X(19, "kvIssueCert", IssueCert) \
    X(20, "kvVerifySignature", VerifySignature) \
    X(21, "kvAuthInfoSignature", AuthInfoSignature) \
    X(22, "kvGetSrvChangePubKeyInfo", GetSrvChangePubKeyInfo) \
    X(23, "kvLongDataTrans", LongDataTrans) \
    X(24, "kvKeyNew", KeyNew) \
    X(25, "kvKeyFileCreate", KeyFileCreate) \
    X(26, "kvKeyFileRead", KeyFileRead) \
    X(27, "kvKeyFileWrite", KeyFileWrite) \
    X(28, "kvKeyFileDelete", KeyFileDelete) \
    X(29, "kvKeyFileList", KeyFileList) \
    X(30, "kvGetEncUnblockInfo", GetEncUnblockInfo) \
    X(31, "kvGenSrvUnblockInfo", GenSrvUnblockInfo) \
    X(32, "kvRemoteOperation", RemoteOperation) \
    X(33, "kvGetOperationAndSn", GetOperationAndSn) \
    X(34, "kvGetDevRandInfo", GetDevRandInfo) \
    X(35, "kvClientChangePubKey", ClientChangePubKey)
// clang-format on

#define KV_NATIVE_ROW(n, name, fn) {name, fn},
// A compile-time constant, which the row checks below need in order to read its handlers.
constexpr NativeHostMethodEntry g_NativeHostAPI[] = {KV_NATIVE_METHODS(KV_NATIVE_ROW)};
#undef KV_NATIVE_ROW
// Compares the row number written in the list with the real position, so a row that is moved or
// inserted without renumbering stops the build.
#define KV_NATIVE_CHECK_ROW(n, name, fn) static_assert(g_NativeHostAPI[n].handler == fn, "row of " name);
KV_NATIVE_METHODS(KV_NATIVE_CHECK_ROW)
#undef KV_NATIVE_CHECK_ROW
static_assert(sizeof(g_NativeHostAPI) / sizeof(g_NativeHostAPI[0]) == 36, "36 methods");

} // namespace

// Null stands both for an unknown name and for an API that did not start; KvStdDataStreamIn
// answers KV_ERR_NOT_FOUND in either case. This holds for the quit method too, as the start is
// tried before the search.
PFN_NativeHostMethod KvGetMethodByName(const char *szName)
{
    if (szName == nullptr || KvStdCtrlAssertInit() != KV_OK)
        return nullptr;
    for (const NativeHostMethodEntry &row : g_NativeHostAPI) {
        // The whole name must match, including case: "kvKeyEnum" does not find the row of
        // "kvKeyEnumCert".
        if (strcmp(row.name, szName) == 0)
            return row.handler;
    }
    return nullptr;
}
