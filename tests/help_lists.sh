# What a help text of the programs names, for the tests that hold the completion and the man pages against
# it. Sourced. Each fails, saying so on standard error, when the program's --help fails (a sanitizer's
# report ends a program with a status of its own): its lists are not to be trusted then.

# The help text of "$@" --help; fails with the program's status.
#   help_text PROGRAM [COMMAND WORDS...]
help_text() {
    local text status
    text=$("$@" --help)
    status=$?
    if ((status != 0)); then
        echo "$* --help exited with $status" >&2
        return "$status"
    fi
    printf '%s\n' "$text"
}

# The commands of the command line's main help, one per line: "find", "od read", ...
#   help_commands PROGRAM
help_commands() {
    local text
    text=$(help_text "$1") || return
    awk '
        /^Commands:/ { inside = 1; next }
        inside && /^$/ { exit }
        inside && /^  [a-z]/ { if ($2 ~ /^[a-z][-a-z]*$/) print $1 " " $2; else print $1 }' <<<"$text"
}

# The options that a help text names, one per line ("-v, --verbose" gives both).
#   help_options PROGRAM [COMMAND WORDS...]
help_options() {
    local text
    text=$(help_text "$@") || return
    awk '
        /^  -/ {
            split(substr($0, 3), columns, /  +/)
            n = split(columns[1], tokens, / /)
            for (i = 1; i <= n; i++) {
                token = tokens[i]
                sub(/,$/, "", token)
                if (token ~ /^-/) print token
            }
        }' <<<"$text"
}

# Fills the array NAME with the lines that a help_* function prints, and fails as it does.
#   help_list NAME help_options PROGRAM [COMMAND WORDS...]
help_list() {
    local -n help_list_lines=$1
    local help_list_text
    help_list_lines=()
    help_list_text=$("${@:2}") || return
    [[ -z $help_list_text ]] || mapfile -t help_list_lines <<<"$help_list_text"
}
