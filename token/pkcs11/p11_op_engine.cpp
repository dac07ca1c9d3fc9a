// The operation engine: which mechanisms are accepted, the state check,
// the family of a mechanism, starting and ending an operation in one of a
// session's seven contexts, and running one stage through the family's
// table.
#include "kvpkcs11.h"

#include <string.h>

#include <initializer_list>

namespace {

// The object a stage works on and whether it was read from the token.
struct KeyRef {
    // Borrowed or owned depending on the flag: for a session object this points at the list its
    // session still holds, for a token object at a copy read for this call.
    P11Object *object = nullptr;
    bool owned = false;
    // Runs on every return path of the functions below, so a list read from the token is freed
    // once, while a session object stays with its session. After a failed lookup object is null
    // and owned is false, and nothing is freed.
    ~KeyRef()
    {
        if (owned)
            attr_list_free(object);
    }
};

// A handle that names no object is a key handle that does not.
CK_RV FetchKey(P11Session *session, CK_ULONG slot, CK_OBJECT_HANDLE handle, KeyRef *key)
{
    // The owner is not asked for, since a stage needs only the attributes. Other failures, such as
    // CKR_USER_NOT_LOGGED_IN, pass through unchanged.
    const CK_RV rv = object_lookup(session, slot, handle, &key->object, &key->owned, nullptr);
    return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
}

// An attribute that is present and false.
bool ExplicitlyFalse(const P11Object *key, CK_ATTRIBUTE_TYPE type)
{
    // Not the opposite of IsTrue: an absent or zero-length attribute makes both return false.
    // Encryption and decryption refuse on this test, so a missing attribute lets them through;
    // signing and verifying demand IsTrue, so a missing one stops them.
    const P11Attribute *a = attr_find(key, type);
    return a && a->length >= 1 && a->value[0] == 0;
}

bool IsTrue(const P11Object *key, CK_ATTRIBUTE_TYPE type)
{
    const P11Attribute *a = attr_find(key, type);
    return a && a->length >= 1 && a->value[0] != 0;
}

bool IsHmac(CK_MECHANISM_TYPE m)
{
    static const CK_MECHANISM_TYPE kHmac[] = {0x201, 0x202, 0x211, 0x212, 0x221, 0x222,
                                              0x251, 0x252, 0x261, 0x262, 0x271, 0x272};
    for (CK_MECHANISM_TYPE h : kHmac)
        if (h == m)
            return true;
    return false;
}

bool IsRsaHashSign(CK_MECHANISM_TYPE m)
{
    return m == CKM_MD2_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
           m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

bool IsBlockCipher(CK_MECHANISM_TYPE m)
{
    static const CK_MECHANISM_TYPE kStandard[] = {
        CKM_DES_ECB,  CKM_DES_CBC,  CKM_DES_CBC_PAD,  CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
        CKM_CDMF_ECB, CKM_CDMF_CBC, CKM_CDMF_CBC_PAD, CKM_AES_ECB,  CKM_AES_CBC,  CKM_AES_CBC_PAD};
    for (CK_MECHANISM_TYPE s : kStandard)
        if (s == m)
            return true;
    // These numbers are read from g_p11Vendor at each call, so the table cannot be a static
    // constant like the one above. An entry of 0 is skipped, or a mechanism value of 0 would count
    // as a block cipher.
    const CK_ULONG vendor[] = {g_p11Vendor.CKM_VC16_ECB,     g_p11Vendor.CKM_VC16_CBC,
                               g_p11Vendor.CKM_VC16_CBC_ALT, g_p11Vendor.CKM_VC16_CBC_PAD,
                               g_p11Vendor.CKM_VC32_ECB,     g_p11Vendor.CKM_VC32_CBC,
                               g_p11Vendor.CKM_VC32_CBC_PAD, g_p11Vendor.CKM_VC32_EXTRA};
    for (CK_ULONG v : vendor)
        if (v != 0 && v == m)
            return true;
    return false;
}

bool IsSm2(CK_MECHANISM_TYPE m)
{
    const CK_ULONG sm2[] = {g_p11Vendor.CKM_SM2_ENCRYPT, g_p11Vendor.CKM_SM2_SIGN,
                            g_p11Vendor.CKM_SM2_ENCRYPT_ALT, g_p11Vendor.CKM_SM2_SM3_SIGN};
    for (CK_ULONG v : sm2)
        if (v != 0 && v == m)
            return true;
    return false;
}

// The hash-sign check of the hashing signature mechanisms: key class only.
CK_RV HashSignCheck(P11Stage *stage)
{
    // A parameter is tolerated for CKM_SM2_SM3_SIGN alone; the RSA hash mechanisms must come
    // without one.
    if (stage->mechanism != g_p11Vendor.CKM_SM2_SM3_SIGN && stage->init->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ULONG cls = 0;
    // A key without a readable CKA_CLASS is refused too. Either half of a key pair passes, whether
    // the start is for signing or verifying.
    if (!p11_attr_ulong(stage->key, CKA_CLASS, &cls) || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))
        return CKR_KEY_TYPE_INCONSISTENT;
    return CKR_OK;
}

// The mechanism check of a signature or verification start.
CK_RV SignCheck(P11Stage *stage)
{
    // Chosen by mechanism rather than through the family's check, because one family can need two
    // checks: g_p11RsaOps covers both CKM_RSA_PKCS, which goes to p11_rsa_check, and the hashing
    // RSA mechanisms, which go to HashSignCheck. The SM2 encryption numbers match no case here and
    // end as CKR_MECHANISM_INVALID.
    CK_MECHANISM_TYPE m = stage->mechanism;
    if (m == g_p11Vendor.CKM_SM2_SIGN && m != 0)
        return p11_sm2_check(stage);
    if ((m == g_p11Vendor.CKM_SM2_SM3_SIGN && m != 0) || IsRsaHashSign(m))
        return HashSignCheck(stage);
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509)
        return p11_rsa_check(stage);
    if (IsHmac(m))
        return g_p11HmacOps.check(stage);
    if (m == CKM_SSL3_MD5_MAC || m == CKM_SSL3_SHA1_MAC)
        return p11_ssl3_check(stage);
    return CKR_MECHANISM_INVALID;
}

// Parameter copy of the context fill: CBC mechanisms without a parameter
// get a zero IV of one block.
CK_RV CopyParameter(const CK_MECHANISM *mechanism, uint8_t **param, CK_ULONG *length)
{
    CK_ULONG n = mechanism->ulParameterLen;
    const void *source = mechanism->pParameter;
    // Only the CBC mechanisms listed here get a default. For example CKM_AES_CBC with length 0
    // becomes n = 16 with a null source, and the context then records a 16-byte parameter. Other
    // mechanisms, the vendor CBC ones included, are left with a null parameter and length 0.
    if (n == 0) {
        switch (mechanism->mechanism) {
        case CKM_DES_CBC:
        case CKM_DES3_CBC:
        case CKM_DES_CBC_PAD:
        case CKM_DES3_CBC_PAD:
            n = 8;
            break;
        case CKM_AES_CBC:
        case CKM_AES_CBC_PAD:
            n = 16;
            break;
        default:
            *param = nullptr;
            *length = 0;
            return CKR_OK;
        }
        // With no source there is nothing to copy, so the zero IV depends on KvMemAlloc clearing
        // the block it returns.
        source = nullptr;
    } else if (!source || n > 0xFFFFFFFFul) {
        // The length is narrowed to 32 bits for the allocation. Without this limit a 64-bit length
        // of 0x100000010 would allocate 16 bytes while the context recorded the full length.
        return CKR_MECHANISM_PARAM_INVALID;
    }
    if (KvMemAlloc(reinterpret_cast<void **>(param), source, uint32_t(n)) != KV_OK)
        return CKR_HOST_MEMORY;
    *length = n;
    return CKR_OK;
}

void FreeParameter(uint8_t **param, CK_ULONG length)
{
    // The wipe needs the length the buffer was allocated with, so callers must pass it before they
    // reset the context.
    if (*param) {
        KvMemSafeClear(*param, uint32_t(length));
        KvMemFree(reinterpret_cast<void **>(param));
    }
}

} // namespace

bool p11_attr_ulong(const P11Object *object, CK_ATTRIBUTE_TYPE type, CK_ULONG *value)
{
    // A null object is answered like a missing attribute, with false.
    const P11Attribute *a = object ? attr_find(object, type) : nullptr;
    return a && attr_ulong(a, value);
}

// Returns true when the call is already answered and the caller must return *rv; false means the
// output fits, and both *rv and *outLen are untouched. With 32 bytes needed, a null out gives 32
// and CKR_OK, a room of 16 gives 32 and CKR_BUFFER_TOO_SMALL, and a room of 64 returns false.
bool p11_length_rule(uint8_t *out, CK_ULONG *outLen, CK_ULONG needed, CK_RV *rv)
{
    if (!out) {
        *outLen = needed;
        *rv = CKR_OK;
        return true;
    }
    if (*outLen < needed) {
        *outLen = needed;
        *rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

CK_RV p11_mech_supported(CK_MECHANISM_TYPE mechanism)
{
    const P11MechanismRow *rows = p11_standard_mechanisms();
    for (uint32_t i = 0; i < P11_STANDARD_MECHANISM_COUNT; ++i)
        if (rows[i].type == mechanism)
            return CKR_OK;
    // Acceptance here does not promise an entry in p11_mech_family, which has its own lists.
    return mechanism_is_vendor(mechanism) ? CKR_OK : CKR_MECHANISM_INVALID;
}

CK_RV p11_state_check(uint32_t stage, uint32_t kind, uint8_t active, uint8_t multiPart)
{
    if (stage == 0 || stage > P11_STAGE_RECOVER)
        return CKR_FUNCTION_FAILED;
    if (kind != P11_OP_ENCRYPT && kind != P11_OP_DECRYPT && kind != P11_OP_SIGN && kind != P11_OP_VERIFY &&
        kind != P11_OP_DIGEST)
        return CKR_MECHANISM_INVALID;
    // A start is the one stage that wants an idle context; the stages after it want an active one.
    if (stage == P11_STAGE_INIT)
        return active ? CKR_OPERATION_ACTIVE : CKR_OK;
    if (!active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Once an update has run, a one-shot call would mix its data with what was already fed in.
    // Update and final are accepted with or without an earlier update.
    if (stage == P11_STAGE_ONESHOT && multiPart)
        return CKR_OPERATION_ACTIVE;
    return CKR_OK;
}

// Looked up again at every stage from the mechanism stored in the context, so the contexts hold no
// table pointer. Digest mechanisms are not listed: they run through g_p11DigestOps directly.
const P11MechOps *p11_mech_family(CK_MECHANISM_TYPE m)
{
    if (IsBlockCipher(m))
        return &g_p11BlockCipherOps;
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || IsRsaHashSign(m))
        return &g_p11RsaOps;
    if (IsHmac(m))
        return &g_p11HmacOps;
    if (m == CKM_SSL3_MD5_MAC || m == CKM_SSL3_SHA1_MAC)
        return &g_p11Ssl3MacOps;
    if (IsSm2(m))
        return &g_p11Sm2Ops;
    return nullptr;
}

CK_RV p11_op_init(CK_ULONG slot, P11Session *session, void *context, CK_OBJECT_HANDLE key,
                  const CK_MECHANISM *mechanism, uint32_t recover, uint32_t kind, bool forWrap)
{
    (void)recover; // only the context differs
    if (!session || slot == 0 || !mechanism || !context)
        return CKR_ARGUMENTS_BAD;
    // Zeroed so that cipher and sign stay null unless a branch below sets one.
    P11Stage stage = {};
    stage.slot = slot;
    stage.session = session;
    stage.kind = kind;
    stage.mechanism = mechanism->mechanism;
    stage.init = mechanism;
    if (mechanism->ulParameterLen != 0 && !mechanism->pParameter)
        return CKR_MECHANISM_PARAM_INVALID;

    // A digest has no key, so the key handle is ignored in this branch.
    if (kind == P11_OP_DIGEST) {
        P11DigestContext *d = static_cast<P11DigestContext *>(context);
        CK_RV rv = p11_state_check(P11_STAGE_INIT, kind, d->active, d->multiPart);
        if (rv == CKR_OK)
            rv = g_p11DigestOps.init(d, mechanism->mechanism);
        if (rv == CKR_OK)
            rv = CopyParameter(mechanism, &d->param, &d->paramLen);
        if (rv != CKR_OK) {
            p11_op_end(d, kind);
            return rv;
        }
        d->mechanism = mechanism->mechanism;
        d->multiPart = 0;
        d->active = 1;
        return CKR_OK;
    }
    if (kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT) {
        P11CipherContext *c = static_cast<P11CipherContext *>(context);
        // A refusal here returns before the context is touched, so a running cipher operation
        // keeps its state.
        CK_RV rv = p11_state_check(P11_STAGE_INIT, kind, c->active, c->multiPart);
        if (rv != CKR_OK)
            return rv;
        KeyRef k;
        rv = FetchKey(session, slot, key, &k);
        if (rv != CKR_OK)
            return rv;
        // A key that says it must not encrypt (decrypt) is refused; an
        // absent attribute passes. CKA_WRAP alone governs the encryption
        // inside C_WrapKey, which its caller has checked.
        if (!forWrap && ExplicitlyFalse(k.object, kind == P11_OP_ENCRYPT ? CKA_ENCRYPT : CKA_DECRYPT))
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        const P11MechOps *family = p11_mech_family(mechanism->mechanism);
        if (!family || !family->check)
            return CKR_MECHANISM_INVALID;
        stage.key = k.object;
        stage.cipher = c;
        rv = family->check(&stage);
        if (rv == CKR_OK)
            rv = CopyParameter(mechanism, &c->param, &c->paramLen);
        if (rv != CKR_OK) {
            // The check has been given the context and may have left something in it; ending the
            // operation clears that along with any parameter copy.
            p11_op_end(c, kind);
            return rv;
        }
        // The handle is stored, not the object, which KeyRef may free on return. Each later stage
        // looks the key up again, so a key destroyed or a login lost in between is noticed.
        c->key = key;
        c->mechanism = mechanism->mechanism;
        c->multiPart = 0;
        c->carryLen = 0;
        // Raised last, when key, mechanism and parameter are in place.
        c->active = 1;
        return CKR_OK;
    }
    if (kind == P11_OP_SIGN || kind == P11_OP_VERIFY) {
        P11SignContext *s = static_cast<P11SignContext *>(context);
        CK_RV rv = p11_state_check(P11_STAGE_INIT, kind, s->active, s->multiPart);
        if (rv != CKR_OK)
            return rv;
        KeyRef k;
        rv = FetchKey(session, slot, key, &k);
        if (rv != CKR_OK)
            return rv;
        bool permitted = kind == P11_OP_SIGN
                             ? IsTrue(k.object, CKA_SIGN) || IsTrue(k.object, CKA_SIGN_RECOVER)
                             : IsTrue(k.object, CKA_VERIFY);
        if (!permitted)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        stage.key = k.object;
        stage.sign = s;
        // Set ahead of the check, unlike in the cipher branch, so the check can already read the
        // handle from the context; a failure clears it again through p11_op_end.
        s->key = key;
        rv = SignCheck(&stage);
        if (rv == CKR_OK)
            rv = CopyParameter(mechanism, &s->param, &s->paramLen);
        if (rv != CKR_OK) {
            p11_op_end(s, kind);
            return rv;
        }
        s->mechanism = mechanism->mechanism;
        s->multiPart = 0;
        s->active = 1;
        return CKR_OK;
    }
    return CKR_MECHANISM_INVALID;
}

// The kind must match the real type of the context, since it decides the cast. Buffers and handles
// are released first and the memset comes last, because it erases the pointers and lengths needed
// to release them. The zeroed context is idle and ready for a new start.
void p11_op_end(void *context, uint32_t kind)
{
    if (!context)
        return;
    if (kind == P11_OP_ENCRYPT || kind == P11_OP_DECRYPT) {
        P11CipherContext *c = static_cast<P11CipherContext *>(context);
        FreeParameter(&c->param, c->paramLen);
        FreeParameter(&c->sm2Carry, c->sm2CarryLen);
        KvMemSafeClear(c->carry, sizeof(c->carry));
        memset(c, 0, sizeof(*c));
    } else if (kind == P11_OP_SIGN || kind == P11_OP_VERIFY) {
        P11SignContext *s = static_cast<P11SignContext *>(context);
        // 0 means that no hash session is held on the token.
        if (s->hashSession)
            token_hash_release(s->hashSession);
        FreeParameter(&s->param, s->paramLen);
        if (s->hmac)
            KvHmacRelease(s->hmac);
        // The nested digest context owns resources of its own, which the memset below would lose.
        p11_op_end(&s->ssl3, P11_OP_DIGEST);
        memset(s, 0, sizeof(*s));
    } else if (kind == P11_OP_DIGEST) {
        P11DigestContext *d = static_cast<P11DigestContext *>(context);
        FreeParameter(&d->param, d->paramLen);
        p11_digest_release(d);
        memset(d, 0, sizeof(*d));
    }
}

void p11_session_ops_end(P11Session *session)
{
    P11Operations &o = session->operations;
    p11_op_end(&o.encrypt, P11_OP_ENCRYPT);
    p11_op_end(&o.decrypt, P11_OP_DECRYPT);
    p11_op_end(&o.digest, P11_OP_DIGEST);
    p11_op_end(&o.sign, P11_OP_SIGN);
    p11_op_end(&o.verify, P11_OP_VERIFY);
    // The recover contexts are ordinary sign contexts, so they end under the sign and verify
    // kinds.
    p11_op_end(&o.signRecover, P11_OP_SIGN);
    p11_op_end(&o.verifyRecover, P11_OP_VERIFY);
}

void p11_session_ops_forget(P11Session *session)
{
    // Drops the hash session numbers without telling the token, so a later p11_op_end skips
    // token_hash_release for them. The rest of each operation, its active flag included, stays as
    // it was.
    P11Operations &o = session->operations;
    for (P11SignContext *s : {&o.sign, &o.verify, &o.signRecover, &o.verifyRecover})
        s->hashSession = 0;
}

bool p11_session_ops_active(const P11Session *session)
{
    const P11Operations &o = session->operations;
    return o.encrypt.active || o.decrypt.active || o.digest.active || o.sign.active || o.verify.active ||
           o.signRecover.active || o.verifyRecover.active;
}

// The caller supplies kind, slot and session in a stage that is otherwise zeroed; context,
// mechanism and key are filled in here. stateStage drives the state check, while entry picks the
// function. This function does not end the operation, and stage->key must not be used after it
// returns, because a key read from the token is freed then.
CK_RV p11_op_stage(P11Stage *stage, void *context, uint32_t stateStage, uint32_t entry)
{
    uint8_t active = 0, multiPart = 0;
    CK_OBJECT_HANDLE keyHandle = 0;
    if (stage->kind == P11_OP_ENCRYPT || stage->kind == P11_OP_DECRYPT) {
        stage->cipher = static_cast<P11CipherContext *>(context);
        active = stage->cipher->active;
        multiPart = stage->cipher->multiPart;
        keyHandle = stage->cipher->key;
        stage->mechanism = stage->cipher->mechanism;
    } else {
        // Every kind other than encrypt and decrypt is cast to a sign context, so a digest must go
        // through p11_digest_stage instead.
        stage->sign = static_cast<P11SignContext *>(context);
        active = stage->sign->active;
        multiPart = stage->sign->multiPart;
        keyHandle = stage->sign->key;
        stage->mechanism = stage->sign->mechanism;
    }
    CK_RV rv = p11_state_check(stateStage, stage->kind, active, multiPart);
    if (rv != CKR_OK)
        return rv;
    KeyRef k;
    rv = FetchKey(stage->session, stage->slot, keyHandle, &k);
    if (rv != CKR_OK)
        return rv;
    stage->key = k.object;
    const P11MechOps *family = p11_mech_family(stage->mechanism);
    if (!family)
        return CKR_MECHANISM_INVALID;
    // The entries in table order, 2 to 15.
    const P11StageFn entries[] = {family->encrypt,     family->encryptUpdate, family->encryptFinal,
                                  family->decrypt,     family->decryptUpdate, family->decryptFinal,
                                  family->sign,        family->signUpdate,    family->signFinal,
                                  family->verify,      family->verifyUpdate,  family->verifyFinal,
                                  family->signRecover, family->verifyRecover};
    // Entry 8, for example, is index 6, the family's sign. A null slot means that the family does
    // not offer that function.
    if (entry < 2 || entry > 15 || !entries[entry - 2])
        return CKR_MECHANISM_INVALID;
    rv = entries[entry - 2](stage);
    // After an update only the final finishes the operation: the one-shot
    // stage is refused from then on.
    if (rv == CKR_OK && stateStage == P11_STAGE_UPDATE) {
        // A null cipher is what marks a sign or verify stage, which is why the caller's stage must
        // start zeroed.
        if (stage->cipher)
            stage->cipher->multiPart = 1;
        else
            stage->sign->multiPart = 1;
    }
    return rv;
}

CK_RV p11_digest_stage(P11DigestContext *context, uint32_t stateStage, const uint8_t *in, CK_ULONG inLen,
                       uint8_t *out, CK_ULONG *outLen)
{
    CK_RV rv = p11_state_check(stateStage, P11_OP_DIGEST, context->active, context->multiPart);
    if (rv != CKR_OK)
        return rv;
    switch (stateStage) {
    case P11_STAGE_ONESHOT:
        return g_p11DigestOps.digest(context, in, inLen, out, outLen);
    case P11_STAGE_UPDATE:
        return g_p11DigestOps.update(context, in, inLen);
    case P11_STAGE_FINAL:
        return g_p11DigestOps.final(context, out, outLen);
    // Reached by a start on an idle context or a recover on an active one: both pass the state
    // check, but neither is a digest stage.
    default:
        return CKR_FUNCTION_FAILED;
    }
}
