#!/usr/bin/env bash
# cmake --install into a staging folder under umask 000: every folder it creates is 0755, the settings
# template 0644, the settings root is the first absolute entry of XDG_CONFIG_DIRS; a second install keeps
# a changed settings file and takes group and world write access from our folders; the completion is found
# under each program's name.
#   install_test.sh BUILD_DIR
set -uo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
mode() { stat -c '%a' "$1"; }

settings=$stage/etc/cfg/Vexlor/pelmora-j1939
(umask 000 && DESTDIR=$stage XDG_CONFIG_DIRS="relative/first:/etc/cfg:/etc/second" \
    cmake --install "$build" >"$stage.log" 2>&1) || fail "cmake --install: $(cat "$stage.log")"
rm -f "$stage.log"

[ -f "$settings/pelmora-j1939.ini" ] || fail "no settings template in $settings"
[ "$(mode "$stage/etc/cfg/Vexlor")" = 755 ] || fail "Vexlor is $(mode "$stage/etc/cfg/Vexlor")"
[ "$(mode "$settings")" = 755 ] || fail "the settings folder is $(mode "$settings")"
[ "$(mode "$settings/pelmora-j1939.ini")" = 644 ] || fail "the template is $(mode "$settings/pelmora-j1939.ini")"
writable=$(find "$stage" -mindepth 1 -type d -perm /022)
[ -z "$writable" ] || fail "folders writable by others: $writable"
[ ! -e "$stage/relative" ] && [ ! -e "$stage/etc/second" ] || fail "a settings folder in the wrong root"

# The completion under each program's name, for bash-completion to find: the window's and the simulator's
# are links to the command line's.
completions=$(find "$stage" -type d -path '*/bash-completion/completions')
[ -f "$completions/pelmora-j1939-cli" ] || fail "no completion of pelmora-j1939-cli in '$completions'"
for program in pelmora-j1939 pelmora-j1939-sim; do
    [ "$(readlink "$completions/$program")" = pelmora-j1939-cli ] || fail "the completion of $program is no link"
done

# Again over a changed settings file in folders others may write.
echo "[Vexlor]" >"$settings/pelmora-j1939.ini"
chmod 0777 "$stage/etc/cfg/Vexlor" "$settings"
chmod 0666 "$settings/pelmora-j1939.ini"
(umask 000 && DESTDIR=$stage XDG_CONFIG_DIRS=/etc/cfg cmake --install "$build" >/dev/null 2>&1) ||
    fail "second cmake --install"
[ "$(cat "$settings/pelmora-j1939.ini")" = "[Vexlor]" ] || fail "the changed settings file was replaced"
[ "$(mode "$stage/etc/cfg/Vexlor")" = 755 ] || fail "Vexlor stayed $(mode "$stage/etc/cfg/Vexlor")"
[ "$(mode "$settings")" = 755 ] || fail "the settings folder stayed $(mode "$settings")"
[ "$(mode "$settings/pelmora-j1939.ini")" = 644 ] || fail "the settings file stayed $(mode "$settings/pelmora-j1939.ini")"

if ((failures > 0)); then
    echo "$failures install checks failed"
    exit 1
fi
echo "install: all checks passed"
