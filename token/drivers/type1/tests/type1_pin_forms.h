// The PIN operations of the type-1 operation table on a test's slot_, with
// the card forms of the PINs made by the driver: shared by the tests against
// the card in process and against the token service.
#pragma once

#include "kvtype1.h"
#include "type1_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t1pin {

template <class Base> class WithPinOps : public Base {
protected:
    // The card form of a PIN of type 1 (user) or 2 (SO), made by the driver.
    std::vector<uint8_t> Form(uint32_t pinType, const std::string &pin)
    {
        uint8_t out[64];
        uint32_t len = sizeof(out), type = pinType;
        EXPECT_EQ(0u, ops_.DrvPreparePin(this->slot_, &type, pin.data(), (uint32_t)pin.size(), out, &len));
        return std::vector<uint8_t>(out, out + len);
    }
    KvResult Verify(const std::string &pin)
    {
        std::vector<uint8_t> f = Form(1, pin);
        return ops_.DrvVerifyPin(this->slot_, 0, 1, f.data(), (uint32_t)f.size());
    }
    KvResult Change(uint32_t pinType, const std::string &from, const std::string &to)
    {
        std::vector<uint8_t> a = Form(pinType, from), b = Form(pinType, to);
        return ops_.DrvChangePin(this->slot_, 0, pinType, a.data(), (uint32_t)a.size(), b.data(),
                                 (uint32_t)b.size());
    }
    KvResult Unblock(const std::string &so, const std::string &user)
    {
        std::vector<uint8_t> a = Form(2, so), b = Form(1, user);
        return ops_.DrvUnblockPin(this->slot_, 0, a.data(), (uint32_t)a.size(), b.data(), (uint32_t)b.size());
    }
    // The remote unblock with record and the card form of the new user PIN,
    // the profile's type-1 mode 2 meanwhile.
    KvResult UnblockRemote(BlkRemoteUnblockTag &record, const std::vector<uint8_t> &form)
    {
        ProductProfile *profile = nullptr;
        EXPECT_EQ(0u, Type1Profile(&profile));
        if (!profile)
            return KV_ERR_INVALID_DATA;
        const uint32_t mode = profile->u4Type1Mode;
        profile->u4Type1Mode = 2;
        KvResult rc = ops_.DrvUnblockPinRemote(this->slot_, 0, &record, nullptr, 0, form.data(), 16);
        profile->u4Type1Mode = mode;
        return rc;
    }

    BlkDrvFunTag ops_ = {};
};

} // namespace t1pin
