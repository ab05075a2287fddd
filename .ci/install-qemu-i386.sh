#!/usr/bin/env bash
# Fetches qemu's static user-mode emulator of i386 (qemu-i386, about 11 MB)
# for a machine whose kernel refuses 32-bit programs, so that the x86 tier
# runs Wine's 32-bit side under emulation (cmake/wine-env.sh). It needs qemu 9
# or later (older ones map MAP_FIXED_NOREPLACE ranges elsewhere and Wine's
# loader hangs): qemu-user 10 from bookworm-backports (there its binaries are
# static; qemu-user-static is an empty transitional package), through an apt
# configuration of its own (its sources list, state and cache under DIR), so
# the machine's apt sources and package database stay as they are. Only the
# one binary is kept.
#
#   .ci/install-qemu-i386.sh [DIR]    default DIR: ~/.cache/korvex/qemu
#
# Prints the binary's path. Does nothing when DIR already holds it.
# Environment: KORVEX_QEMU_MIRROR (default http://deb.debian.org/debian).
set -euo pipefail

dir=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/korvex/qemu}
binary=$dir/qemu-i386
mirror=${KORVEX_QEMU_MIRROR:-http://deb.debian.org/debian}
minimum_major=9

major_of() { "$1" --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\)\..*/\1/p'; }

if [ -x "$binary" ] && [ "$(major_of "$binary")" -ge $minimum_major ] 2>/dev/null; then
  echo "$binary"
  exit 0
fi

work=$dir/apt
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/etc/preferences.d" "$work/extract"
: >"$work/status"
cat >"$work/sources.list" <<EOF
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm-backports main
EOF
apt_options=(
  -o Dir::Etc::SourceList="$work/sources.list"
  -o Dir::Etc::SourceParts=-
  -o Dir::Etc::Preferences="$work/etc/preferences"
  -o Dir::Etc::PreferencesParts="$work/etc/preferences.d"
  -o Dir::State::Lists="$work/lists"
  -o Dir::State::Status="$work/status"
  -o Dir::Cache="$work"
  -o Dir::Cache::Archives="$work/archives"
  -o APT::Architecture=amd64
  -o APT::Architectures=amd64
  -o Debug::NoLocking=1
  -o APT::Sandbox::User=root
)
echo "install-qemu-i386: fetching qemu-user from bookworm-backports into $dir" >&2
apt-get "${apt_options[@]}" -q update </dev/null >&2
(cd "$work/archives" && apt-get "${apt_options[@]}" -q download qemu-user </dev/null >&2)
deb=$(ls "$work/archives"/qemu-user_*.deb)
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/extract" ./usr/bin/qemu-i386
rm -f "$binary"
mv "$work/extract/usr/bin/qemu-i386" "$binary"
chmod 755 "$binary"
rm -rf "$work"

major=$(major_of "$binary")
if [ -z "$major" ] || [ "$major" -lt $minimum_major ]; then
  echo "install-qemu-i386: $binary is qemu ${major:-?}; Wine's 32-bit loader needs $minimum_major or later" >&2
  exit 1
fi
echo "$binary"
