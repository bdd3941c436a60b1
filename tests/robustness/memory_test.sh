#!/bin/bash
# A batch session at line rate, fed faster than the line takes it: its memory levels off.
# The peak after a virtual minute stays within a few MiB of the peak after five seconds
# (the sanitizers' quarantine kept small, so that freed memory is not counted as held), and
# a run that grows past 1 GiB is stopped by the sanitizer rather than let loose.
# $1: the quorel-sim executable, $2: the firmware image.
set -u
SIM=${1:?quorel-sim executable}
IMAGE=${2:?firmware image}

# peak_kib SECONDS: the most memory a burst session of that many virtual seconds held.
peak_kib() {
  python3 - "$SIM" "$IMAGE" "$1" <<'PY'
import os, resource, subprocess, sys
sim, image, seconds = sys.argv[1:4]
env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=1:hard_rss_limit_mb=1024")
feed = subprocess.Popen(["yes", "led_1_inv"], stdout=subprocess.PIPE)
run = subprocess.run([sim, "--burst", "--seconds", seconds, image], stdin=feed.stdout,
                     stdout=subprocess.DEVNULL, env=env)
feed.kill()
feed.wait()
if run.returncode != 0:
    sys.exit("the %s s session ended with %d" % (seconds, run.returncode))
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
}

short=$(peak_kib 5) || exit 1
long=$(peak_kib 60) || exit 1
echo "peak memory: ${short} KiB after 5 virtual seconds, ${long} KiB after 60"
if [ "$long" -gt $((short + 8192)) ]; then
  echo "FAIL: the session kept growing: $((long - short)) KiB more after a minute" >&2
  exit 1
fi
echo "all passed"
