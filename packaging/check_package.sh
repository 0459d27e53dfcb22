#!/usr/bin/env bash
# Checks the Debian package that CPack built, without installing it:
#   check_package.sh <dir with the .deb> <packaging source dir> <version> "<programs>" \
#     [<architecture> ["<emulator>"]]
# Lists it with dpkg-deb --contents, unpacks it into a temporary directory with
# dpkg-deb -x / -e, and compares what it holds with the sources.
# <architecture> (default: this machine's, dpkg --print-architecture) is the
# package's Architecture field and the machine its programs are built for.
# <emulator> (words, e.g. /usr/bin/qemu-aarch64-static) runs the packaged
# binary when it is built for another machine.
set -euo pipefail
dir=$1 src=$2 version=$3 programs=${4:-}
arch=${5:-$(dpkg --print-architecture)} emulator=${6:-}
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

shopt -s nullglob
debs=("$dir"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: expected one .deb in $dir, found ${#debs[@]}" >&2; exit 1; }
deb=${debs[0]}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Control fields.
[ "$(dpkg-deb --field "$deb" Package)" = vorlap ] || fail "package name"
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "version is not $version"
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ] || fail "architecture is not $arch: $(dpkg-deb --field "$deb" Architecture)"
[ "$(basename "$deb")" = "vorlap_${version}_${arch}.deb" ] || fail "file name is not vorlap_${version}_${arch}.deb"
if [ -n "$programs" ]; then
  dpkg-deb --field "$deb" Depends | grep -q 'libc6' || fail "Depends lacks the shared libraries: $(dpkg-deb --field "$deb" Depends)"
fi

# Listing: path, mode and owner of every file we ship.
dpkg-deb --contents "$deb" > "$tmp/contents"
expect_entry() {  # <mode> <path>
  grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$2\$" "$tmp/contents" || fail "no entry $1 root/root .$2"
}
expect_entry '-rw-r--r--' /etc/kivo/vorlap.yml
expect_entry '-rw-r--r--' /etc/default/vorlap
expect_entry '-rw-r--r--' /lib/systemd/system/vorlap.service
expect_entry '-rw-r--r--' /usr/share/doc/vorlap/operations.md
for p in $programs; do expect_entry '-rwxr-xr-x' "/usr/bin/$p"; done
expect_entry '-rw-r--r--' /usr/share/man/man8/vorlap.8.gz
expect_entry '-rw-r--r--' /usr/share/man/man1/vorlap_check_spool.1.gz
awk '{print $NF}' "$tmp/contents" |
  grep -vxE '\./((etc|etc/kivo|etc/default|lib|lib/systemd|lib/systemd/system|usr|usr/bin|usr/share|usr/share/doc|usr/share/doc/vorlap|usr/share/man|usr/share/man/man[18])/)?' |
  grep -vxE '\./(etc/kivo/vorlap\.yml|etc/default/vorlap|lib/systemd/system/vorlap\.service|usr/share/doc/vorlap/[a-z-]+\.md|usr/bin/[a-z_]+|usr/share/man/man[18]/[a-z_]+\.[18]\.gz)' \
  > "$tmp/extra" && { fail "unexpected entries:"; cat "$tmp/extra" >&2; }

# Maintainer files: the configuration files are conffiles, the scripts executable.
dpkg-deb -e "$deb" "$tmp/control"
diff -u <(sort "$src/conffiles") <(sort "$tmp/control/conffiles") || fail "conffiles differ"
for s in postinst prerm postrm; do
  [ -x "$tmp/control/$s" ] || fail "$s missing or not executable"
  sh -n "$tmp/control/$s" || fail "$s is not valid sh"
done

# postrm: remove keeps the buffer and the logs, purge removes them.
fake="$tmp/fake-root"
for d in lib/private/vorlap/buffer log/private/vorlap; do mkdir -p "$fake/var/$d"; done
ln -s private/vorlap "$fake/var/lib/vorlap"
ln -s private/vorlap "$fake/var/log/vorlap"
touch "$fake/var/lib/private/vorlap/buffer/position" "$fake/var/log/private/vorlap/vorlap.log"
DPKG_ROOT="$fake" sh "$tmp/control/postrm" remove >/dev/null
[ -f "$fake/var/lib/vorlap/buffer/position" ] || fail "postrm remove deleted the buffer"
DPKG_ROOT="$fake" sh "$tmp/control/postrm" purge >/dev/null
left=$(find "$fake/var" -name '*vorlap*')
[ -z "$left" ] || fail "postrm purge left: $left"

# Unpacked files equal their sources; every conffile is in the package.
dpkg-deb -x "$deb" "$tmp/root"
cmp "$src/vorlap.yml" "$tmp/root/etc/kivo/vorlap.yml" || fail "vorlap.yml differs"
cmp "$src/vorlap.default" "$tmp/root/etc/default/vorlap" || fail "environment file differs"
sed 's#@VORLAP_BINDIR@#/usr/bin#; s#@VORLAP_DOCDIR@#/usr/share/doc/vorlap#' "$src/vorlap.service.in" |
  cmp - "$tmp/root/lib/systemd/system/vorlap.service" || fail "unit differs"
while read -r f; do [ -f "$tmp/root$f" ] || fail "conffile $f not in the package"; done < "$tmp/control/conffiles"

# The manual pages are the sources, and man renders them without a warning.
for page in man8/vorlap.8 man1/vorlap_check_spool.1; do
  shipped="$tmp/root/usr/share/man/$page.gz"
  gzip -dc "$shipped" | cmp - "$src/man/${page#*/}" || fail "manual page $page differs from its source"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$shipped" 2>&1 >/dev/null) || fail "man -l $page failed"
    [ -z "$warnings" ] || fail "man -l $page warns: $warnings"
    MANWIDTH=80 man -l "$shipped" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man -l $page renders no EXIT STATUS"
  else
    fail "man is not installed (scripts/deps.sh installs man-db)"
  fi
done

# Every program is an ELF executable for the package's architecture.
case $arch in
  amd64) machine='x86-64' ;;
  arm64) machine='ARM aarch64' ;;
  *) machine='' ; fail "no ELF machine known for architecture $arch" ;;
esac
for p in $programs; do
  desc=$(file -b "$tmp/root/usr/bin/$p")
  [[ -n $machine && $desc == ELF\ 64-bit\ LSB\ *,\ $machine,* ]] || fail "/usr/bin/$p is not an ELF program for $arch: $desc"
done

# The configuration sets the required scrape interval; the environment file
# does not set the vehicle identity (an empty value would count as set).
grep -qE '^scrape_interval: *[0-9.]+(ns|us|ms|s|m|h)' "$tmp/root/etc/kivo/vorlap.yml" || fail "no scrape_interval with a unit"
grep -qE '^KIVO_RSU_(NR|TYPE)=' "$tmp/root/etc/default/vorlap" && fail "environment file sets a vehicle identity"
grep -qx 'OTEL_EXPORTER_OTLP_COMPRESSION=gzip' "$tmp/root/etc/default/vorlap" || fail "environment file does not turn gzip on"

# The unit starts the packaged binary with the packaged configuration and
# environment file; systemd accepts it (when systemd-analyze is there).
unit="$tmp/root/lib/systemd/system/vorlap.service"
grep -qx 'EnvironmentFile=/etc/default/vorlap' "$unit" || fail "unit: EnvironmentFile"
grep -qx 'ExecStart=/usr/bin/vorlap -config /etc/kivo/vorlap.yml' "$unit" || fail "unit: ExecStart"
grep -qx 'ExecStartPre=/usr/bin/vorlap -check-config -config /etc/kivo/vorlap.yml' "$unit" || fail "unit: ExecStartPre"
grep -qx 'KillSignal=SIGTERM' "$unit" || fail "unit: KillSignal"
grep -qx 'Restart=on-failure' "$unit" || fail "unit: Restart"
# The export buffer of the packaged configuration lies in the unit's state
# directory, the one place besides the logs the service may write.
grep -qx 'StateDirectory=vorlap' "$unit" || fail "unit: StateDirectory"
grep -qE '^  directory: /var/lib/vorlap/buffer$' "$tmp/root/etc/kivo/vorlap.yml" || fail "no buffer.directory in the state directory"
nofile=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
[ -n "$nofile" ] && [ "$nofile" -ge 256 ] || fail "unit: LimitNOFILE must leave room beyond 64 health connections and 64 reserved"
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[ -n "$stop" ] && [ "$stop" -gt 40 ] || fail "unit: TimeoutStopSec must exceed 10 s HTTP + 30 s export"
if [[ " $programs " == *" vorlap "* ]]; then
  if command -v systemd-analyze >/dev/null; then
    sed "s#/usr/bin/vorlap#$tmp/root/usr/bin/vorlap#" "$unit" > "$tmp/vorlap.service"
    systemd-analyze verify "$tmp/vorlap.service" || fail "systemd-analyze verify"
  fi
  # The binary's default configuration path is the packaged one; help needs
  # no vehicle identity.
  # shellcheck disable=SC2086 # the emulator's words
  env -u KIVO_RSU_TYPE -u KIVO_RSU_NR $emulator "$tmp/root/usr/bin/vorlap" -h 2> "$tmp/usage" && grep -q '(default "/etc/kivo/vorlap.yml")' "$tmp/usage" ||
    fail "vorlap -h: $(cat "$tmp/usage")"
fi

[ $failures -eq 0 ] || exit 1
echo "package $deb: ok"
