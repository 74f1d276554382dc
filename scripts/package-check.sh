#!/bin/bash
# Builds the Debian package as Debian builds them (dpkg-buildpackage with debhelper, from a copy
# of the source tree), checks it with lintian, installs it with dpkg, and checks the installed
# result: the programs, a recording from the virtual cable box as the service's user, the
# client's exit statuses, the manual page, the systemd units, an upgrade in place, removal and
# purge. Run as root (or with sudo at hand) after scripts/install-dependencies.sh; it reads
# nothing from standard input. Exits non-zero at the first failed check.
set -euo pipefail
cd "$(dirname "$0")/.."

package=orvane-firewire-encoder
user=orvane-encoder
daemon=/usr/sbin/orvane-firewire-encoder
ctl=/usr/bin/orvane-encoder-ctl
unitdir=/lib/systemd/system
wants=/etc/systemd/system/multi-user.target.wants/orvane-firewire-encoder.service
jobs=${ORVANE_PACKAGE_JOBS:-$(nproc)}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

checks=0
pass() {
  checks=$((checks + 1))
  echo "ok: $*"
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null || true
  fi
  $sudo rm -rf "$work"
}
trap cleanup EXIT

# ---- Build the package ----
# dpkg-buildpackage builds in the tree it is given and writes the packages into that tree's
# parent: so it gets a copy of the sources (as committed, with the changes not yet committed)
# inside a directory of this run's own, and neither the repository nor its parent is touched.
version=$(sed -n 's/^project(orvane-firewire-encoder VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
src="$work/$package-$version"
mkdir "$src"
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' path; do [ -e "$path" ] && printf '%s\0' "$path"; done |
    tar -cf - --null -T - | tar -xf - -C "$src"
else
  tar -cf - --exclude='./build*' --exclude=./.git . | tar -xf - -C "$src"
fi
(cd "$src" && dpkg-buildpackage -b -us -uc -j"$jobs" < /dev/null > "$work/build.log" 2>&1) ||
  { tail -n 60 "$work/build.log"; fail "dpkg-buildpackage -b -us -uc"; }
deb=$(ls "$work/${package}_${version}_"*.deb)
pass "dpkg-buildpackage built $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  fail "the package is version $(dpkg-deb -f "$deb" Version), the project $version:" \
    "debian/changelog and CMakeLists.txt disagree"
pass "the package's version is the project's, $version"

# lintian: not one error or warning (informational tags are allowed).
status=0
lintian --fail-on error,warning "$deb" > "$work/lintian.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q '^[EW]: ' "$work/lintian.log"; then
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings (exit status $status)"
fi
pass "lintian reports no error and no warning"

depends=$(dpkg-deb -f "$deb" Depends)
# The backend makes its CMP connections and receives isochronous packets itself, over
# libraw1394, so libiec61883 is not among the run-time dependencies; systemd-sysusers makes the
# service's user.
for dependency in libraw1394 libavc1394 libstdc++6 libc6 systemd-sysusers; do
  grep -q "$dependency" <<< "$depends" || fail "Depends lacks $dependency: $depends"
done
if grep -q libiec61883 <<< "$depends"; then fail "Depends names libiec61883: $depends"; fi
pass "Depends (from dpkg-shlibdeps and debhelper): $depends"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/orvane-firewire-encoder ./usr/bin/orvane-encoder-ctl \
  ./usr/share/man/man8/orvane-firewire-encoder.8.gz ./usr/share/man/man1/orvane-encoder-ctl.1.gz \
  ./etc/orvane-firewire-encoder/orvane-firewire-encoder.conf \
  ./usr/share/doc/orvane-firewire-encoder/copyright \
  ./usr/share/doc/orvane-firewire-encoder/changelog.gz \
  ./usr/share/doc/orvane-firewire-encoder/examples/orvane-firewire-encoder.conf \
  ./usr/share/doc/orvane-firewire-encoder/examples/recording-directory.conf \
  ./usr/share/doc/orvane-firewire-encoder/examples/allow-media-server.conf \
  ./lib/systemd/system/orvane-firewire-encoder.service \
  ./lib/systemd/system/orvane-firewire-encoder@.service \
  ./usr/lib/sysusers.d/orvane-firewire-encoder.conf \
  ./lib/udev/rules.d/60-orvane-firewire-encoder.rules; do
  grep -q " $path\$" <<< "$contents" || fail "package lacks $path"
done
pass "package holds the programs, manual pages, configuration, units, sysusers and udev files"
conffiles=$(dpkg-deb -I "$deb" conffiles)
grep -qx /etc/orvane-firewire-encoder/orvane-firewire-encoder.conf <<< "$conffiles" ||
  fail "the configuration file is not a conffile"
pass "the configuration file is a conffile"
# The maintainer scripts are debhelper's, with the project's few lines around them.
dpkg-deb -e "$deb" "$work/control"
grep -q "^# Automatically added by dh_installsysusers" "$work/control/postinst" ||
  fail "postinst has no part from dh_installsysusers"
for script in postinst prerm postrm; do
  grep -q "^# Automatically added by dh_installsystemd" "$work/control/$script" ||
    fail "$script has no part from dh_installsystemd"
done
pass "postinst, prerm and postrm carry dh_installsysusers' and dh_installsystemd's parts"

# ---- Install ----
$sudo dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
[ "$(dpkg-query -W -f='${Status}' "$package")" = "install ok installed" ] ||
  fail "$package is not installed"
pass "dpkg -i installed $package $(dpkg-query -W -f='${Version}' "$package")"
[ -L "$wants" ] || fail "the first installation did not enable orvane-firewire-encoder.service"
pass "the first installation enabled orvane-firewire-encoder.service"
getent passwd "$user" > /dev/null || fail "no user $user"
[[ " $(id -nG "$user") " == *" video "* ]] || fail "$user is not in group video"
pass "user $user exists, in group video"

help=$("$daemon" --help) || fail "$daemon --help exited with $?"
expected=$'--list: list connected FireWire devices\n--configfile <file>: read configuration from file'
[ "$help" = "$expected" ] || fail "$daemon --help printed: $help"
pass "$daemon --help"

# ---- The installed daemon, run as the service's user, with a virtual cable box ----
recordings="$work/recordings"
mkdir -p "$recordings"
$sudo chown "$user" "$recordings"
chmod 755 "$work"
# setpriv executes the daemon itself (no process in between), so that signals reach it.
as_user=($sudo setpriv --reuid="$user" --regid="$user" --init-groups --)

port_in_use() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
start_daemon() {
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    "${as_user[@]}" "$daemon" --configfile /etc/orvane-firewire-encoder/orvane-firewire-encoder.conf \
      --simulateddevice "" --portnumber "$port" --channelchangedelay 0 \
      > "$work/daemon.out" 2> "$work/daemon.err" &
    daemon_pid=$!
    for _ in $(seq 100); do
      grep -q "^Starting OrvaneFirewireNetworkEncoder" "$work/daemon.out" && return 0
      kill -0 "$daemon_pid" 2> /dev/null || break
      sleep 0.1
    done
    kill -KILL "$daemon_pid" 2> /dev/null || true
    wait "$daemon_pid" 2> /dev/null || true
    grep -q "Failed to set socket address" "$work/daemon.err" || break
  done
  cat "$work/daemon.out" "$work/daemon.err"
  fail "the installed daemon did not start listening"
}
start_daemon
pass "installed daemon listens on port $port as $user (with the installed configuration)"

# ctl <expected status> <expected reply> <command words...>
ctl() {
  local want_status=$1 want_reply=$2 status=0 reply
  shift 2
  reply=$("$ctl" "127.0.0.1:$port" "$@" 2> "$work/ctl.err") || status=$?
  [ "$status" -eq "$want_status" ] ||
    fail "orvane-encoder-ctl $* exited with $status, not $want_status ($reply $(cat "$work/ctl.err"))"
  [ -z "$want_reply" ] || [ "$reply" = "$want_reply" ] ||
    fail "orvane-encoder-ctl $* replied '$reply', not '$want_reply'"
  last_reply=$reply
}
ctl 0 "2.1" VERSION
ctl 1 "Error 'Not Recording'" STOP
file="$recordings/check.ts"
ctl 0 "OK" START "FireWire Box Cable|5|0|$file|Great"
sleep 1
ctl 0 "" GET_FILE_SIZE "$file"
recorded=$last_reply
[[ "$recorded" =~ ^[0-9]+$ ]] && [ "$recorded" -gt 0 ] ||
  fail "GET_FILE_SIZE replied '$recorded' after a second of recording"
ctl 0 "OK" STOP
pass "orvane-encoder-ctl: VERSION 2.1 (status 0), STOP without recording (status 1)," \
  "START, GET_FILE_SIZE $recorded after 1 s, STOP"

size=$(stat -c %s "$file")
[ "$size" -gt 0 ] && [ $((size % 188)) -eq 0 ] || fail "$file has $size bytes"
[ "$(head -c 1 "$file" | od -An -tx1 | tr -d ' ')" = 47 ] || fail "$file does not begin with 0x47"
if command -v ffprobe > /dev/null; then
  format=$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$file") ||
    fail "ffprobe cannot read $file"
  [ "$format" = mpegts ] || fail "ffprobe sees $format in $file"
  pass "recording $file: $size bytes of whole packets, ffprobe: $format"
else
  pass "recording $file: $size bytes of whole packets"
fi

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" -eq 0 ] || fail "the daemon exited with $status on SIGTERM"
pass "SIGTERM ends the daemon with status 0"

status=0
"$ctl" "127.0.0.1:$port" NOOP > /dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || fail "orvane-encoder-ctl without an encoder exited with $status, not 2"
status=0
"$ctl" > /dev/null 2> "$work/ctl.err" || status=$?
[ "$status" -eq 2 ] && grep -q "^usage: orvane-encoder-ctl HOST\[:PORT\] COMMAND" "$work/ctl.err" ||
  fail "orvane-encoder-ctl without arguments: status $status, $(cat "$work/ctl.err")"
pass "orvane-encoder-ctl exits 2 when it cannot connect and on a usage error"

# ---- Manual pages ----
check_page() { # check_page <name> <section> <headings...>
  local name=$1 section=$2 page heading
  shift 2
  if ! page=$(man -w "$section" "$name" 2> /dev/null); then
    # Minimal images tell dpkg to leave manual pages out; then check the package's own copy.
    grep -rqs "path-exclude.*/usr/share/man" /etc/dpkg/dpkg.cfg.d/ || fail "man -w finds no $name"
    [ -d "$work/extracted" ] || dpkg-deb -x "$deb" "$work/extracted"
    page="$work/extracted/usr/share/man/man$section/$name.$section.gz"
    echo "note: dpkg excludes /usr/share/man here; checking the page inside the package"
  fi
  MANWIDTH=80 man -l --warnings "$page" > "$work/man.txt" 2> "$work/man.err" ||
    fail "man -l $page: $(cat "$work/man.err")"
  [ ! -s "$work/man.err" ] || fail "man -l $page warns: $(cat "$work/man.err")"
  for heading in "$@"; do
    grep -q "^$heading" "$work/man.txt" || fail "$page has no $heading"
  done
  pass "man -l $page renders without warnings ($(wc -l < "$work/man.txt") lines)"
}
check_page orvane-firewire-encoder 8 SYNOPSIS OPTIONS SETTINGS "CONFIGURATION FILE" \
  "COMMAND PROTOCOL" DIAGNOSTICS "EXIT STATUS" FILES EXAMPLES
check_page orvane-encoder-ctl 1 SYNOPSIS "EXIT STATUS" EXAMPLES

# ---- systemd units ----
if command -v systemd-analyze > /dev/null; then
  $sudo tee /etc/orvane-firewire-encoder/package-check.conf < /dev/null > /dev/null
  for unit in orvane-firewire-encoder.service orvane-firewire-encoder@package-check.service; do
    status=0
    $sudo systemd-analyze verify "$unit" > "$work/verify.log" 2>&1 || status=$?
    # Outside a booted system, verify also reports on units and paths that are not ours (and a
    # chroot may lack what a machine has); only what names our units counts.
    if grep -i "orvane" "$work/verify.log" | grep -v "^$" > "$work/verify.ours"; then
      cat "$work/verify.log"
      $sudo rm -f /etc/orvane-firewire-encoder/package-check.conf
      fail "systemd-analyze verify $unit"
    fi
    [ "$status" -eq 0 ] || echo "note: systemd-analyze verify $unit exited $status:" \
      "$(tr '\n' ' ' < "$work/verify.log")"
    pass "systemd-analyze verify $unit"
  done
  $sudo rm -f /etc/orvane-firewire-encoder/package-check.conf
  # Built with libsystemd (scripts/install-dependencies.sh installs it), the daemon reports its
  # readiness and pings its watchdog, and the units wait for the one and watch the other.
  for unit in orvane-firewire-encoder.service orvane-firewire-encoder@.service; do
    for line in Type=notify WatchdogSec= LimitNOFILE=; do
      grep -q "^$line" "$unitdir/$unit" || fail "$unit has no $line"
    done
  done
  pass "the units are Type=notify with a watchdog and a raised descriptor limit"
  exposure=$(systemd-analyze security --offline=yes "$unitdir/orvane-firewire-encoder.service" 2>&1 |
    grep -i "overall exposure" || true)
  [ -z "$exposure" ] || echo "     systemd-analyze security: ${exposure#→ }"
else
  echo "skipped: systemd-analyze is not installed"
fi
if [ -d /run/systemd/system ]; then
  # A booted system: the package has started the default service, sandbox and all.
  reply=""
  for _ in $(seq 50); do
    reply=$("$ctl" localhost VERSION 2> /dev/null) && break
    sleep 0.2
  done
  if ! systemctl is-active --quiet orvane-firewire-encoder.service || [ "$reply" != "2.1" ]; then
    systemctl status --no-pager orvane-firewire-encoder.service || true
    journalctl --no-pager -n 30 -u orvane-firewire-encoder.service || true
    fail "orvane-firewire-encoder.service does not run and answer VERSION on port 6969"
  fi
  pass "orvane-firewire-encoder.service runs as $(ps -o user= -p "$(systemctl show -p MainPID \
    --value orvane-firewire-encoder.service)") and answers VERSION on port 6969"
fi

# ---- Upgrade in place, removal, purge ----
$sudo dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i over itself"; }
pass "dpkg -i over the installed package (the upgrade path)"
$sudo dpkg -r "$package" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[ ! -e "$daemon" ] && [ -e /etc/orvane-firewire-encoder/orvane-firewire-encoder.conf ] ||
  fail "dpkg -r left the program or took the configuration"
$sudo dpkg --purge "$package" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "purge"; }
[ ! -e /etc/orvane-firewire-encoder/orvane-firewire-encoder.conf ] ||
  fail "purge left the configuration"
[ ! -L "$wants" ] || fail "purge left $wants"
pass "dpkg -r keeps the configuration, dpkg --purge removes it and the unit's enablement"

# Leave the package installed, as a machine that has passed this check would have it.
$sudo dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i again"; }
echo "package-check: $checks checks passed ($(basename "$deb"))"
