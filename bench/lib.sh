# shellcheck shell=bash
# Helpers the bench scripts share; each script sources it:  . "$here/lib.sh"

# "median min max" of the numbers on standard input, separated by any white space. The median of an
# even count is the mean of the middle two.
bench_stats() {
    tr -s ' \t' '\n' | grep -v '^$' | sort -g |
        awk '{a[NR] = $1} END {if (NR) printf "%s %s %s\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR]}'
}

# The same of the arguments.
bench_stats_of() { printf '%s\n' "$@" | bench_stats; }

# The median alone of the arguments.
bench_median_of() { bench_stats_of "$@" | cut -d' ' -f1; }

# "wall cpu" seconds of one whole command, its standard output in OUT and its errors dropped. CPU
# time (user + system, the command's children too) is less swayed by other load on the machine.
#   bench_time OUT COMMAND ARGS...
bench_time() {
    local out=$1 TIMEFORMAT='%3R %3U %3S' t
    shift
    t=$({ time "$@" >"$out" 2>/dev/null; } 2>&1)
    awk '{printf "%.3f %.3f\n", $1, $2 + $3}' <<<"$t"
}

# Starts Xvfb for the updater's window, with its log in WORK/xvfb.log; exports DISPLAY, the xcb
# platform and a fresh XDG_RUNTIME_DIR below WORK, and sets xvfb_pid for the caller's clean-up.
bench_start_xvfb() {
    local work=$1
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
    # shellcheck disable=SC2034 # the caller's clean-up stops it
    xvfb_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/display ]] && break
        sleep 0.05
    done
    if [[ ! -s $work/display ]]; then
        echo "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")" >&2
        return 1
    fi
    DISPLAY=:$(tr -d '\n' <"$work/display")
    export DISPLAY QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime
    unset WAYLAND_DISPLAY
    mkdir -m 700 "$XDG_RUNTIME_DIR"
}

# Window-relative centre of "Full Check": the middle of three buttons across the 600 px wide window,
# in the 50 px high bottom row of the 420 px high window.
FULL_CHECK_X=300
FULL_CHECK_Y=395

# Clicks "Full Check" in window WID. The button acts on release: a command given after WID runs
# between the press and the release, from the same xdotool process, so a time stamp it takes
# leaves xdotool's own start-up out of the measurement.
#   bench_click_full_check WID [COMMAND ARGS...]
bench_click_full_check() {
    local wid=$1
    shift
    if (($# > 0)); then
        xdotool mousemove --window "$wid" "$FULL_CHECK_X" "$FULL_CHECK_Y" mousedown 1 \
            exec --sync --terminator END "$@" END mouseup 1
    else
        xdotool mousemove --window "$wid" "$FULL_CHECK_X" "$FULL_CHECK_Y" mousedown 1 mouseup 1
    fi
}
