#!/bin/bash
# Starts the service that the tests of a CTest run share, unless one already
# answers on the socket: a repeated run of this test (ctest --repeat) keeps
# the one service instead of failing or starting a second.
set -u
daemon=$1 tool=$2 socket=$3
if "$tool" --socket "$socket" list >/dev/null 2>&1; then
    exit 0
fi
exec "$daemon" --socket "$socket" --daemon
