// Version of the base library.
#include "kvbase.h"

extern "C" {

const char *KvCommonVersion(void)
{
    return "6.3.0.2";
}

uint32_t KvCommonVersionNumber(void)
{
    return 0x06030002u;
}

}
