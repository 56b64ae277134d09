#!/usr/bin/env bash
# The bash completion of the three programs as the build makes it, against the built programs: every command
# and every option that a program's help names is offered (so completion and programs cannot drift apart),
# "help COMMAND", group commands, values of a fixed set, image files, also where a value holds ':' or '='
# ("--bus socketcan:can0", "--bus=sim"), and buses: those that the command line's "adapters" lists (the test
# plugins found through QT_PLUGIN_PATH, and fake listings: one of a plugin that does not load, one that never
# ends), sim and the options of the simulated bus, virtualcan:can0.
#   bash_completion_test.sh CLI_PROGRAM WINDOW_PROGRAM SIM_PROGRAM COMPLETION_SCRIPT TEST_PLUGIN_DIR
set -uo pipefail
program=$(realpath "$1")
window=$(realpath "$2")
sim=$(realpath "$3")
export QT_PLUGIN_PATH=$5
# The script builds on bash-completion's helpers (_init_completion), as bash loads it.
helpers=/usr/share/bash-completion/bash_completion
[[ -f $helpers ]] || { echo "FAILED: bash-completion is not installed ($helpers)"; exit 1; }
source "$helpers"
source "$4"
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

# check "WORDS..." -- EXPECTED... : on the command line of $program and the words (the last one the word at
# the cursor), every expected word is offered; "!word" must not be. The completion is the function that the
# script registered for the program's name, called as bash calls it.
check() {
    local -a words=()
    while [[ $1 != -- ]]; do words+=("$1"); shift; done
    shift
    local line=$program word
    for word in "${words[@]}"; do line+=" $word"; done
    split_like_readline "$line"
    COMPREPLY=()
    local spec function
    spec=$(complete -p "${program##*/}" 2>/dev/null)
    function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$spec")
    [[ -n $function ]] || { fail "no completion for ${program##*/}: $spec"; return; }
    "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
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
# Buses: what "adapters" lists (the test plugin's interfaces, no interface of a plugin that cannot load), sim
# and virtualcan:can0.
check --bus "" -- sim sim: virtualcan:can0 pelmoratest:test0 pelmoratest:test1 '!find'
check --bus s -- sim sim: '!virtualcan:can0' '!pelmoratest:test0'
check --bus p -- pelmoratest:test0 pelmoratest:test1 '!pelmorabroken:' '!sim'
# A value with ':' or '=' is one word to the program; a value after ':' is offered without what goes before
# it, as readline completes only that part.
check --bus pelmoratest: -- test0 test1 '!pelmoratest:test0' '!find'
check --bus=p -- pelmoratest:test0 '!find'
check --bus=pelmoratest: -- test0 test1 '!pelmoratest:test0'
check --bus=v -- virtualcan:can0 '!can0'
check --bus virtualcan: -- can0 '!virtualcan:can0'
# The options of the simulated bus, after "sim:" and after each comma; readline replaces what follows the
# last ':' or '='.
sim_options=(sa= code= file= locked=0 delay= silent=1 background= measure=0 claim= silent_after= abort_after=
             drop_after= lose_bus_after=)
check --bus sim: -- "${sim_options[@]}" '!sim:sa=' '!find'
check --bus=sim: -- "${sim_options[@]}" '!sim:sa='
check --bus sim:l -- locked=0 lose_bus_after= '!sa='
check --bus sim:sa=0x85,lo -- 0x85,locked=0 0x85,lose_bus_after= '!locked=0' '!0x85,sa='
check --bus=sim:sa=0x85,locked=0,s -- 0,sa= 0,silent=1 0,silent_after= '!0,code='
check --bus sim:code= -- '!sa=' '!code='
# A driver library's path: files only, the adapters are not asked.
check --bus ./images/ -- ./images/a.mch ./images/b.txt '!sim'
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

# The listing of another command line: the one typed, else the one beside the program typed, else the one on
# PATH. A plugin that does not load offers no interface; a listing that does not end offers none, but the
# completion still ends (a hang is the fault here: the bound is generous).
mkdir "$work/listing" "$work/hanging" "$work/path"
cat >"$work/listing/pelmora-j1939-cli" <<'EOF'
#!/bin/sh
[ "$1 $2" = "adapters --json" ] || exit 2
printf '%s\n' '{"bit_rates":[250000],"builtin":[{"bus":"sim","description":"x"}],"plugins":[{"description":"a {b}",'\
'"interfaces":[{"bus":"nocan:gone0","description":"","name":"gone0"}],"loads":false,"plugin":"nocan",'\
'"reason":"Cannot load library nocan"},{"description":"\"q\" [x]","interfaces":[{"bus":"okcan:here0",'\
'"description":"","name":"here0"},{"bus":"okcan:here1","description":"","name":"here1"}],"loads":true,'\
'"plugin":"okcan"}]}'
EOF
printf '#!/bin/sh\nexec sleep 60\n' >"$work/hanging/pelmora-j1939-cli"
chmod +x "$work/listing/pelmora-j1939-cli" "$work/hanging/pelmora-j1939-cli"
ln -s "$window" "$work/listing/pelmora-j1939"
ln -s "$sim" "$work/listing/pelmora-j1939-sim"
ln -s "$program" "$work/path/pelmora-j1939-cli"
cli=$program
program=$work/listing/pelmora-j1939-cli
check --bus "" -- okcan:here0 okcan:here1 sim virtualcan:can0 '!nocan:gone0' '!pelmoratest:test0'
program=$work/listing/pelmora-j1939-sim
check --bus o -- okcan:here0 okcan:here1 '!nocan:gone0'
program=$work/hanging/pelmora-j1939-cli
started=$SECONDS
check --bus "" -- sim sim: virtualcan:can0 '!pelmoratest:test0'
((SECONDS - started < 15)) || fail "a listing that does not end held the completion $((SECONDS - started)) s"

# The window and the simulator: every option of their help, the values of a fixed set, buses (the command
# line on PATH lists the adapters) and image files; neither takes an argument.
PATH=$work/path:$PATH
for program in "$window" "$sim"; do
    help_list options help_options "$program" || fail "${program##*/} --help failed"
    ((${#options[@]} >= 4)) || fail "${program##*/} --help names ${#options[@]} options"
    check - -- "${options[@]}"
    check --bitrate "" -- 250 500 '!--bus'
    check --bitrate=2 -- 250 '!500'
    check --bus pelmoratest: -- test0 test1
    check --bus=sim: -- sa= locked=0
    check --bus sim --bitrate 250 - -- --bus '!sim'
    check "" -- '!help' '!find' '!--bus'
done
program=$sim
check --image images/ -- images/a.mch '!images/b.txt'
check --sa 0x85 --abort-after 5 08000022 --u -- --unlocked '!--sa'
check --abort-after 5 "" -- '!--bus' '!sim'
program=$cli

if ((failures > 0)); then
    echo "$failures completion checks failed"
    exit 1
fi
echo "bash completion: all checks passed"
