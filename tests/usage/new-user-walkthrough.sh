#!/usr/bin/env bash
# A new user's first steps with the programs, in a sandbox of the test's own: each program's and
# tool's --help (and -h) answers on standard output and starts nothing, an unknown option of a tool
# is refused with its usage, a run of the core program with --loglevel Warning shows no info line
# on the terminal (a default run shows info and nothing below it), and the log folder is there
# after the program has ended.
#
# Arguments: NAME=PATH pairs of the programs and tools (see CMakeLists.txt beside this file).
set -uo pipefail

declare -A prog
for pair in "$@"; do prog[${pair%%=*}]=${pair#*=}; done

failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

SANDBOX=$(mktemp -d /tmp/bm-walkthrough.XXXXXX)
export HOME=$SANDBOX/home
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
export XDG_STATE_HOME=$HOME/.local/state
export BM_SYSTEM_ROOT=$SANDBOX/root BM_RUNTIME_DIR=$SANDBOX/run
# No desktop: the icon is the headless shell's, which bmtray clicks (a session bus would keep it
# on the bus for a panel instead).
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$BM_SYSTEM_ROOT"
mkdir -m 700 -p "$BM_RUNTIME_DIR"

PROGRAMS="$BM_SYSTEM_ROOT/opt/Brindle Works/Brindle Manager"
STANDIN_PID=
CORE_PID=
cleanup() {
    [[ -n "$CORE_PID" ]] && kill -KILL "$CORE_PID" 2>/dev/null
    [[ -n "$STANDIN_PID" ]] && kill -TERM "$STANDIN_PID" 2>/dev/null && wait "$STANDIN_PID" 2>/dev/null
    # The service started on demand runs in a session of its own: only the sandbox's copy ends.
    for exe in /proc/[0-9]*/exe; do
        if [[ "$(readlink "$exe" 2>/dev/null)" == "$PROGRAMS/BWDeployment2" ]]; then
            pid=${exe#/proc/}
            kill -KILL "${pid%/exe}" 2>/dev/null
        fi
    done
    if ((failures == 0)); then rm -rf "$SANDBOX"; else echo "The sandbox stays for a look: $SANDBOX" >&2; fi
}
trap cleanup EXIT

# --- --help and -h: the usage on standard output, exit code 0, nothing on standard error ----------
for name in BrindleManager BrindleManagerUI bm_cef_helper BWDeployment2 bm_file_dialog bm_message_box \
    bm-polkit-standin bmconfig bmtray bm-deployclient extension-agent bm-file-dialog-standin bm-servicemanager \
    bm-standin-ui sysinfo versionblock; do
    for word in --help -h; do
        "${prog[$name]}" "$word" >"$SANDBOX/out" 2>"$SANDBOX/err" </dev/null
        code=$?
        [[ $code == 0 ]] || fail "$name $word: exit code $code"
        grep -q '^Usage: ' "$SANDBOX/out" || fail "$name $word: no usage on standard output: $(head -c 300 "$SANDBOX/out")"
        [[ -s "$SANDBOX/err" ]] && fail "$name $word wrote to standard error: $(head -c 300 "$SANDBOX/err")"
    done
done
# Asked for help, nothing was started: no log session, no socket.
[[ -e "$HOME/Brindle Manager" ]] && fail "--help left a log folder"
[[ -n "$(ls -A "$BM_RUNTIME_DIR")" ]] && fail "--help left something in the runtime folder: $(ls -A "$BM_RUNTIME_DIR")"

# --- an unknown option of a tool: one line naming it and the usage on standard error, exit code 2 --
unknown() {
    local name=$1
    shift
    "${prog[$name]}" "$@" >"$SANDBOX/out" 2>"$SANDBOX/err" </dev/null
    local code=$?
    [[ $code == 2 ]] || fail "$name $*: exit code $code, not 2"
    [[ -s "$SANDBOX/out" ]] && fail "$name $*: wrote to standard output: $(head -c 300 "$SANDBOX/out")"
    head -1 "$SANDBOX/err" | grep -q "unknown option '--no-such-option'" ||
        fail "$name $*: the first line does not name the option: $(head -1 "$SANDBOX/err")"
    grep -q '^Usage: ' "$SANDBOX/err" || fail "$name $*: no usage on standard error"
}
unknown bmtray --no-such-option state
unknown bm-deployclient --no-such-option
unknown bm-servicemanager --no-such-option -- /bin/true
unknown bm-polkit-standin --no-such-option
unknown sysinfo --no-such-option
unknown versionblock write "$SANDBOX/file" --no-such-option
unknown bm_file_dialog --mode=open --no-such-option

# --- the programs laid out as installed, the deployment service as the user's local server -------
mkdir -p "$PROGRAMS"
cp "${prog[BrindleManager]}" "${prog[BWDeployment2]}" "$PROGRAMS/"
mkdir -p "$XDG_CONFIG_HOME/brindle-manager/registry"
printf '{"keys":{"Software":{"keys":{"Classes":{"keys":{"CLSID":{"keys":{"%s":{"keys":{"LocalServer32":{"values":{"":{"type":"REG_MULTI_SZ","data":["%s"]}}}}}}}}}}}}}\n' \
    "{AB17F411-E431-4322-A371-D115F3B660CF}" "$PROGRAMS/BWDeployment2" \
    >"$XDG_CONFIG_HOME/brindle-manager/registry/HKCU-64.json"

"${prog[bm-webstandin]}" --port-file "$SANDBOX/port" >/dev/null 2>&1 &
STANDIN_PID=$!
for _ in $(seq 600); do [[ -s "$SANDBOX/port" ]] && break; sleep 0.1; done
[[ -s "$SANDBOX/port" ]] || { fail "the stand-in web program did not start"; exit 1; }
export BM_SERVER_ORIGIN="http://127.0.0.1:$(cat "$SANDBOX/port")"

# Runs the core program (at log-on: no window), waits for its icon, quits it from its menu.
# The terminal's output (both streams) goes to $SANDBOX/terminal-$1.
run_core() {
    local label=$1
    shift
    "$PROGRAMS/BrindleManager" --autostart "$@" >"$SANDBOX/terminal-$label" 2>&1 </dev/null &
    CORE_PID=$!
    local up=
    for _ in $(seq 1200); do
        if "${prog[bmtray]}" state 2>/dev/null | grep -q '"tip":"Brindle Manager - Logged out"'; then
            up=1
            break
        fi
        kill -0 "$CORE_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [[ -z "$up" ]]; then
        fail "$label: the core program did not come up: $(tail -c 2000 "$SANDBOX/terminal-$label")"
        return
    fi
    "${prog[bmtray]}" contextmenu 10 20 >/dev/null
    for _ in $(seq 600); do
        "${prog[bmtray]}" state 2>/dev/null | grep -q '"menu":{' && break
        sleep 0.1
    done
    "${prog[bmtray]}" choose 2 >/dev/null || fail "$label: Quit could not be chosen"
    wait "$CORE_PID"
    local code=$?
    CORE_PID=
    [[ $code == 0 ]] || fail "$label: exit code $code: $(tail -c 2000 "$SANDBOX/terminal-$label")"
}

run_core warning --loglevel Warning
grep -E '<(info|debug|trace) *>' "$SANDBOX/terminal-warning" &&
    fail "--loglevel Warning: the terminal shows lines below warning"
run_core default
grep -q '<info    >' "$SANDBOX/terminal-default" || fail "a default run shows no info line on the terminal"
grep -E '<(debug|trace) *>' "$SANDBOX/terminal-default" &&
    fail "a default run shows debug or trace lines on the terminal"

# The log folder is there after the program ended: one session per run, each with the core's
# module folder; the default run's file holds its info lines.
sessions=("$HOME/Brindle Manager"/*/)
[[ ${#sessions[@]} == 2 && -d "${sessions[0]}" ]] || fail "not two log sessions: $(ls -A "$HOME/Brindle Manager" 2>&1)"
for session in "${sessions[@]}"; do
    [[ -d "$session/Tray" ]] || fail "no core module folder in $session"
done
[[ $(grep -l "Initialized logging for module Tray" "$HOME/Brindle Manager"/*/Tray/*.bwlog 2>/dev/null | wc -l) == 1 ]] ||
    fail "not exactly the default run's log file holds its info lines"

((failures == 0)) && echo "walk-through passed"
exit $((failures == 0 ? 0 : 1))
