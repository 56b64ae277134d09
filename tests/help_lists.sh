# What a help text of the programs names, for the tests that hold the completion and the man pages against
# it. Sourced.

# The commands of the command line's main help, one per line: "find", "od read", ...
#   help_commands PROGRAM
help_commands() {
    "$1" --help | awk '
        /^Commands:/ { inside = 1; next }
        inside && /^$/ { exit }
        inside && /^  [a-z]/ { if ($2 ~ /^[a-z][-a-z]*$/) print $1 " " $2; else print $1 }'
}

# The options that a help text names, one per line ("-v, --verbose" gives both).
#   help_options PROGRAM [COMMAND WORDS...]
help_options() {
    "$@" --help | awk '
        /^  -/ {
            split(substr($0, 3), columns, /  +/)
            n = split(columns[1], tokens, / /)
            for (i = 1; i <= n; i++) {
                token = tokens[i]
                sub(/,$/, "", token)
                if (token ~ /^-/) print token
            }
        }'
}
