#!/usr/bin/env bash
# The ceremony image boots: tools/make-ceremony-image builds it, qemu boots it (no KVM,
# BIOS, a network card of each common kind attached to nothing), and its self-test on the
# serial console shows keysplit's version and no network interface but lo; Ctrl+Alt+Del then
# powers it off.
#
#   tests/image_test.sh [--iso FILE] [-- options of make-ceremony-image]
#       --iso FILE       boot this ISO instead of building one
#   tests/image_test.sh --reproducible [-- options of make-ceremony-image]
#       builds the image twice from scratch and compares the two ISOs' SHA-256
#
# KEYSPLIT_IMAGE_BOOT_SECONDS (default 300) bounds the wait for the self-test's marker; on
# none, the serial console's last lines are printed. Runs as root, as the build does.
set -uo pipefail
source_tree=$(cd "$(dirname "$0")/.." && pwd)
iso=
reproducible=
build_options=()
while (($#)); do
    case $1 in
        --iso)
            iso=${2:?--iso needs a file}
            shift 2
            ;;
        --reproducible)
            reproducible=1
            shift
            ;;
        --)
            shift
            build_options=("$@")
            break
            ;;
        *)
            echo "usage: tests/image_test.sh [--iso FILE | --reproducible] [-- build options]" >&2
            exit 2
            ;;
    esac
done
marker=KEYSPLIT-IMAGE-SELF-TEST-DONE
boot_seconds=${KEYSPLIT_IMAGE_BOOT_SECONDS:-300}
scratch=$(mktemp -d /var/tmp/keysplit-image-test.XXXXXX)
qemu_pid=
cleanup() {
    [[ -n $qemu_pid ]] && kill "$qemu_pid" 2>/dev/null
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

build() { # $1: output folder; prints the ISO's path
    local log=$scratch/build-$(basename "$1").log
    local start=$SECONDS
    if ! "$source_tree/tools/make-ceremony-image" --output "$1" "${build_options[@]}" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "FAIL: tools/make-ceremony-image failed" >&2
        return 1
    fi
    echo "build: $((SECONDS - start)) s" >&2
    ls "$1"/keysplit-ceremony-*-amd64.iso
}

if [[ -n $reproducible ]]; then
    first=$(build "$scratch/first") || exit 1
    second=$(build "$scratch/second") || exit 1
    a=$(sha256sum <"$first" | cut -d' ' -f1)
    b=$(sha256sum <"$second" | cut -d' ' -f1)
    echo "first:  $a"
    echo "second: $b"
    if [[ $a != "$b" ]]; then
        echo "FAIL: two builds of the same tree differ"
        cmp "$first" "$second" | head -n 1
        exit 1
    fi
    if ! cmp -s "$first.manifest" "$second.manifest"; then
        echo "FAIL: the two builds' manifests differ"
        diff "$first.manifest" "$second.manifest" | head -n 20
        exit 1
    fi
    echo "PASS: the same ISO twice"
    exit 0
fi

[[ -n $iso ]] || iso=$(build "$scratch/image") || exit 1
[[ -f $iso ]] || {
    echo "FAIL: no ISO $iso"
    exit 1
}
version=$(basename "$iso")
version=${version#keysplit-ceremony-}
version=${version%-amd64.iso}

serial=$scratch/serial.log
monitor=$scratch/monitor.sock
: >"$serial"
qemu-system-x86_64 -accel tcg -m 1024 -smp 1 -cdrom "$iso" -boot d -display none \
    -serial "file:$serial" -monitor "unix:$monitor,server,nowait" -no-reboot \
    -device e1000 -device virtio-net-pci -nic none 2>"$scratch/qemu.log" &
qemu_pid=$!
start=$SECONDS
while ! grep -q "$marker" "$serial"; do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
        cat "$scratch/qemu.log"
        echo "FAIL: qemu ended before the self-test's marker; the serial console's last lines:"
        tail -n 40 "$serial"
        exit 1
    fi
    if ((SECONDS - start > boot_seconds)); then
        echo "FAIL: no self-test marker within $boot_seconds s; the serial console's last lines:"
        tail -n 40 "$serial"
        exit 1
    fi
    sleep 1
done
echo "boot to marker: $((SECONDS - start)) s"
lines=$(tr -d '\r' <"$serial" | grep -a -E '^(keysplit|net-interfaces|image-manifest)')
printf '%s\n' "$lines"

status=0
if ! grep -q -x "keysplit-version: keysplit $version" <<<"$lines"; then
    echo "FAIL: the self-test shows no keysplit $version"
    status=1
fi
if ! grep -q -x "net-interfaces: lo" <<<"$lines"; then
    echo "FAIL: network interfaces other than lo, or none listed"
    status=1
fi

# Ctrl+Alt+Del, the keyboard's way to power the laptop off.
python3 - "$monitor" <<'EOF'
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"sendkey ctrl-alt-delete\n")
time.sleep(1)
s.close()
EOF
for ((i = 0; i < 120; i++)); do
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 1
done
if kill -0 "$qemu_pid" 2>/dev/null; then
    echo "FAIL: still running 120 s after Ctrl+Alt+Del; the serial console's last lines:"
    tail -n 20 "$serial"
    status=1
elif ! grep -a -q "reboot: Power down" "$serial"; then
    echo "FAIL: Ctrl+Alt+Del ended the machine without powering it off:"
    tail -n 5 "$serial"
    status=1
else
    echo "powered off $((SECONDS - start)) s after start"
fi
qemu_pid=
((status == 0)) && echo "PASS: the image boots, shows keysplit $version and lo alone, and powers off"
exit $status
