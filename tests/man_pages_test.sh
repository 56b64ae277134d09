#!/usr/bin/env bash
# The man pages as the build makes them: groff and man format them without a warning, each names every
# option that its program's --help names, and the command line's has a section for every command of its
# help.
#   man_pages_test.sh PAGES_FOLDER WINDOW_PROGRAM CLI_PROGRAM SIM_PROGRAM
set -uo pipefail
source "$(dirname "$0")/help_lists.sh"
pages=$1
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

for program in "$2" "$3" "$4"; do
    name=$(basename "$program")
    page=$pages/$name.1.gz
    [[ -f $page ]] || { fail "no page $page"; continue; }
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [[ -z $warnings ]] || fail "$name: groff warns: $warnings"
    # As lintian formats a page.
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$name: man warns: $warnings"
    text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)
    [[ $text == *"$name - "* ]] || fail "$name: no NAME line"
    help_list options help_options "$program" || fail "$name --help failed"
    ((${#options[@]} >= 3)) || fail "$name --help names ${#options[@]} options"
    for option in "${options[@]}"; do
        grep -qE -- "(^|[ ,\[])$option([ ,]|$)" <<<"$text" || fail "$name: the page does not name $option"
    done
done

# One section per command of the command line's help, named as there, with the options of the command's help
# (the global ones have their own section): its synopsis names every one of them and no other, and a
# paragraph explains each.
cli_page=$(zcat "$pages/$(basename "$3").1.gz")
help_list commands help_commands "$3" || fail "the command line's --help failed"
((${#commands[@]} >= 20)) || fail "the command line's help names ${#commands[@]} commands"
help_list global_options help_options "$3" || fail "the command line's --help failed"
for command in "${commands[@]}"; do
    section=$(heading=".SS \"${command//-/\\-}\"" awk '
        $0 == ENVIRON["heading"] { inside = 1; next }
        inside && /^\.S[SH] / { exit }
        inside' <<<"$cli_page")
    [[ -n $section ]] || { fail "no section for the command $command"; continue; }
    read -r -a words <<<"$command"
    # The synopsis: the first paragraph but for the lines of the program's and the command's names; its
    # options are the bold words that start with a dash ("\fB\-\-node\fR").
    synopsis=$(awk '/^\.PP$/ { paragraphs++; next } paragraphs == 1 && !/^\.B /' <<<"$section")
    help_list all_options help_options "$3" "${words[@]}" || fail "$command --help failed"
    command_options=()
    for option in "${all_options[@]}"; do
        [[ " ${global_options[*]} " == *" $option "* ]] || command_options+=("$option")
    done
    mapfile -t named < <(grep -oE '\\fB\\-([^\\]|\\-)*\\fR' <<<"$synopsis" |
        sed 's/^\\fB//; s/\\fR$//; s/\\-/-/g' | sort -u)
    for option in "${named[@]}"; do
        [[ " ${command_options[*]} " == *" $option "* ]] ||
            fail "$command: its synopsis names $option, which is not one of its options"
    done
    for option in "${command_options[@]}"; do
        [[ " ${named[*]} " == *" $option "* ]] || fail "$command: its synopsis does not name $option"
        # A tagged paragraph whose tag starts with the option: "\fB\-\-node\fR \fIN\fR".
        tag="\\fB${option//-/\\-}\\fR" awk '
            index($0, ENVIRON["tag"]) == 1 && substr($0, length(ENVIRON["tag"]) + 1) ~ /^([ ,]|$)/ { found = 1 }
            END { exit !found }' <<<"$section" || fail "$command: its section does not explain $option"
    done
done
sections=$(grep -c '^\.SS ' <<<"$cli_page")
((sections == ${#commands[@]})) || fail "$sections command sections for ${#commands[@]} commands"

if ((failures > 0)); then
    echo "$failures man page checks failed"
    exit 1
fi
echo "man pages: all checks passed"
