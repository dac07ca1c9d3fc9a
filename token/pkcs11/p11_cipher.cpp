// The block-cipher family: one buffering and padding engine for DES, 3DES,
// CDMF, AES and the two vendor ciphers, one-shot and in parts. The cipher
// itself is the token adapter's cipher call.
#include "kvbase.h"
#include "kvpkcs11.h"

#include <string.h>

namespace {

// Raw key for one job. A length of 0 stands for an empty key, and the longest key the extractors
// here write is 32 bytes.
struct KeyBytes {
    uint8_t bytes[64];
    CK_ULONG length;
};

// Copies the key object's value into the job. Results differ for a missing or empty value: DesKey
// and VendorKey return CKR_OK with length 0, AesKey returns an error.
typedef CK_RV (*ExtractKey)(const P11Object *key, KeyBytes *out);

// One block-cipher algorithm.
struct P11SymmAlg {
    const char *name;
    ExtractKey extract;
    // Block size in bytes, 8 or 16. It is the unit for padding, carry and chaining, and also the
    // IV length handed to the token.
    CK_ULONG block;
    uint32_t family;
};

// The work of one stage.
struct P11CipherJob {
    const P11SymmAlg *alg;
    CK_ULONG n;
    uint8_t mode; // 0 ECB, 2 CBC
    uint8_t padding;
    KeyBytes key;
    uint8_t iv[P11_MAX_IV];
    CK_ULONG ivLen;
    CK_ULONG slot;
    // Every return path of a stage drops its job, so the key copy is wiped on errors too and no
    // stage has to do it by hand.
    ~P11CipherJob() { KvMemSafeClear(&key, sizeof(key)); }
};

const P11Attribute *Value(const P11Object *key) { return attr_find(key, CKA_VALUE); }

CK_RV DesKey(const P11Object *key, KeyBytes *out)
{
    CK_ULONG type = 0;
    if (!p11_attr_ulong(key, CKA_KEY_TYPE, &type))
        return CKR_KEY_TYPE_INCONSISTENT;
    const P11Attribute *v = Value(key);
    out->length = 0;
    if (!v || v->length == 0)
        return CKR_OK; // an empty key, which the cipher refuses
    // The object's key type decides the length, not the mechanism: 16 bytes for CKK_DES2, 24 for
    // CKK_DES3 and 8 for the rest. A shorter value is refused, and bytes past the needed length
    // are ignored.
    CK_ULONG need = type == CKK_DES2 ? 16 : type == CKK_DES3 ? 24 : 8;
    if (v->length < need)
        return CKR_FUNCTION_FAILED;
    memcpy(out->bytes, v->value, need);
    out->length = need;
    if (type == CKK_DES2) { // K1 K2 K1
        // Repeating the first 8 bytes turns a 16-byte key into the 24-byte form, so the token call
        // sees two-key and three-key values alike.
        memcpy(out->bytes + 16, v->value, 8);
        out->length = 24;
    }
    return CKR_OK;
}

CK_RV AesKey(const P11Object *key, KeyBytes *out)
{
    CK_ULONG type = 0;
    if (!p11_attr_ulong(key, CKA_KEY_TYPE, &type))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (type != CKK_AES)
        return CKR_FUNCTION_FAILED;
    const P11Attribute *v = Value(key);
    // The length must match exactly, unlike in DesKey, where a longer value is cut. An empty value
    // fails here as well.
    if (!v || (v->length != 16 && v->length != 24 && v->length != 32))
        return CKR_FUNCTION_FAILED;
    memcpy(out->bytes, v->value, v->length);
    out->length = v->length;
    return CKR_OK;
}

CK_RV VendorKey(const P11Object *key, KeyBytes *out, CK_ULONG keyType, CK_ULONG length)
{
    CK_ULONG type = 0;
    // The expected key type comes from the vendor-constant block, so one mismatch test covers an
    // absent type and a wrong one.
    if (!p11_attr_ulong(key, CKA_KEY_TYPE, &type) || type != keyType)
        return CKR_KEY_TYPE_INCONSISTENT;
    const P11Attribute *v = Value(key);
    out->length = 0;
    if (!v || v->length == 0)
        return CKR_OK;
    // A longer value is accepted and only its first length bytes are used.
    if (v->length < length)
        return CKR_KEY_SIZE_RANGE;
    memcpy(out->bytes, v->value, length);
    out->length = length;
    return CKR_OK;
}

CK_RV Vc16Key(const P11Object *key, KeyBytes *out) { return VendorKey(key, out, g_p11Vendor.CKK_VC16, 16); }
CK_RV Vc32Key(const P11Object *key, KeyBytes *out) { return VendorKey(key, out, g_p11Vendor.CKK_VC32, 32); }

// Serves the DES, 3DES and CDMF rows alike. What tells them apart at the token call is the key
// length that DesKey sets, 8 or 24.
const P11SymmAlg kDes = {"DES", DesKey, 8, P11_SYMM_DES_FAMILY};
const P11SymmAlg kAes = {"AES", AesKey, 16, P11_SYMM_AES_FAMILY};
const P11SymmAlg kVc16 = {"VC16", Vc16Key, 16, P11_SYMM_VC16};
const P11SymmAlg kVc32 = {"VC32", Vc32Key, 16, P11_SYMM_VC32};

// Mechanism rows: descriptor, CBC, padding. The vendor rows take their
// numbers from the vendor-constant block (0 never matches).
struct Row {
    CK_MECHANISM_TYPE mechanism;
    const P11SymmAlg *alg;
    bool cbc;
    bool padding;
};

bool FindRow(CK_MECHANISM_TYPE m, Row *out)
{
    // Built on each call rather than once, so the vendor rows hold whatever g_p11Vendor contains
    // at that moment.
    const Row rows[] = {
        {CKM_DES_ECB, &kDes, false, false},
        {CKM_DES_CBC, &kDes, true, false},
        {CKM_DES_CBC_PAD, &kDes, true, true},
        {CKM_DES3_ECB, &kDes, false, false},
        {CKM_DES3_CBC, &kDes, true, false},
        {CKM_DES3_CBC_PAD, &kDes, true, true},
        {CKM_CDMF_ECB, &kDes, false, false},
        {CKM_CDMF_CBC, &kDes, true, false},
        {CKM_CDMF_CBC_PAD, &kDes, true, true},
        {CKM_AES_ECB, &kAes, false, false},
        {CKM_AES_CBC, &kAes, true, false},
        {CKM_AES_CBC_PAD, &kAes, true, true},
        {g_p11Vendor.CKM_VC16_ECB, &kVc16, false, false},
        {g_p11Vendor.CKM_VC16_CBC, &kVc16, true, false},
        {g_p11Vendor.CKM_VC16_CBC_ALT, &kVc16, true, false},
        {g_p11Vendor.CKM_VC16_CBC_PAD, &kVc16, true, true},
        {g_p11Vendor.CKM_VC32_ECB, &kVc32, false, false},
        {g_p11Vendor.CKM_VC32_CBC, &kVc32, true, false},
        {g_p11Vendor.CKM_VC32_CBC_PAD, &kVc32, true, true},
        {g_p11Vendor.CKM_VC32_EXTRA, &kVc32, true, false},
    };
    for (const Row &r : rows) {
        if (r.mechanism != 0 && r.mechanism == m) {
            *out = r;
            return true;
        }
    }
    return false;
}

// Each stage starts here and builds its job afresh from the stage. Nothing in the job outlives the
// call, so whatever must carry over between parts lives in the P11CipherContext: param as the
// chaining block, carry as the unprocessed bytes.
CK_RV BuildJob(P11Stage *stage, P11CipherJob *job)
{
    Row row;
    if (!FindRow(stage->mechanism, &row))
        return CKR_MECHANISM_INVALID;
    job->alg = row.alg;
    job->n = row.alg->block;
    job->mode = row.cbc ? P11_SYMM_MODE_CBC : 0;
    job->padding = row.padding;
    job->slot = stage->slot;
    // The key is extracted before the IV is set up, and a failure ends the stage before any data
    // is touched.
    CK_RV rv = row.alg->extract(stage->key, &job->key);
    if (rv != CKR_OK)
        return rv;
    memset(job->iv, 0, sizeof(job->iv));
    const P11CipherContext *c = stage->cipher;
    // The IV comes from the context's param, which WriteBack overwrites after each part, so the
    // next part chains on from there. An 8-byte parameter with a 16-byte block gives those 8 bytes
    // and 8 zeros. With an 8-byte block, only the first 8 bytes of a longer parameter count.
    CK_ULONG ivLen = c->paramLen < P11_MAX_IV ? c->paramLen : P11_MAX_IV;
    if (c->param && ivLen)
        memcpy(job->iv, c->param, ivLen);
    job->ivLen = job->n; // shorter parameters are zero-extended
    return CKR_OK;
}

// The cipher call over whole blocks.
CK_RV Run(const P11CipherJob *job, bool encrypt, const uint8_t *in, CK_ULONG length, uint8_t *out)
{
    // Empty input succeeds without a token call. For other lengths the caller must pass whole
    // blocks.
    if (length == 0)
        return CKR_OK;
    // Output is as long as input, so callers report their own length and this local one is
    // dropped. The job is const here, so the next chaining block has to be taken from the
    // ciphertext by the update stages.
    CK_ULONG outLen = length;
    return encrypt ? token_symm_encrypt(job->slot, job->alg->family, job->mode, job->key.bytes,
                                        job->key.length, job->iv, job->ivLen, out, &outLen, in, length)
                   : token_symm_decrypt(job->slot, job->alg->family, job->mode, job->key.bytes,
                                        job->key.length, job->iv, job->ivLen, out, &outLen, in, length);
}

// Carry and input as one buffer.
struct Joined {
    // The destructor wipes length bytes, so length must equal the size of the allocation whenever
    // data is set. Encrypt and Decrypt also use this type as a self-wiping buffer for padded
    // plaintext.
    uint8_t *data = nullptr;
    CK_ULONG length = 0;
    ~Joined()
    {
        if (data) {
            KvMemSafeClear(data, uint32_t(length));
            KvMemFree(reinterpret_cast<void **>(&data));
        }
    }
};

CK_RV Join(const P11CipherContext *c, const uint8_t *in, CK_ULONG inLen, Joined *out)
{
    out->length = c->carryLen + inLen;
    // The allocator and the wipe take 32-bit sizes. Without this limit the cast would cut the
    // length and the copies below would run past the buffer.
    if (out->length > 0xFFFFFFFFul)
        return CKR_DATA_LEN_RANGE;
    // One byte is requested for an empty join, so data is a real pointer even when carry and input
    // are both empty.
    if (KvMemAlloc(reinterpret_cast<void **>(&out->data), nullptr, uint32_t(out->length ? out->length : 1)) !=
        KV_OK)
        return CKR_HOST_MEMORY;
    memcpy(out->data, c->carry, c->carryLen);
    if (inLen)
        memcpy(out->data + c->carryLen, in, inLen);
    return CKR_OK;
}

// Stores the chaining block and the new carry after a successful update.
CK_RV WriteBack(P11CipherContext *c, const P11CipherJob *job, const uint8_t *chain, const uint8_t *carry,
                CK_ULONG carryLen)
{
    // A null chain means no whole block was processed, so the old chaining block stays valid. ECB
    // never touches param.
    if (job->mode == P11_SYMM_MODE_CBC && chain) {
        // The caller's parameter may have been absent or shorter than a block, and then it cannot
        // hold the chaining block. The new buffer is obtained before the old one is released, so a
        // failed allocation leaves param and carry as they were.
        if (c->paramLen < job->n) {
            uint8_t *grown = nullptr;
            if (KvMemAlloc(reinterpret_cast<void **>(&grown), nullptr, uint32_t(job->n)) != KV_OK)
                return CKR_HOST_MEMORY;
            if (c->param) {
                KvMemSafeClear(c->param, uint32_t(c->paramLen));
                KvMemFree(reinterpret_cast<void **>(&c->param));
            }
            c->param = grown;
            c->paramLen = job->n;
        }
        memcpy(c->param, chain, job->n);
    }
    uint8_t saved[P11_MAX_IV];
    memcpy(saved, carry, carryLen); // carry may point into the context's own carry
    memcpy(c->carry, saved, carryLen);
    c->carryLen = carryLen;
    KvMemSafeClear(saved, sizeof(saved));
    return CKR_OK;
}

// The length of the data in a padded last block, or CKR_DATA_LEN_RANGE
// when the padding is not 1..n bytes that all hold their count.
CK_RV Unpad(const uint8_t *block, CK_ULONG total, CK_ULONG n, CK_ULONG *kept)
{
    uint32_t length = 0;
    // With a null output the call only checks the padding and reports the data length. A 32-byte
    // total ending in five bytes of 05 gives 27.
    if (KvPaddingRemove(block, uint32_t(total), KV_PAD_PKCS7, uint32_t(n), nullptr, &length) != KV_OK)
        return CKR_DATA_LEN_RANGE;
    *kept = length;
    return CKR_OK;
}

// ---- Encryption ----

CK_RV Encrypt(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG L = stage->inLen, n = job.n;
    if (job.padding) {
        if (job.mode != P11_SYMM_MODE_CBC)
            return CKR_MECHANISM_INVALID;
        // Padding adds at least one byte, so a full last block gains another: with n = 16, 5 bytes
        // need 16 and 16 bytes need 32.
        CK_ULONG needed = n * (L / n + 1);
        // A true result ends the stage with the rv it has set. It is asked before any work is
        // done, here and in the other stages.
        if (p11_length_rule(stage->out, stage->outLen, needed, &rv))
            return rv;
        Joined padded;
        padded.length = needed;
        // The size is tested before the cast to 32 bits. padded.length is already set, so the
        // destructor wipes the whole buffer on each way out.
        if (needed > 0xFFFFFFFFul ||
            KvMemAlloc(reinterpret_cast<void **>(&padded.data), nullptr, uint32_t(needed)) != KV_OK)
            return CKR_HOST_MEMORY;
        CK_ULONG paddedLen = needed;
        rv = p11_pkcs5_pad(stage->in, L, n, padded.data, &paddedLen);
        if (rv == CKR_OK)
            rv = Run(&job, true, padded.data, needed, stage->out);
        if (rv == CKR_OK)
            *stage->outLen = needed;
        return rv;
    }
    // Zero length passes this test and yields zero output, since Run returns early.
    if (L % n != 0)
        return CKR_DATA_LEN_RANGE;
    if (p11_length_rule(stage->out, stage->outLen, L, &rv))
        return rv;
    rv = Run(&job, true, stage->in, L, stage->out);
    if (rv == CKR_OK)
        *stage->outLen = L;
    return rv;
}

CK_RV EncryptUpdate(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    P11CipherContext *c = stage->cipher;
    // t is all the data at hand and s the part that fills whole blocks. With n = 16, a carry of 5
    // and 30 new bytes, t is 35, s is 32 and 3 bytes become the new carry, which therefore stays
    // below n.
    CK_ULONG n = job.n, t = c->carryLen + stage->inLen, s = t - t % n;
    if (p11_length_rule(stage->out, stage->outLen, s, &rv))
        return rv;
    Joined all;
    // The cipher reads from this private copy, so an output buffer that overlaps the input does no
    // harm.
    rv = Join(c, stage->in, stage->inLen, &all);
    if (rv != CKR_OK)
        return rv;
    if (s > 0)
        rv = Run(&job, true, all.data, s, stage->out);
    // In CBC the last ciphertext block just written, at out + s - n, is the IV of the next part.
    // The context changes only after the cipher call succeeded.
    if (rv == CKR_OK)
        rv = WriteBack(c, &job, s ? stage->out + s - n : nullptr, all.data + s, t - s);
    if (rv == CKR_OK)
        *stage->outLen = s;
    return rv;
}

CK_RV EncryptFinal(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    P11CipherContext *c = stage->cipher;
    CK_ULONG n = job.n;
    if (!job.padding) {
        // Without padding a partial block can't be completed, so left-over bytes are an error.
        if (c->carryLen)
            return CKR_DATA_LEN_RANGE;
        *stage->outLen = 0;
        return CKR_OK;
    }
    if (p11_length_rule(stage->out, stage->outLen, n, &rv))
        return rv;
    uint8_t block[P11_MAX_IV];
    CK_ULONG blockLen = n;
    // The carry is shorter than n, so the result is exactly one block: with n = 16, 5 carried
    // bytes get eleven bytes of 0B, and an empty carry gives sixteen bytes of 10.
    rv = p11_pkcs5_pad(c->carry, c->carryLen, n, block, &blockLen);
    if (rv == CKR_OK)
        rv = Run(&job, true, block, n, stage->out);
    if (rv == CKR_OK)
        *stage->outLen = n;
    KvMemSafeClear(block, sizeof(block));
    return rv;
}

// ---- Decryption ----

CK_RV Decrypt(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG L = stage->inLen, n = job.n;
    if (L % n != 0)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (!job.padding) {
        if (p11_length_rule(stage->out, stage->outLen, L, &rv))
            return rv;
        rv = Run(&job, false, stage->in, L, stage->out);
        if (rv == CKR_OK)
            *stage->outLen = L;
        return rv;
    }
    if (job.mode != P11_SYMM_MODE_CBC)
        return CKR_MECHANISM_INVALID;
    // The full input length is asked for, although the plaintext will be shorter: the real length
    // is known only after decryption.
    if (p11_length_rule(stage->out, stage->outLen, L, &rv))
        return rv;
    // Zero is a multiple of n, but padded ciphertext has at least one block.
    if (L == 0)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    Joined plain;
    plain.length = L;
    if (L > 0xFFFFFFFFul || KvMemAlloc(reinterpret_cast<void **>(&plain.data), nullptr, uint32_t(L)) != KV_OK)
        return CKR_HOST_MEMORY;
    // Decrypted into a private buffer, so the caller's buffer stays untouched when the padding
    // turns out wrong.
    rv = Run(&job, false, stage->in, L, plain.data);
    CK_ULONG kept = 0;
    if (rv == CKR_OK)
        rv = Unpad(plain.data, L, n, &kept);
    if (rv == CKR_OK) {
        memcpy(stage->out, plain.data, kept);
        *stage->outLen = kept;
    }
    return rv;
}

CK_RV DecryptUpdate(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    P11CipherContext *c = stage->cipher;
    CK_ULONG n = job.n, t = c->carryLen + stage->inLen, r = t % n;
    if (job.padding) {
        // Up to one block may be the last one, which only DecryptFinal can unpad, so it just joins
        // the carry. Unlike in encryption, the carry may thus hold a full n bytes.
        if (t <= n) {
            // Without an output pointer the call only reports length 0 and the input is not taken
            // in.
            if (stage->out) {
                memcpy(c->carry + c->carryLen, stage->in, stage->inLen);
                c->carryLen = t;
            }
            *stage->outLen = 0;
            return CKR_OK;
        }
        // With n = 16 and t = 32, 16 bytes are decrypted and 16 kept. With t = 33, 32 are
        // decrypted and 1 kept, since the later byte proves the second block is not the last.
        if (r == 0)
            r = n; // a padded decryption holds the last block back
    }
    CK_ULONG s = t - r;
    if (p11_length_rule(stage->out, stage->outLen, s, &rv))
        return rv;
    Joined all;
    rv = Join(c, stage->in, stage->inLen, &all);
    if (rv != CKR_OK)
        return rv;
    uint8_t chain[P11_MAX_IV];
    if (s > 0) {
        // CBC decryption chains on ciphertext, so the block comes from the input side, where
        // EncryptUpdate takes it from the output.
        memcpy(chain, all.data + s - n, n); // the last ciphertext block processed
        rv = Run(&job, false, all.data, s, stage->out);
    }
    if (rv == CKR_OK)
        rv = WriteBack(c, &job, s ? chain : nullptr, all.data + s, r);
    if (rv == CKR_OK)
        *stage->outLen = s;
    return rv;
}

CK_RV DecryptFinal(P11Stage *stage)
{
    P11CipherJob job;
    CK_RV rv = BuildJob(stage, &job);
    if (rv != CKR_OK)
        return rv;
    P11CipherContext *c = stage->cipher;
    CK_ULONG n = job.n;
    if (!job.padding) {
        if (c->carryLen)
            return CKR_DATA_LEN_RANGE;
        *stage->outLen = 0;
        return CKR_OK;
    }
    // DecryptUpdate leaves between 1 and n bytes after any input. Less than n means the ciphertext
    // was empty or not whole blocks: 40 bytes with n = 16 leave 8.
    if (c->carryLen != n)
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // A whole block of room is required, though at most n - 1 bytes are returned.
    if (p11_length_rule(stage->out, stage->outLen, n, &rv))
        return rv;
    uint8_t block[P11_MAX_IV];
    rv = Run(&job, false, c->carry, n, block);
    CK_ULONG kept = 0;
    if (rv == CKR_OK)
        rv = Unpad(block, n, n, &kept);
    if (rv == CKR_OK) {
        memcpy(stage->out, block, kept);
        *stage->outLen = kept;
    }
    KvMemSafeClear(block, sizeof(block));
    return rv;
}

// The job's IV field holds 64 bytes: a longer parameter is refused.
CK_RV Check(P11Stage *stage)
{
    // A stage without a mechanism structure passes.
    return stage->init && stage->init->ulParameterLen > P11_MAX_IV ? CKR_MECHANISM_PARAM_INVALID : CKR_OK;
}

} // namespace

CK_RV p11_pkcs5_pad(const uint8_t *in, CK_ULONG length, CK_ULONG n, uint8_t *out, CK_ULONG *outLen)
{
    // p runs from 1 to n, never 0, so padding can always be recognised and removed. n must not be
    // 0 and must fit in a byte, because p is also the fill value.
    CK_ULONG p = n - length % n;
    CK_RV rv = CKR_OK;
    // outLen is the room on entry and the padded length on success, so callers set it first.
    if (p11_length_rule(out, outLen, length + p, &rv))
        return rv;
    // memmove allows padding in place. The guard lets in be null when length is 0.
    if (length)
        memmove(out, in, length);
    memset(out + length, int(p), p);
    *outLen = length + p;
    return CKR_OK;
}

// The entries are positional, so a stage function must keep the slot that P11MechOps gives it. The
// last eight are null because only encryption and decryption are implemented here.
const P11MechOps g_p11BlockCipherOps = {
    0x0F,    Check,   Encrypt, EncryptUpdate, EncryptFinal, Decrypt, DecryptUpdate, DecryptFinal,
    nullptr, nullptr, nullptr, nullptr,       nullptr,      nullptr, nullptr,       nullptr,
};
