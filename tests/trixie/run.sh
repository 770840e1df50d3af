#!/usr/bin/env bash
# run.sh COMMAND [ARG...]: run COMMAND in the Debian 13 tools root
# (../toolroot/run.sh trixie, which tells what the root sees; TRIXIE_ROOT_DIR
# and TRIXIE_BIND as there).
exec "$(dirname "$0")/../toolroot/run.sh" trixie "$@"
