#!/bin/bash
# Stops the shared service and waits until it has removed its socket. With no
# service left (a repeated run of this test) there is nothing to do.
set -u
tool=$1 socket=$2
"$tool" --socket "$socket" shutdown >/dev/null 2>&1 || true
for _ in $(seq 100); do
    [ -e "$socket" ] || exit 0
    sleep 0.05
done
echo "the service left its socket $socket behind" >&2
exit 1
