// The type-1 hook block of this build. Entries 18, 21-23 and 26-28 stay
// empty: their operations end with KV_ERR_INVALID_DATA.
#include "kvtype1.h"
#include "type1_profile.h"

const BlkType1HookTag g_blkType1Hook = {
    sizeof(BlkType1HookTag),
    Type1HookTransmit,
    Type1HookReadDevAttr,
    Type1HookGetChallenge,
    Type1HookQueryAttr,
    Type1HookEncodePin,
    Type1HookCopyPin,
    Type1HookCopyPin,
    Type1HookBuildAuthCmd,
    Type1HookBuildAuthCmd2,
    Type1HookBuildExtAuthCmd,
    Type1HookBuildChangeKeyCmd,
    Type1HookBuildKeyUpdateCmd,
    Type1HookGetProfileParam,
    Type1HookSignWithConfirm,
    Type1HookRsaVerify,
    Type1HookSm2Verify,
    Type1HookGetKeyParam,
    nullptr,
    Type1HookBuildDevInfoTlv,
    Type1HookBuildChangeCmd,
    nullptr,
    nullptr,
    nullptr,
    Type1HookGetMode,
    Type1HookPrepareConfirm,
    nullptr,
    nullptr,
    nullptr,
};
