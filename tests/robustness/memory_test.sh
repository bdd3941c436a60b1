#!/bin/bash
# Batch sessions at line rate, one fed faster than the line takes it (--burst), one waiting
# for each reply: their memory levels off. The peak after a few virtual minutes stays within
# a few MiB of the peak after five seconds (the sanitizers' quarantine kept small, so that
# freed memory is not counted as held), and a run that grows past 1 GiB is stopped by the
# sanitizer rather than let loose.
# $1: the quorel-sim executable, $2: the firmware image.
set -u
SIM=${1:?quorel-sim executable}
IMAGE=${2:?firmware image}

# peak_kib SECONDS [OPTION]: the most memory a session of that many virtual seconds held.
peak_kib() {
  python3 - "$SIM" "$IMAGE" "$@" <<'PY'
import os, resource, subprocess, sys
sim, image, seconds = sys.argv[1:4]
env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=1:hard_rss_limit_mb=1024")
feed = subprocess.Popen(["yes", "led_1_inv"], stdout=subprocess.PIPE)
run = subprocess.run([sim, *sys.argv[4:], "--seconds", seconds, image], stdin=feed.stdout,
                     stdout=subprocess.DEVNULL, env=env)
feed.kill()
feed.wait()
if run.returncode != 0:
    sys.exit("the %s s session ended with %d" % (seconds, run.returncode))
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

# check NAME LONG [OPTION]: the peak after LONG virtual seconds against the one after five.
check() {
  local name=$1 seconds=$2
  shift 2
  short=$(peak_kib 5 "$@") || exit 1
  long=$(peak_kib "$seconds" "$@") || exit 1
  echo "$name: peak memory ${short} KiB after 5 virtual seconds, ${long} KiB after ${seconds}"
  if [ "$long" -gt $((short + 8192)) ]; then
    echo "FAIL: the $name session kept growing: $((long - short)) KiB more" >&2
    exit 1
  fi
}

check burst 60 --burst
check "reply-paced" 150
echo "all passed"
