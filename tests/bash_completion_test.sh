#!/usr/bin/env bash
# The bash completion of pelmora-j1939-cli against the built program: commands, group commands, options of
# a command (global ones included), bus values and image files.
#   bash_completion_test.sh PROGRAM COMPLETION_SCRIPT
set -uo pipefail
program=$(realpath "$1")
source "$2"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/images/a.mch" "$work/images/b.txt"
cd "$work"

failures=0
# check "WORDS..." -- EXPECTED... : every expected word is offered; "!word" must not be.
check() {
    local -a words=()
    while [[ $1 != -- ]]; do words+=("$1"); shift; done
    shift
    COMP_WORDS=("$program" "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelmora_j1939_cli
    local offered=" ${COMPREPLY[*]} " expected
    for expected in "$@"; do
        if [[ $expected == !* ]]; then
            [[ $offered == *" ${expected#!} "* ]] || continue
        else
            [[ $offered == *" $expected "* ]] && continue
        fi
        echo "FAILED: [${words[*]}] offers [${COMPREPLY[*]}], expected $expected"
        failures=$((failures + 1))
    done
}

check "" -- find read write service reset od eeprom claim request-claims decode catalogue monitor help
check ee -- eeprom '!find'
check eeprom "" -- read write crc '!find'
check decode "" -- id name
check --json od "" -- read
check --bus sim "" -- find eeprom
check --bus s -- sim socketcan:can0 '!virtualcan:can0'
check write --n -- --node --no-verify '!--sa'
check eeprom read - -- -o --node --sa --bus --json --sdo-timeout-ms --help '!--verify'
check eeprom write x.mch --v -- --verify '!--node'
check - -- --bus --json --sdo-timeout-ms --help --version
check read --node "" -- '!find' '!--sa'
check eeprom read -o images/ -- images/a.mch '!images/b.txt'
check eeprom crc images/ -- images/a.mch '!images/b.txt'

if ((failures > 0)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "bash completion: all checks passed"
