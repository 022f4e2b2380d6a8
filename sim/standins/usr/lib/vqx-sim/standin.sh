# Sourced by the stand-ins of device tools in a simulated root: one record of
# every call and the answers a test sets, both under $VQX_ROOT/var/lib/vqx-sim.
#
#   standin_record TOOL ARG...   appends the arguments, one line per call, to
#                                TOOL.calls
#   standin_answer TOOL OPTION   when TOOL.answers holds a line "OPTION RESULT",
#                                takes the first such line out and acts on it:
#                                a number ends the tool with that exit code,
#                                "kill" kills it with SIGKILL, "hang" holds
#                                it for 3 s before it does its own work (a
#                                tool that takes too long). Without such a
#                                line it returns and the tool does its own work.
#                                A file TOOL.exit holding a number ends every
#                                call with that exit code.
standin_state="$VQX_ROOT/var/lib/vqx-sim"

standin_record() {
    tool=$1
    shift
    mkdir -p "$standin_state" || exit 1
    echo "$*" >>"$standin_state/$tool.calls"
}

standin_answer() {
    if [ -s "$standin_state/$1.exit" ]; then
        exit "$(cat "$standin_state/$1.exit")"
    fi
    answers="$standin_state/$1.answers"
    [ -f "$answers" ] || return 0
    line=$(awk -v option="$2" '$1 == option { print NR, $2; exit }' "$answers")
    [ -n "$line" ] || return 0
    sed -i "${line%% *}d" "$answers"
    result=${line#* }
    if [ "$result" = kill ]; then
        kill -KILL $$
    fi
    if [ "$result" = hang ]; then
        sleep 3
        return 0
    fi
    exit "$result"
}
