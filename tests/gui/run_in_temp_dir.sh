#!/bin/sh
# Runs a command in a new empty folder and removes the folder afterwards; the command's exit
# status is the script's.
dir="$(mktemp -d "${TMPDIR:-/tmp}/tarnovex-gui.XXXXXX")" || exit 1
cd "$dir" || exit 1
"$@"
status=$?
cd / && rm -rf "$dir"
exit $status
