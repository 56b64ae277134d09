#!/usr/bin/env bash
# The bash completion of pelmora-j1939-cli as the build makes it, against the built program: every command
# and every option that the program's help names is offered (so completion and program cannot drift apart),
# "help COMMAND", group commands, values of a fixed set, the bus, image and log files, also where a value
# holds ':' or '=' ("--bus socketcan:can0", "--bus=sim").
#   bash_completion_test.sh PROGRAM COMPLETION_SCRIPT
set -uo pipefail
program=$(realpath "$1")
# The script builds on bash-completion's helpers (_init_completion), as bash loads it.
helpers=/usr/share/bash-completion/bash_completion
[[ -f $helpers ]] || { echo "FAILED: bash-completion is not installed ($helpers)"; exit 1; }
source "$helpers"
source "$2"
source "$(dirname "$0")/help_lists.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/images/a.mch" "$work/images/b.txt"
mkdir "$work/logs"
touch "$work/logs/a.log" "$work/logs/b.trc" "$work/logs/c.csv" "$work/logs/d.txt"
cd "$work"

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# The words of a command line as readline hands them to a completion, the cursor at the end: blanks separate
# them, and each run of the other break characters (':', '=', ...) is a word of its own, so that
# "--bus socketcan:can0" is "--bus" "socketcan" ":" "can0" and "--aac=" is "--aac" "=".
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
split_like_readline() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    COMP_WORDS=()
    local breaks=${COMP_WORDBREAKS//[[:space:]]/} word= kind last= c i
    for ((i = 0; i < ${#COMP_LINE}; i++)); do
        c=${COMP_LINE:i:1}
        if [[ $c == [[:space:]] ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word= last=
            continue
        fi
        [[ $breaks == *"$c"* ]] && kind=break || kind=text
        [[ -n $word && $kind != "$last" ]] && COMP_WORDS+=("$word") && word=
        word+=$c last=$kind
    done
    COMP_WORDS+=("$word") # the word at the cursor, empty after a blank
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# check "WORDS..." -- EXPECTED... : on the command line of the words (the last one the word at the cursor),
# every expected word is offered; "!word" must not be.
check() {
    local -a words=()
    while [[ $1 != -- ]]; do words+=("$1"); shift; done
    shift
    local line=$program word
    for word in "${words[@]}"; do line+=" $word"; done
    split_like_readline "$line"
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
# A value with ':' or '=' is one word to the program; a value after ':' is offered without what goes before
# it, as readline completes only that part.
check --bus socketcan: -- can0 '!socketcan:can0' '!find'
check --bus=s -- sim socketcan:can0 '!find'
check --bus=socketcan: -- can0 '!socketcan:can0'
check --bus socketcan:can0 "" -- find eeprom '!can0'
check --bus socketcan:can0 read - -- --node --listen-only --bus '!--all'
check --bus=sim read - -- --node --listen-only --bus '!--all'
check --bus=sim:sa=0x85,locked=0 eeprom "" -- read write crc '!find'
check --bus=sim help "" -- find eeprom '!help'
check write --aac= -- 0 1 '!find' '!--aac'
check --bus=sim write --aac=1 --n -- --node --no-verify '!--sa'
check od write 20FF 40 5A --size= -- 1 2 4
check eeprom write --node=5 images/ -- images/a.mch '!images/b.txt'
check read --node= -- '!find' '!--sa'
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
check replay logs/ -- logs/a.log logs/b.trc logs/c.csv '!logs/d.txt'
check convert logs/a.log logs/ -- logs/b.trc logs/c.csv '!logs/d.txt'
check dump --format "" -- log trc csv

if ((failures > 0)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "bash completion: all checks passed"
