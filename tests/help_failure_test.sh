#!/usr/bin/env bash
# A program whose --help fails (as a sanitizer's report ends it with 86) fails the tests that read their
# lists from the help, even when the text it printed is complete: each program is wrapped so that it prints
# what the real one prints and then exits with 86.
#   help_failure_test.sh PAGES_FOLDER WINDOW_PROGRAM CLI_PROGRAM SIM_PROGRAM COMPLETION_SCRIPT TEST_PLUGIN_DIR
set -uo pipefail
here=$(dirname "$(realpath "$0")")
source "$here/help_lists.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

wrapped=()
for program in "$2" "$3" "$4"; do
    wrapper=$work/$(basename "$program")
    printf '#!/usr/bin/env bash\n%q "$@"\nstatus=$?\nfor a; do [[ $a == --help ]] && exit 86; done\nexit $status\n' \
        "$(realpath "$program")" >"$wrapper"
    chmod +x "$wrapper"
    wrapped+=("$wrapper")
done
cli=${wrapped[1]}

# The lists themselves.
for list in help_commands help_options; do
    "$list" "$cli" >/dev/null 2>"$work/said"
    status=$?
    ((status == 86)) || fail "$list exits with $status"
    grep -qF -- "--help exited with 86" "$work/said" || fail "$list says: $(cat "$work/said")"
    help_list lines "$list" "$cli" 2>/dev/null && fail "help_list $list succeeds"
done

# The tests that read them.
run() {
    local name=$1 output status
    shift
    output=$(bash "$@" 2>&1)
    status=$?
    ((status != 0)) || fail "$name passes with a failing --help"
    [[ $output == *"--help exited with 86"* ]] || fail "$name does not say why: $output"
}
run "the man pages test" "$here/man_pages_test.sh" "$1" "${wrapped[@]}"
run "the completion test" "$here/bash_completion_test.sh" "$cli" "${wrapped[0]}" "${wrapped[2]}" "$5" "$6"

if ((failures > 0)); then
    echo "$failures checks of a failing --help failed"
    exit 1
fi
echo "a failing --help: all checks passed"
