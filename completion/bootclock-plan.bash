# bash completion for bootclock-plan(8)
# shellcheck shell=bash
#
# Switches and options already on the command line are not offered again,
# and once --help or -h stands there nothing more is offered. After --config
# and --against file names are offered, after --outcome its three values,
# after --write and --remove the file of a trial boot. Once --current stands
# there no switch of a run is offered, and once --remove does only --config;
# once a switch of a run stands there, neither --current nor --remove is
# offered, and once --write or --against does, not --remove.

_bootclock_plan() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local -a given=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    local word switch offer=''
    local -a candidates=(--config --undo --extreme --lotto --force --singlecore --outcome
        --current --write --against --remove --help -h)
    case $prev in
    --config | --against)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    --outcome)
        mapfile -t COMPREPLY < <(compgen -W "lost won won-singlecore" -- "$cur")
        return 0
        ;;
    --write | --remove)
        mapfile -t COMPREPLY < <(compgen -W "tryboot.txt" -- "$cur")
        return 0
        ;;
    esac
    for word in "${given[@]}"; do
        case $word in
        --help | -h) return 0 ;;
        --remove) candidates=(--config) ;;
        --current)
            if [[ ${candidates[*]} != --config ]]; then
                candidates=(--config --current --write --against)
            fi
            ;;
        esac
    done
    for word in "${given[@]}"; do
        case $word in
        --undo | --extreme | --lotto | --force | --singlecore | --outcome)
            candidates=("${candidates[@]/--current/}")
            candidates=("${candidates[@]/--remove/}")
            ;;
        --write | --against) candidates=("${candidates[@]/--remove/}") ;;
        esac
    done
    for switch in "${candidates[@]}"; do
        for word in "${given[@]}"; do
            [[ $word == "$switch" ]] && continue 2
        done
        offer+=" $switch"
    done
    mapfile -t COMPREPLY < <(compgen -W "$offer" -- "$cur")
}

complete -F _bootclock_plan bootclock-plan
