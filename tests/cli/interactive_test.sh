#!/bin/bash
# The interactive session as a person sees it, in a tmux pane: the help text with its
# Polish letters, the LED status line, keys going out as the remote terminal sends them.
# Real time, so every wait below is for an outcome, with a generous deadline.
source "$(dirname "$0")/lib.sh"

# Each session gets a tmux server of its own: a new session on a server that is still
# shutting down can go down with it. Their sockets live in the work folder, which goes at exit.
SESSIONS=0
SOCKET="$WORK/tmux-0"
tmux_() { tmux -S "$SOCKET" "$@"; }
trap 'tmux_ kill-server 2>/dev/null; rm -rf "$WORK"' EXIT

# start ARGS...: quorel-sim in a fresh pane, in the locale $SESSION_LOCALE (UTF-8 unless
# set); afterwards its exit code and terminal settings land in files. ARGS are shell words,
# so they may redirect.
start() {
  rm -f "$WORK/rc" "$WORK/stty" "$WORK/err"
  tmux_ kill-server 2>/dev/null
  SESSIONS=$((SESSIONS + 1))
  SOCKET="$WORK/tmux-$SESSIONS"
  tmux_ -f /dev/null new-session -d -x 120 -y 40 \
    "LC_ALL=${SESSION_LOCALE:-C.UTF-8} $SIM --leds $* $IMAGE 2>$WORK/err; echo \$? >$WORK/rc; stty -a >$WORK/stty; sleep 30"
}

screen() { tmux_ capture-pane -p -J; }

# wait_screen TEXT: until the pane shows TEXT, at most 60 s.
wait_screen() {
  local i
  for ((i = 0; i < 600; i++)); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "screen never showed '$1':"
  screen >&2
  return 1
}

wait_exit() {
  local i
  for ((i = 0; i < 300; i++)); do
    [ -s "$WORK/rc" ] && return 0
    sleep 0.1
  done
  fail "the session did not end"
  return 1
}

start
wait_screen "Quorel - Pelwarin"
wait_screen "przełącza diodę led"  # Windows-1250 shown as UTF-8
wait_screen "wyświetla informacje."
wait_screen "LEDs ○○○○○○○○ │ 72 MHz │ connected"
tmux_ send-keys "led_3_on" Enter
wait_screen "LEDs ○○●○○○○○ │ 72 MHz │ connected"
# The LED lights as the command runs; its reply follows a few virtual milliseconds later.
for ((i = 0; i < 100; i++)); do
  screen | grep -q "^OK" && break
  sleep 0.1
done
screen | grep -q "^OK" || fail "no OK on screen"
# Backspace sends BS, which the firmware edits on. The status line keeps to the last row
# when the terminal changes size.
tmux_ resize-window -x 120 -y 25
tmux_ send-keys "led_5_onx" BSpace Enter
wait_screen "LEDs ○○●○●○○○"
[ "$(tmux_ display -p '#{window_height}')" = 25 ] || fail "the window did not shrink"
screen | tail -1 | grep -qF "LEDs ○○●○●○○○" || fail "status line not on the last row after a resize"
tmux_ send-keys C-]
wait_exit && {
  [ "$(cat "$WORK/rc")" = 0 ] || fail "exit code $(cat "$WORK/rc") after Ctrl-]"
  expect_contains "LEDs at the end" "$WORK/err" "leds: 00101000"
  grep -qw icanon "$WORK/stty" && grep -qw echo "$WORK/stty" ||
    fail "terminal left in raw mode: $(cat "$WORK/stty")"
}

# The arrow keys and Delete send nothing: a phone terminal has neither.
start
wait_screen "│ connected"
# Idle at the prompt it sleeps between virtual events: over three real seconds it uses at most
# half a core. A polling loop uses all of it; a machine busy with other tests can make a
# sleeping session catch up on virtual time, so the bound leaves room for that.
sim_pid=$(pgrep -P "$(tmux_ display -p '#{pane_pid}')" -x quorel-sim)
if [ -n "$sim_pid" ]; then
  before=$(awk '{print $14 + $15}' "/proc/$sim_pid/stat")
  sleep 3
  used=$(($(awk '{print $14 + $15}' "/proc/$sim_pid/stat") - before))
  [ "$used" -le $((3 * $(getconf CLK_TCK) / 2)) ] || fail "idle interactive session used $used CPU ticks in 3 s"
else
  fail "could not find the session's process"
fi
tmux_ send-keys "led_1" Left Up "_on" Enter
wait_screen "LEDs ●○○○○○○○"
tmux_ send-keys "led_2_onx" DC Enter
wait_screen "ERROR"
screen | tail -1 | grep -qF "LEDs ●○○○○○○○" || fail "Delete reached the board: $(screen | tail -1)"

# A 40-column window gets a status line that fits, LEDs first, and no stale copy of the
# wider one in the text after the resize.
tmux_ resize-window -x 40 -y 30
wait_screen "LEDs ●○○○○○○○ │ 72 MHz │ connected"
tmux_ send-keys "led_3_on" Enter
wait_screen "LEDs ●○●○○○○○ │ 72 MHz │ connected"
[ "$(screen | tail -1 | sed 's/ *$//')" = "LEDs ●○●○○○○○ │ 72 MHz │ connected" ] ||
  fail "status line in 40 columns: '$(screen | tail -1)'"
[ "$(screen | grep -c 'LEDs')" = 1 ] || { fail "a stale status line in the text:"; screen >&2; }
tmux_ send-keys C-]
wait_exit

# Outside UTF-8 the screen gets ASCII: the letters without their marks, '*' and '.' for LEDs.
SESSION_LOCALE=C start
wait_screen "przelacza diode led"
tmux_ send-keys "led_2_on" Enter
wait_screen "LEDs .*...... | 72 MHz | connected"
tmux_ send-keys C-]
wait_exit
screen | LC_ALL=C grep -q '[^ -~]' && fail "non-ASCII on the screen: $(screen | LC_ALL=C grep '[^ -~]')"

# Keys at a terminal but output into a file: a batch session, which says so; the file gets
# the board's bytes and no escape codes.
start ">$WORK/typed.out"
wait_for_file() { local i; for ((i = 0; i < 600; i++)); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }
wait_for_file "$WORK/err" || fail "no word on stderr of the batch session"
expect_contains "batch at a terminal" "$WORK/err" "batch session"
tmux_ send-keys "led_4_on" Enter C-d
wait_exit
{ cat "$WORK/help.bin"; printf 'OK\r\n'; } >"$WORK/typed.expected"
expect_same "typed into a file" "$WORK/typed.expected" "$WORK/typed.out"
expect_contains "typed into a file" "$WORK/err" "leds: 00010000"

# Without the crystal, the clock shows 8 MHz; Ctrl-C ends the session too.
start --no-crystal
wait_screen "LEDs ○○○○○○○○ │ 8 MHz │ connected"
tmux_ send-keys "led_all_on" Enter
wait_screen "LEDs ●●●●●●●● │ 8 MHz"
tmux_ send-keys C-c
wait_exit && [ "$(cat "$WORK/rc")" = 0 ] || fail "exit code after Ctrl-C"

# A silent module never connects; options for batch sessions only are refused here.
start --silent-module
wait_screen "not connected"
tmux_ send-keys C-]
wait_exit
start --burst
wait_exit && {
  [ "$(cat "$WORK/rc")" = 2 ] || fail "--burst at a terminal: exit code $(cat "$WORK/rc")"
  expect_contains "--burst at a terminal" "$WORK/err" "batch"
}

finish
