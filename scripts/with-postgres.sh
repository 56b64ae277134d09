#!/usr/bin/env bash
# Runs a command with a throwaway PostgreSQL server: initdb in a temporary folder (as the unprivileged user
# nobody when run as root, since initdb refuses root), the server listening only on a socket in that folder,
# PELMORA_TEST_POSTGRES_URL set for the command, and the server and its folder removed afterwards whatever
# the command did. Without PostgreSQL's programs the command runs without the variable (the tests that need
# the server skip). Exits with the command's exit code.
#   scripts/with-postgres.sh ctest --output-on-failure
set -euo pipefail
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "with-postgres: no PostgreSQL server programs; the PostgreSQL tests skip" >&2
    exec "$@"
fi
dir=$(mktemp -d /tmp/pelmora-postgres.XXXXXX)
as=()
if [ "$(id -u)" -eq 0 ]; then
    chown nobody "$dir"
    as=(runuser -u nobody --)
fi
stop() {
    "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
}
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$dir/data" -U pelmora -A trust -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
"${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses='' -k $dir -c fsync=off -c max_connections=50" start >/dev/null \
    || { cat "$dir/server.log" >&2; exit 1; }
export PELMORA_TEST_POSTGRES_URL="postgresql://pelmora@/postgres?host=$dir"
echo "with-postgres: a throwaway server at $PELMORA_TEST_POSTGRES_URL" >&2
status=0
"$@" || status=$?
exit $status
