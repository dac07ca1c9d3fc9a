#!/bin/bash
# Drives the shared service with the command-line tool: create, fault, trace.
set -e
tool=$1
socket=$2
id=$("$tool" --socket "$socket" create kind=hid2 ports=1.2 | sed -n 's/^id=//p')
[ -n "$id" ]
"$tool" --socket "$socket" fault id="$id" name=xfer_pipe count=1
"$tool" --socket "$socket" counters | grep -q '^refs=0$'
if "$tool" --socket "$socket" fault id="$id" name=no_such_fault 2>/dev/null; then
    echo "an unknown fault was accepted"; exit 1
fi
"$tool" --socket "$socket" remove id="$id"
