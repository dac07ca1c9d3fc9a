// A Slot test on the virtual token with a container whose signature key pair
// the test holds in OpenSSL: the recording driver reports it, signs the
// digests it is handed and verifies signatures with it; a cached user PIN can
// be switched on for the retries.
#pragma once

#include "key_crypto.h"
#include "slot_keys.h"
#include "slot_vtoken_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace slottest {

class KeyTest : public SlotVtokenTest {
protected:
    void TearDown() override
    {
        SlotHashSetAppend(nullptr);
        SlotVtokenTest::TearDown();
    }

    // Starts with a type-2 token (or a type-1 one) and a container 0 in
    // application 0 whose key of each spec is `key`, private part present.
    void StartWith(bool type1 = false)
    {
        type1 ? Type1Token() : Token();
        slot_ = StartWithOneSlot();
        app_ = SlotMakeAppHandle(slot_, 0);
        cnt_ = SlotMakeCntHandle(app_, 0);
        recdrv::OnDrvCntGetInfo([this](uint32_t, uint32_t, uint32_t, void *info) {
            BlkCntInfoTag rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.blkSignKey.u4Flags = keyFlags_;
            rec.blkExchangeKey.u4Flags = keyFlags_;
            rec.blkSignKey.u4Alg = rec.blkExchangeKey.u4Alg = record_.algorithm == 2 ? 1 : 0;
            std::memcpy(info, &rec, sizeof(rec));
            return KvResult(KV_OK);
        });
        recdrv::OnDrvCntReadPubKey([this](uint32_t, uint32_t, uint32_t, uint32_t, BlkAsymKeyTag *out) {
            *out = record_;
            return KvResult(KV_OK);
        });
        recdrv::OnDrvCntSignHash([this](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                        const uint8_t *digest, uint32_t len, uint32_t, uint8_t *sig,
                                        uint32_t *sigLen) {
            signedDigests_.emplace_back(digest, digest + len);
            keycrypto::Bytes rs = keycrypto::Sm2SignDigest(key_.p, digest, len);
            if (rs.size() != 64 || *sigLen < 64)
                return KvResult(KV_ERR_INVALID_DATA);
            std::memcpy(sig, rs.data(), 64);
            *sigLen = 64;
            return KvResult(KV_OK);
        });
        recdrv::OnDrvVerifySignHash([this](uint32_t, const BlkAsymKeyTag *, uint32_t, const uint8_t *digest,
                                           uint32_t len, const uint8_t *sig, uint32_t sigLen) {
            return sigLen == 64 && keycrypto::Sm2VerifyDigest(key_.p, digest, len, sig)
                       ? KvResult(KV_OK)
                       : KvResult(0xE0603009u);
        });
        recdrv::OnDrvCachePinGet([this](uint32_t slot, uint32_t, uint32_t, uint32_t, uint8_t *record) {
            BlkPinCacheTag rec;
            std::memset(&rec, 0, sizeof(rec));
            if (pinCached_) {
                ProductProfile *profile = nullptr;
                g_blkProductHook.HookGetProductProfile(&profile);
                SlotPinCacheEncrypt(slot, SlotPinCacheKeyPlace(profile),
                                    reinterpret_cast<const uint8_t *>("1234"), 4, &rec);
            }
            std::memcpy(record, &rec, sizeof(rec));
            return KvResult(KV_OK);
        });
        ProductProfile *profile = nullptr;
        ASSERT_EQ(KV_OK, g_blkProductHook.HookGetProductProfile(&profile));
        profile->u4PinCacheMode = KV_PIN_PLACE_PROCESS;
    }

    // The live context of the slot.
    BlkSlotCtxTag *Ctx()
    {
        void *buffer = nullptr;
        uint32_t size = sizeof(buffer);
        EXPECT_EQ(KV_OK, DevSlotGetProp(slot_, KV_SLOT_PROP_CONTEXT, &buffer, &size));
        return static_cast<BlkSlotCtxTag *>(buffer);
    }

    uint32_t Hash(uint32_t alg, const std::string &data, bool final = true)
    {
        uint32_t h = 0;
        EXPECT_EQ(KV_OK, SlotHashInit(slot_, alg, &h));
        EXPECT_EQ(KV_OK, SlotHashData(h, data.data(), uint32_t(data.size()), final ? 1 : 0));
        return h;
    }

    size_t CountOf(uint32_t op) { return recdrv::CallsOf(op).size(); }

    uint32_t slot_ = 0, app_ = 0, cnt_ = 0;
    uint32_t keyFlags_ = KV_CNT_KEY_PUBLIC | KV_CNT_KEY_PRIVATE;
    bool pinCached_ = false;
    keycrypto::Pkey key_{keycrypto::NewSm2()};
    BlkAsymKeyTag record_ = keycrypto::Sm2Record(key_.p);
    std::vector<keycrypto::Bytes> signedDigests_;
};

} // namespace slottest
