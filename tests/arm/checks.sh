# shellcheck shell=bash
# What the board tests check with, sourced by tests/arm/system/run.sh,
# tests/arm/slots/run.sh and tests/arm/ubi/run.sh:
#   check DESCRIPTION COMMAND...
#                       runs COMMAND; prints "ok    DESCRIPTION" or
#                       "FAIL  DESCRIPTION" and counts the failure in
#                       $failures (each shell counts its own: a scenario run
#                       in the background has its own count)
#   erased N            N bytes of erased flash (0xFF)
#   frames              what each panel port receives in the restart phase,
#                       as od prints it: 100 reboot frames
#   restart_checks RUN [EOF]
#                       what every update on the board ends with, RUN being
#                       the boot's folder (report, console, ama2.bin,
#                       ama3.bin): the channel closed after the outcome (the
#                       report's line EOF, default "eof"), the
#                       page cache drop accepted, the restart phase with its
#                       ten passes and no panel port failing, 100 reboot
#                       frames on ttyAMA2 and on ttyAMA3, the kernel restart
failures=0

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok    $what"
    else
        echo "FAIL  $what"
        failures=$((failures + 1))
    fi
}

erased() { head -c "$1" /dev/zero | tr '\0' '\377'; }

frames() { printf '66010067%.0s' $(seq 100); }

restart_checks() {
    local run=$1 eof=${2:-eof}
    check "$run: the channel closed after the outcome" grep -qxF "$eof" "$run/report"
    check "$run: console: the page cache drop was accepted" bash -c "! grep -q 'error of free mem' $run/console"
    check "$run: console: the restart phase" grep -q '^do uart reboot after 15s \.\.\.\.\.\.$' "$run/console"
    check "$run: console: ten reboot passes" test "$(grep -c '^do uart reboot $' "$run/console")" = 10
    check "$run: console: no panel port failed" bash -c "! grep -q 'reboot error' $run/console"
    check "$run: ttyAMA2: 100 reboot frames" test "$(od -An -v -tx1 "$run/ama2.bin" | tr -d ' \n')" = "$(frames)"
    check "$run: ttyAMA3: 100 reboot frames" test "$(od -An -v -tx1 "$run/ama3.bin" | tr -d ' \n')" = "$(frames)"
    check "$run: the kernel restarted the board" grep -q 'reboot: Restarting system' "$run/console"
}
