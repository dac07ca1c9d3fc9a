// Session-key results of the 16-byte block ciphers (SM4, AES) against OpenSSL,
// through the driver and the virtual token's type-2 card.
#include "type2_skeys_fixture.h"

namespace {

using namespace skeys;

TEST_F(SKeysVtokenTest, Sm4EqualsOpenssl) { EqualsOpenssl(kAlgs[0]); }
TEST_F(SKeysVtokenTest, Aes128EqualsOpenssl) { EqualsOpenssl(kAlgs[1]); }
TEST_F(SKeysVtokenTest, Aes192EqualsOpenssl) { EqualsOpenssl(kAlgs[2]); }
TEST_F(SKeysVtokenTest, Aes256EqualsOpenssl) { EqualsOpenssl(kAlgs[3]); }

} // namespace
