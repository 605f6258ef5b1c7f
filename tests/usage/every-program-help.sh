#!/usr/bin/env bash
# Every program the build makes (the list CMake writes: the programs, the tools and, where they are
# built, the benchmarks) answers --help and -h with its usage on standard output, exit code 0 and
# nothing on standard error, and starts nothing: in a sandbox of the test's own, nothing appears in
# its folders (home, runtime folder, system root, working folder), no browser is opened and no
# process is left.
#
# Argument: the build folder's bm-programs.txt (name TAB path, one program a line).
set -uo pipefail

list=${1:?usage: every-program-help.sh BUILD/bm-programs.txt}
[[ -s "$list" ]] || { echo "FAILED: no program list at $list" >&2; exit 1; }

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

SANDBOX=$(mktemp -d /tmp/bm-every-help.XXXXXX)
WATCHED=$SANDBOX/watched
export HOME=$WATCHED/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state XDG_RUNTIME_DIR=$WATCHED/xdg-run
export BM_SYSTEM_ROOT=$WATCHED/root BM_RUNTIME_DIR=$WATCHED/run BM_BENCH_DIR=$WATCHED/bench
export TMPDIR=$WATCHED/tmp
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$BM_SYSTEM_ROOT" \
    "$BM_BENCH_DIR" "$TMPDIR" "$WATCHED/work"
mkdir -m 700 -p "$BM_RUNTIME_DIR" "$XDG_RUNTIME_DIR"
# A browser opened through the desktop's usual commands leaves a mark.
mkdir -p "$SANDBOX/bin"
for opener in xdg-open x-www-browser sensible-browser www-browser; do
    printf '#!/bin/sh\necho "$0 $*" >>"%s/opened"\n' "$SANDBOX" >"$SANDBOX/bin/$opener"
    chmod +x "$SANDBOX/bin/$opener"
done
export PATH=$SANDBOX/bin:$PATH
cleanup() {
    if ((failures == 0)); then rm -rf "$SANDBOX"; else echo "The sandbox stays for a look: $SANDBOX" >&2; fi
}
trap cleanup EXIT

tree() { (cd "$WATCHED" && find . | sort); }
before=$(tree)
count=0
while IFS=$'\t' read -r name program; do
    [[ -n "$name" ]] || continue
    count=$((count + 1))
    if [[ ! -x "$program" ]]; then
        fail "$name is not built: $program"
        continue
    fi
    for word in --help -h; do
        # A session of its own, so that whatever the program left running is found by its session.
        (cd "$WATCHED/work" && exec setsid --wait timeout -k 5 60 "$program" "$word") \
            >"$SANDBOX/out" 2>"$SANDBOX/err" </dev/null &
        runner=$!
        wait "$runner"
        code=$?
        left=$(ps -eo sid=,pid=,args= | awk -v s="$runner" '$1 == s && $2 != s')
        if [[ -n "$left" ]]; then
            fail "$name $word left processes running: $left"
            ps -eo sid=,pid= | awk -v s="$runner" '$1 == s { print $2 }' | xargs -r kill -KILL 2>/dev/null
        fi
        [[ $code == 0 ]] || fail "$name $word: exit code $code"
        grep -q '^Usage:' "$SANDBOX/out" || fail "$name $word: no usage on standard output: $(head -c 300 "$SANDBOX/out")"
        [[ -s "$SANDBOX/err" ]] && fail "$name $word wrote to standard error: $(head -c 300 "$SANDBOX/err")"
        after=$(tree)
        if [[ "$after" != "$before" ]]; then
            fail "$name $word made files: $(diff <(echo "$before") <(echo "$after") | grep '^>' | head -5 | tr '\n' ' ')"
            rm -rf "$WATCHED"/work/* "$WATCHED"/work/.[!.]* 2>/dev/null
            before=$(tree)
        fi
        if [[ -e "$SANDBOX/opened" ]]; then
            fail "$name $word opened a browser: $(cat "$SANDBOX/opened")"
            rm -f "$SANDBOX/opened"
        fi
    done
done <"$list"
grep -q "^BrindleManager	" "$list" || fail "the list names no BrindleManager: $list"
echo "$count programs answered --help and -h"
((failures == 0))
