#!/bin/sh
# The example configuration is read without complaint, as shipped (everything commented out) and
# with every commented setting taken in, so that the examples it shows are valid settings.
# Usage: example-config.sh DAEMON CONFIGURATION SCRATCH-FILE
set -eu
daemon=$1 conf=$2 scratch=$3
help="--list: list connected FireWire devices
--configfile <file>: read configuration from file"

check() {
  out=$("$daemon" --configfile "$1" --help 2> "$scratch.err") || {
    echo "$daemon --configfile $1 --help exited with $?"
    exit 1
  }
  # A virtual box announces itself before the usage lines.
  if [ -s "$scratch.err" ] || [ "$(printf '%s\n' "$out" | tail -n 2)" != "$help" ]; then
    echo "$2 is not accepted:"
    cat "$scratch.err"
    exit 1
  fi
}

check "$conf" "the example configuration"
# Every "# key = value" of a setting becomes "key = value"; configfile is left out, since the file
# it names as an example does not exist.
sed -n '/^# configfile =/d; s/^# \([a-z0-9]*\) =\( .*\)\{0,1\}$/\1 =\2/p' "$conf" > "$scratch"
count=$(wc -l < "$scratch")
[ "$count" -ge 8 ] || { echo "only $count commented settings found in $conf"; exit 1; }
check "$scratch" "the example configuration with its $count settings taken in"
rm -f "$scratch" "$scratch.err"
echo "example configuration accepted, as shipped and with its $count settings"
