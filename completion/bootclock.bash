# bash completion for bootclock(8)
# shellcheck shell=bash
#
# bootclock takes switches only. Switches already on the command line are not
# offered again, and once --help or -h stands there nothing after it is read,
# so nothing more is offered.

_bootclock() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a given=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local word switch offer=''
    for word in "${given[@]}"; do
        case $word in
        --help | -h) return 0 ;;
        esac
    done
    for switch in --undo --extreme --lotto --force --singlecore --debug --help -h; do
        for word in "${given[@]}"; do
            [[ $word == "$switch" ]] && continue 2
        done
        offer+=" $switch"
    done
    mapfile -t COMPREPLY < <(compgen -W "$offer" -- "$cur")
}

complete -F _bootclock bootclock
