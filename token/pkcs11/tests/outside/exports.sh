#!/bin/bash
# The token library exports the 69 PKCS#11 names (the function list's 68
# and C_SetTokenInfo) beside the Slot function list; no other C_ name.
# usage: exports.sh <libKvTOLVEN> <cryptoki.h>
lib=$1 header=$2
want=$( (grep -oE '^    X\(C_[A-Za-z]+' "$header" | sed 's/^    X(//'; echo C_SetTokenInfo) | sort)
got=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^C_' | sort)
[ "$(wc -l <<<"$want")" = 69 ] || { echo "header lists $(wc -l <<<"$want") names"; exit 1; }
if [ "$want" != "$got" ]; then
    diff <(echo "$want") <(echo "$got")
    exit 1
fi
nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx SlotGetFunctionList || { echo "no SlotGetFunctionList"; exit 1; }
exit 0
