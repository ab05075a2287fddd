#!/usr/bin/env bash
# Runs a command in a private user and mount namespace with a binfmt_misc
# instance of its own (Linux 6.7 or later), in which every i386 ELF program
# goes to one interpreter: qemu's user-mode emulator, or a file that cannot be
# executed (a kernel that refuses 32-bit programs, simulated). Nothing is
# registered system-wide; the entry ends with the namespace's last process.
#
#   i386-namespace.sh probe                        exit 0 when such a namespace can be made
#   i386-namespace.sh emulate QEMU_I386 -- CMD...  i386 programs run under QEMU_I386
#   i386-namespace.sh refuse -- CMD...             i386 programs cannot be started
#
# Under `emulate` the command sees KORVEX_I386_MODE=qemu.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
binfmt=/proc/sys/fs/binfmt_misc

# Debian's entry for i386 ELF executables (qemu's own magic and mask).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

die() { echo "i386-namespace.sh: $*" >&2; exit 2; }

in_namespace() { unshare --user --map-root-user --mount bash "$here" inside "$@"; }

case ${1:-} in
  probe)
    in_namespace probe </dev/null >/dev/null 2>&1
    ;;
  emulate)
    [ $# -ge 4 ] && [ "$3" = -- ] || die "usage: i386-namespace.sh emulate QEMU_I386 -- CMD..."
    [ -x "$2" ] || die "no emulator at $2"
    qemu=$(realpath "$2")
    shift 3
    in_namespace emulate "$qemu" "$@"
    ;;
  refuse)
    [ $# -ge 3 ] && [ "$2" = -- ] || die "usage: i386-namespace.sh refuse -- CMD..."
    shift 2
    in_namespace refuse "$@"
    ;;
  inside)
    shift
    mount -t binfmt_misc binfmt_misc "$binfmt" || die "no binfmt_misc instance of its own here (Linux 6.7 or later)"
    case $1 in
      probe) exit 0 ;;
      emulate)
        # O: the emulator gets the program open; P: argv[0] as given; F: the
        # emulator is opened now, so it need not be reachable from every
        # mount namespace the programs see.
        printf ':korvex-i386:M::%s:%s:%s:OPF' "$magic" "$mask" "$2" >"$binfmt/register" ||
          die "could not register $2 for i386 programs"
        shift 2
        export KORVEX_I386_MODE=qemu
        exec "$@"
        ;;
      refuse)
        refused=$(mktemp /tmp/korvex-i386-refused.XXXXXX)
        printf ':korvex-i386:M::%s:%s:%s:P' "$magic" "$mask" "$refused" >"$binfmt/register" ||
          die "could not register the refusal"
        shift
        "$@"
        status=$?
        rm -f "$refused"
        exit $status
        ;;
    esac
    ;;
  *)
    die "usage: i386-namespace.sh probe | emulate QEMU_I386 -- CMD... | refuse -- CMD..."
    ;;
esac
