#!/bin/bash
# Every libusb function the product's libraries import must be exported by
# the stand-in. Skipped (77) while none of those libraries is built.
standin=$1
shift
exports=$(nm -D --defined-only "$standin" | awk '{print $3}' | grep '^libusb_' | sort -u)
checked=0
missing=0
for lib in "$@"; do
    [ -f "$lib" ] || continue
    checked=1
    for sym in $(nm -D --undefined-only "$lib" | awk '{print $2}' | grep '^libusb_' | sort -u); do
        if ! grep -qx "$sym" <<<"$exports"; then
            echo "missing in the stand-in: $sym (needed by $lib)"
            missing=1
        fi
    done
done
[ $checked = 1 ] || { echo "no product library built yet"; exit 77; }
exit $missing
