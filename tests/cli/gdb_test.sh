#!/bin/bash
# quorel-sim --gdb driven by GDB itself: gdb-multiarch in batch mode runs a script against the
# server on a free port, and its output is checked.
source "$(dirname "$0")/lib.sh"

GDB=$(command -v gdb-multiarch || command -v arm-none-eabi-gdb) ||
  { echo "gdb-multiarch is missing: scripts/install-deps.sh test" >&2; exit 1; }
SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
# The first line of ServeLine's body: the function is inlined into the service loop, where
# GDB's breakpoint on its name would land on code hoisted out of the loop.
SERVE_LINE=$(grep -n 'const CommandIndex command = FindCommand();' "$SOURCE_DIR/src/main.cpp" | cut -d: -f1)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# debug NAME SCRIPT [SIM OPTIONS...]: the simulator serving GDB in batch mode (standard input
# from $INPUT, none by default), and GDB running SCRIPT against it (@PORT@ in it stands for the
# server's port). GDB's output in $WORK/NAME.gdb, the simulator's stderr in $WORK/NAME.err.
debug() {
  local name=$1 script=$2
  shift 2
  local port
  port=$(free_port)
  "$SIM" --gdb "$port" "$@" "$IMAGE" <"${INPUT:-/dev/null}" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  local sim=$!
  for _ in $(seq 50); do
    grep -q "GDB server on" "$WORK/$name.err" 2>/dev/null && break
    sleep 0.1
  done
  {
    echo "set pagination off"
    echo "set confirm off"
    echo "target extended-remote 127.0.0.1:$port"
    sed "s/@PORT@/$port/g" "$script"
  } >"$WORK/$name.cmd"
  timeout 120 "$GDB" -nx -batch -x "$WORK/$name.cmd" "$IMAGE" >"$WORK/$name.gdb" 2>&1
  local rc=$?
  [ "$rc" -eq 0 ] || [ -n "${GDB_ENDS_WITH_THE_RUN:-}" ] || fail "$name: gdb exit code $rc: $(tail -5 "$WORK/$name.gdb")"
  # `kill` ends the run.
  for _ in $(seq 50); do
    kill -0 "$sim" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$sim" 2>/dev/null; then
    fail "$name: the simulator still runs after kill"
    kill "$sim"
  fi
  wait "$sim" 2>/dev/null
}

# section NAME MARK: the lines of NAME's GDB output after `echo MARK` up to the next mark.
section() {
  sed -n "/^$2\$/,/^--/p" "$WORK/$1.gdb" | sed '1d;$d'
}

# A breakpoint in ServeLine when the terminal sends led_3_on, and the line in RxBuffer.
cat >"$WORK/serve.gdb" <<GDB
break main.cpp:$SERVE_LINE if RxBuffer[0] == 'l'
monitor send led_3_on
continue
print RxBuffer
monitor leds
delete
watch RxCounter
continue
monitor leds
kill
GDB
debug serve "$WORK/serve.gdb"
expect_contains "breakpoint in ServeLine" "$WORK/serve.gdb" "Breakpoint 1, "
expect_contains "RxBuffer holds the line" "$WORK/serve.gdb" '$1 = "led_3_on\r\n'
expect_contains "LED 3 is not on before ServeLine" "$WORK/serve.gdb" "○○○○○○○○"
expect_contains "LED 3 is on once the line is served" "$WORK/serve.gdb" "○○●○○○○○"

# watch RxCounter stops in the interrupt handler; reverse-continue goes back over the changes,
# and the board stands where the forward run stood.
cat >"$WORK/watch.gdb" <<GDB
break main.cpp:$SERVE_LINE
monitor send led_4_on
continue
delete
watch RxCounter
monitor send led_5_on
continue
continue
echo FORWARD\n
info registers
echo --\n
continue
reverse-continue
reverse-continue
stepi
echo BACK\n
info registers
echo --\n
monitor history
kill
GDB
debug watch "$WORK/watch.gdb"
expect_contains "a watchpoint hit" "$WORK/watch.gdb" "Hardware watchpoint 2: RxCounter"
expect_contains "the watchpoint stops in the handler" "$WORK/watch.gdb" "USART2_IRQHandler ()"
section watch FORWARD >"$WORK/forward.regs"
section watch BACK >"$WORK/back.regs"
[ -s "$WORK/forward.regs" ] || fail "watch: no registers shown"
expect_same "reverse-continue: the same registers as the forward run" \
  "$WORK/forward.regs" "$WORK/back.regs"
expect_contains "reverse execution reaches back to power-up" "$WORK/watch.gdb" "back to cycle 0"

# Stepping back inside a function to its entry, out of it to its caller, and over a call.
cat >"$WORK/reverse.gdb" <<GDB
break RCC_WaitForHSEStartUp
continue
delete
printf "entry=%#x\\n", \$pc
stepi
stepi
stepi
reverse-stepi
reverse-stepi
reverse-stepi
printf "back=%#x\\n", \$pc
reverse-finish
echo CALLER\\n
bt 1
echo --\\n
next
reverse-next
echo OVER\\n
bt 1
echo --\\n
kill
GDB
debug reverse "$WORK/reverse.gdb"
entry=$(sed -n 's/^entry=//p' "$WORK/reverse.gdb")
[ -n "$entry" ] || fail "reverse: no entry address"
expect_contains "reverse-stepi back to the entry" "$WORK/reverse.gdb" "back=$entry"
for mark in CALLER OVER; do
  section reverse "$mark" >"$WORK/where"
  expect_contains "reverse execution: $mark" "$WORK/where" "SetSystemClock"
done

# load of a rebuilt image (main's first instruction made undefined), monitor reset, and the
# fault stops the board at that instruction.
cat >"$WORK/patch.py" <<'PY'
import struct, sys
source, target, address, code = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), bytes.fromhex(sys.argv[4])
image = bytearray(open(source, "rb").read())
phoff, = struct.unpack_from("<I", image, 28)
phentsize, phnum = struct.unpack_from("<HH", image, 42)
for i in range(phnum):
    kind, offset, vaddr, _, filesz = struct.unpack_from("<IIIII", image, phoff + i * phentsize)
    if kind == 1 and vaddr <= address < vaddr + filesz:
        image[offset + address - vaddr:offset + address - vaddr + len(code)] = code
        open(target, "wb").write(image)
        sys.exit(0)
sys.exit("address not in a loaded segment")
PY
MAIN=0x$(arm-none-eabi-nm "$IMAGE" | awk '$3 == "main" { print $1 }')
python3 "$WORK/patch.py" "$IMAGE" "$WORK/undefined.elf" "$MAIN" 00de || fail "could not patch the image"
cat >"$WORK/load.gdb" <<GDB
load $WORK/undefined.elf
monitor reset
continue
echo FAULT\n
printf "pc=%#x\n", \$pc
echo --\n
monitor fault
kill
GDB
debug load "$WORK/load.gdb"
expect_contains "load" "$WORK/load.gdb" "Transfer rate"
expect_contains "a fault stops the board" "$WORK/load.gdb" "Program received signal SIGILL"
expect_contains "at the faulting instruction" "$WORK/load.gdb" "pc=$(printf '%#x' "$MAIN")"
expect_contains "monitor fault decodes the status" "$WORK/load.gdb" "UNDEFINSTR"

# monitor reset any number of times, the breakpoint kept and hit after each.
{
  echo "break main"
  for _ in $(seq 10); do
    echo "monitor reset"
    echo "continue"
  done
  echo "kill"
} >"$WORK/reset.gdb"
debug reset "$WORK/reset.gdb"
hits=$(grep -c "^Breakpoint 1, main" "$WORK/reset.gdb")
[ "$hits" -eq 10 ] || fail "monitor reset ten times: $hits breakpoint hits"

# run in extended-remote restarts the board; stats and time answer.
cat >"$WORK/run.gdb" <<GDB
break SystemInit
continue
run
monitor time
monitor stats
kill
GDB
debug run "$WORK/run.gdb"
hits=$(grep -c "^Breakpoint 1, SystemInit" "$WORK/run.gdb")
[ "$hits" -eq 2 ] || fail "run restarts the board: $hits breakpoint hits"
expect_contains "monitor time" "$WORK/run.gdb" " cycles at "
expect_contains "monitor stats shows the snapshots" "$WORK/run.gdb" "gdb_snapshot_limit_bytes"

# A reset in the debugger brings the board back as a power-up does, the module and the
# terminal included: a line sent after it, or queued before `run`, is typed once the terminal
# has connected again.
for restart in "monitor reset|monitor send led_6_on|continue" "monitor send led_6_on|run"; do
  cat >"$WORK/restart.gdb" <<GDB
break main.cpp:$SERVE_LINE if RxBuffer[4] == '3'
monitor send led_3_on
continue
delete
break main.cpp:$SERVE_LINE if RxBuffer[4] == '6'
$(echo "$restart" | tr '|' '\n')
print RxBuffer
kill
GDB
  debug restart "$WORK/restart.gdb"
  expect_contains "$restart: the terminal types again" "$WORK/restart.gdb" '$1 = "led_6_on\r\n'
done

# Batch mode: standard input is typed once GDB lets the board run, and the run goes on after it.
printf 'led_2_on\nled_2_off\n' >"$WORK/typed"
cat >"$WORK/batch.gdb" <<GDB
monitor time
break main.cpp:$SERVE_LINE if RxBuffer[4] == '2'
continue
print RxBuffer
continue
print RxBuffer
kill
GDB
INPUT="$WORK/typed" debug batch "$WORK/batch.gdb"
expect_contains "batch: nothing ran before GDB" "$WORK/batch.gdb" "0.000000000000 s, 0 cycles"
expect_contains "batch: the first line" "$WORK/batch.gdb" '$1 = "led_2_on\r\n'
expect_contains "batch: the second line" "$WORK/batch.gdb" '$2 = "led_2_off\r\n'

# The other modes serve GDB too: the terminal on a pseudo-terminal, the board in real time.
cat >"$WORK/pty.gdb" <<GDB
break SystemInit
continue
monitor leds
kill
GDB
debug pty "$WORK/pty.gdb" --pty
expect_contains "--pty with --gdb" "$WORK/pty.gdb" "Breakpoint 1, SystemInit"
expect_contains "--pty with --gdb: the terminal's end" "$WORK/pty.err" "terminal on /dev/"

# x over whole blocks: reserved words and blocks the board does not model read 0, the factory
# words their values; a second debugger hears why it is refused.
cat >"$WORK/peek.gdb" <<GDB
break main
continue
x/8xw 0x40004400
x/8xw 0x40010C00
x/8xw 0x40011000
x/1xh 0x1FFFF7E0
shell timeout 20 $GDB -nx -batch -ex 'target extended-remote 127.0.0.1:@PORT@' >$WORK/second.gdb 2>&1
kill
GDB
debug peek "$WORK/peek.gdb"
grep -q "Cannot access memory" "$WORK/peek.gdb" && fail "x over a block: $(grep -m1 Cannot "$WORK/peek.gdb")"
expect_contains "x/8xw: USART2's eighth word" "$WORK/peek.gdb" "0x40004410:"
expect_contains "x/8xw: GPIOC, not modelled" "$WORK/peek.gdb" "0x40011010:"
expect_contains "the flash size word" "$WORK/peek.gdb" "0x1ffff7e0:	0x0040"
expect_contains "a second debugger is told why" "$WORK/second.gdb" "another debugger is connected"

# --seconds ends the run under a running debugger, which hears that the board exited.
echo continue >"$WORK/limit.gdb"
# GDB takes the closed connection that follows as its script's error.
GDB_ENDS_WITH_THE_RUN=1 debug limit "$WORK/limit.gdb" --seconds 0.5
expect_contains "--seconds: GDB hears the run end" "$WORK/limit.gdb" "exited normally"

# SIGTERM ends a run that GDB keeps going, soon, and GDB hears that the board exited.
port=$(free_port)
"$SIM" --gdb "$port" "$IMAGE" </dev/null >"$WORK/term.out" 2>"$WORK/term.err" &
sim=$!
for _ in $(seq 50); do grep -q "GDB server on" "$WORK/term.err" 2>/dev/null && break; sleep 0.1; done
timeout 60 "$GDB" -nx -batch -ex "target extended-remote 127.0.0.1:$port" -ex continue "$IMAGE" \
  >"$WORK/term.gdb" 2>&1 &
gdb=$!
sleep 1
kill -TERM "$sim"
for _ in $(seq 100); do kill -0 "$sim" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sim" 2>/dev/null; then
  fail "SIGTERM: the simulator still runs"
  kill -KILL "$sim"
fi
wait "$gdb" 2>/dev/null
expect_contains "SIGTERM: GDB hears the run end" "$WORK/term.gdb" "exited normally"

finish
