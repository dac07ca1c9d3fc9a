// Session-key results of the 8-byte block ciphers (two- and three-key 3DES, DES) against OpenSSL,
// through the driver and the virtual token's type-2 card.
#include "type2_skeys_fixture.h"

namespace {

using namespace skeys;

TEST_F(SKeysVtokenTest, TwoKey3DesEqualsOpenssl) { EqualsOpenssl(kAlgs[4]); }
TEST_F(SKeysVtokenTest, ThreeKey3DesEqualsOpenssl) { EqualsOpenssl(kAlgs[5]); }
TEST_F(SKeysVtokenTest, DesEqualsOpenssl) { EqualsOpenssl(kAlgs[6]); }

} // namespace
