#!/usr/bin/env bash
# build-root.sh: make the Debian 13 (trixie) tools root, or reuse the cached
# one, and print its directory (../toolroot/build-root.sh trixie).
exec "$(dirname "$0")/../toolroot/build-root.sh" trixie
