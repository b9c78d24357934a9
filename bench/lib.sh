# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034 # bench_work is the caller's; bench_window_error and bench_wid are for it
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

# --- One Full Check through the real window ------------------------------------------------------
# The caller sets bench_work (a folder of its own for the pipes, the stamped log and the previous
# runs' files). The window's standard error goes to $bench_work/window.log, each line stamped on
# arrival with the monotonic clock ("SECONDS LINE"); marker lines ("== ...") also get the wall clock
# at their end, to line them up with a host's access log. The updater's own stamps have whole
# seconds only.

# The line the closing rescan ends with.
BENCH_RESCAN_DONE="DEBUG Хеширование завершено за"

# An empty folder with the dirty pages of the previous run written out. The previous run's files
# are only set aside here; bench_free_previous deletes them just before the clock starts. On a
# virtual machine that hands freed memory back to its host, a run that starts seconds after a
# delete writes into memory the host must first fault in again, and that costs more than the
# download: freed the same moment before every timed command, each side meets the same memory.
bench_fresh_folder() {
    if [[ -e $1 ]]; then
        mkdir -p "$bench_work/previous"
        mv "$1" "$bench_work/previous/$RANDOM$RANDOM"
    fi
    sync
    mkdir -p "$1"
}
bench_free_previous() {
    rm -rf "$bench_work/previous"
}

# A client folder at CLIENT holding only the updater EXE and its marker.
bench_client_folder() {
    local client=$1 exe=$2
    bench_fresh_folder "$client"
    mkdir -p "$client/System"
    : >"$client/System/updater.conf"
    cp "$exe" "$client/quorvel_updater"
}

# Starts CLIENT/quorvel_updater from / (it finds its folder by its own location) with its log
# stamped; sets bench_updater_pid and bench_stamper_pid. The stamper itself says when the closing
# rescan after the click is over, on $bench_work/done.fifo (this shell's descriptor 8), so nothing
# polls the log while the download competes for the cores; descriptor 9 writes into the log.
bench_window_start() {
    local client=$1
    rm -f "$bench_work/log.fifo" "$bench_work/done.fifo"
    mkfifo "$bench_work/log.fifo" "$bench_work/done.fifo"
    # Opened read-write, so neither side blocks on opening it.
    exec 8<>"$bench_work/done.fifo"
    DONE_FIFO=$bench_work/done.fifo DONE_LINE=$BENCH_RESCAN_DONE perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC,time -ne '
        BEGIN { $| = 1 }
        my $t = clock_gettime(CLOCK_MONOTONIC);
        $clicked = 1 if /^== click/;
        s/\n/sprintf(" %.6f\n", time())/e if /^== /;
        printf "%.6f %s", $t, $_;
        if ($clicked && !$told && index($_, $ENV{DONE_LINE}) >= 0) {
            open(my $done, ">", $ENV{DONE_FIFO}) or die; print $done "done\n"; close $done; $told = 1;
        }' <"$bench_work/log.fifo" >"$bench_work/window.log" 8<&- &
    bench_stamper_pid=$!
    exec 9>"$bench_work/log.fifo"
    echo "== start" >&9
    (cd / && exec "$client/quorvel_updater" 2>"$bench_work/log.fifo" >"$bench_work/window.out" 8<&- 9>&-) &
    bench_updater_pid=$!
}

# Waits up to TIMEOUT seconds for the window to show, looking every 20 ms, and marks "== window"
# in the log when it does; sets bench_wid.
bench_window_find() {
    local deadline=$((SECONDS + $1))
    while ((SECONDS < deadline)); do
        if bench_wid=$(xdotool search --onlyvisible --name '^Quorvel Updater$' 2>/dev/null); then
            bench_mark window
            bench_wid=${bench_wid%%$'\n'*}
            return 0
        fi
        sleep 0.02
    done
    return 1
}

# Stamps a marker line "== WORDS" into the window's log.
bench_mark() { echo "== $*" >&9; }

# Clicks "Full Check" with the click marker written between press and release.
bench_window_click() {
    bench_click_full_check "$bench_wid" /bin/sh -c 'echo "== click" >&9'
}

# Waits up to TIMEOUT seconds for the closing rescan after the click. With CLIENT, ten seconds on
# the first download must have begun writing there. On failure bench_window_error says why.
bench_window_wait_done() {
    local timeout=$1 client=${2:-} deadline=$((SECONDS + $1)) started=0
    while :; do
        read -r -t 1 -u 8 _ && return 0
        if ! kill -0 "$bench_updater_pid" 2>/dev/null; then
            bench_window_error="the updater exited during the check"
            return 1
        fi
        if ((SECONDS >= deadline)); then
            bench_window_error="no closing rescan within $timeout s"
            return 1
        fi
        if [[ -n $client ]] && ((!started && SECONDS > deadline - timeout + 10)); then
            if [[ -z $(find "$client" -mindepth 1 -maxdepth 1 ! -name quorvel_updater ! -name System | head -n 1) ]]; then
                bench_window_error="the click on Full Check started no download"
                return 1
            fi
            started=1
        fi
    done
}

# Ends the updater (TERM, then KILL after 5 s) and its stamper.
bench_window_stop() {
    if [[ -n ${bench_updater_pid:-} ]]; then
        kill -TERM "$bench_updater_pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$bench_updater_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$bench_updater_pid" 2>/dev/null || true
        wait "$bench_updater_pid" 2>/dev/null || true
        bench_updater_pid=""
    fi
    exec 9>&- # the markers' end of the log pipe; the stamper ends at end of input
    if [[ -n ${bench_stamper_pid:-} ]]; then
        wait "$bench_stamper_pid" 2>/dev/null || true
        bench_stamper_pid=""
    fi
}

# The stamped time of the first log line after the click marker that holds TEXT, or nothing.
bench_after_click() {
    awk -v pat="$1" '$2 == "==" && $3 == "click" {clicked = 1; next} clicked && index($0, pat) {print $1; exit}' \
        "$bench_work/window.log"
}

# "MONOTONIC WALL" seconds of marker WORD ("click", "start").
bench_marker_times() {
    awk -v w="$1" '$2 == "==" && $3 == w {print $1, $4; exit}' "$bench_work/window.log"
}

# Whether every file LIST names ("path|crc" lines) is byte-identical in FOLDER and SERVED: equal
# sizes, file by file, and equal bytes all files end to end.
bench_same_files() {
    local list=$1 served=$2 folder=$3
    cut -d'|' -f1 "$list" >"$bench_work/paths.txt"
    bench_listing() { (cd "$1" && xargs -d '\n' "${@:2}" <"$bench_work/paths.txt") 2>/dev/null || true; }
    cmp -s <(bench_listing "$served" stat -c '%s %n') <(bench_listing "$folder" stat -c '%s %n') &&
        cmp -s <(bench_listing "$served" cat) <(bench_listing "$folder" cat)
}
