#!/usr/bin/env bash
# Which program a desktop opens each kind of file with once Sveltor is installed beside a
# MIDI player, as GLib decides it: songs go on to the player, Mac files come to Sveltor.
#   default_apps.sh DESKTOP_ENTRY
set -euo pipefail
entry=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/sveltor-test-apps-XXXXXX")
trap 'rm -rf "$work"' EXIT
apps=$work/share/applications
mkdir -p "$apps" "$work/config"
cp "$entry" "$apps/"
# A MIDI player's entry as TiMidity++ installs one.
cat >"$apps/player.desktop" <<'END'
[Desktop Entry]
Type=Application
Name=Player
Exec=true %F
MimeType=audio/midi;audio/x-midi;
END
update-desktop-database "$apps"
# GLib passes over an entry whose program is not on the PATH.
mkdir "$work/bin"
printf '#!/bin/sh\n' >"$work/bin/sveltor"
chmod +x "$work/bin/sveltor"
export PATH=$work/bin:$PATH
# Only these entries, and no choice a user has made.
export XDG_DATA_HOME=$work/home XDG_DATA_DIRS=$work/share XDG_CONFIG_HOME=$work/config \
    XDG_CONFIG_DIRS=$work/config XDG_CURRENT_DESKTOP= LC_ALL=C.UTF-8
status=0
default_for() { gio mime "$1" | sed -n 's/^Default application for .*: //p'; }
expect() {
    local type=$1 wanted=$2 got
    got=$(default_for "$type")
    if [[ $got != "$wanted" ]]; then
        echo "$type opens with \"$got\", not \"$wanted\"" >&2
        status=1
    fi
}
expect audio/midi player.desktop
expect audio/x-midi player.desktop
name=$(basename "$entry")
for type in application/x-macbinary application/mac-binhex40 application/x-stuffit; do
    expect "$type" "$name"
done
exit $status
