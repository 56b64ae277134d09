#!/usr/bin/env bash
# The bash completion of pelmora-j1939-cli as the build makes it, against the built program: every command
# and every option that the program's help names is offered (so completion and program cannot drift apart),
# "help COMMAND", group commands, values of a fixed set, the bus and image files.
#   bash_completion_test.sh PROGRAM COMPLETION_SCRIPT
set -uo pipefail
program=$(realpath "$1")
source "$2"
source "$(dirname "$0")/help_lists.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/images/a.mch" "$work/images/b.txt"
cd "$work"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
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
        fail "[${words[*]}] offers [${COMPREPLY[*]}], expected $expected"
    done
}

# Whatever the help names, the completion offers.
help_list commands help_commands "$program" || fail "the help failed"
((${#commands[@]} >= 20)) || fail "the help names ${#commands[@]} commands"
for command in "${commands[@]}"; do
    read -r -a command_words <<<"$command"
    if ((${#command_words[@]} == 1)); then
        check "" -- "$command" '!--json'
        check help "" -- "$command" '!help'
    else
        check "" -- "${command_words[0]}"
        check "${command_words[0]}" "" -- "${command_words[1]}"
        check help "${command_words[0]}" "" -- "${command_words[1]}"
    fi
    help_list options help_options "$program" "${command_words[@]}" || fail "$command --help failed"
    ((${#options[@]} >= 5)) || fail "$command --help names ${#options[@]} options"
    check "${command_words[@]}" - -- "${options[@]}"
done
help_list options help_options "$program" || fail "the help failed"
check - -- "${options[@]}"

check "" -- help
check help "" -- find eeprom '!help' '!--json'
check help eeprom "" -- read write crc '!find'
check help read "" -- '!find' '!read'
check ee -- eeprom '!find'
check eeprom "" -- read write crc '!find'
check --json od "" -- read write
check --bus sim "" -- find eeprom
check --bus sim --json help "" -- find
check --bus s -- sim socketcan:can0 '!virtualcan:can0'
check --sdo-timeout-ms 200 "" -- find '!200'
check write --n -- --node --no-verify '!--sa'
check write --aac "" -- 0 1 '!find'
check od write 20FF 40 5A --size "" -- 1 2 4
check eeprom read - -- -o --node --sa --bus --json --sdo-timeout-ms --help '!--verify'
check eeprom write x.mch --v -- --verify '!--node'
check read --node "" -- '!find' '!--sa'
check read --node 5 "" -- '!find'
check eeprom read -o images/ -- images/a.mch '!images/b.txt'
check eeprom crc images/ -- images/a.mch '!images/b.txt'
check eeprom write --node 5 images/ -- images/a.mch '!images/b.txt'
check eeprom write images/a.mch images/ -- '!images/a.mch'

if ((failures > 0)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "bash completion: all checks passed"
