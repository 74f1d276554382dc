#!/bin/sh
# The manual page renders without a single warning. Skipped (77) where man is not installed.
# Usage: man-page.sh PAGE
set -eu
command -v man > /dev/null || { echo "man is not installed"; exit 77; }
warnings=$(MANWIDTH=80 man -l --warnings "$1" 2>&1 > /dev/null) || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
lines=$(MANWIDTH=80 man -l "$1" 2> /dev/null | wc -l)
echo "$1 renders without warnings ($lines lines)"
