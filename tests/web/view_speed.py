#!/usr/bin/python3
"""The board's speed with the board view open in a browser, beside its speed without one.

Usage: view_speed.py QUOREL_SIM IMAGE [ROUNDS]
The same batch session, as fast as the machine allows, run in turn without a view, with a
view no page has opened, and with the page open in headless Chromium (the flags of
view_test.py); each prints virtual seconds per real second, and per CPU second of the
session's own thread, the one that runs the board (on a busy machine the browser's own work
takes real time from everyone). Not a test: a measurement.
"""
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

SIM, IMAGE = sys.argv[1:3]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
# Every LED toggled and the status asked for, over and over: frames, pin changes and text.
SCRIPT = ''.join(f'led_all_inv\nled_{n % 8 + 1}_inv\nled_status\n' for n in range(1500)).encode()
SECONDS = '600'  # virtual: the script takes about 400 s of it, the rest the idle board


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get('QUOREL_CHROMIUM') or shutil.which('chromium')
    profile = tempfile.mkdtemp(prefix='quorel-chromium-')
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--user-data-dir=' + profile, '--window-size=1280,1000']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = os.environ.get('QUOREL_CHROMEDRIVER') or shutil.which('chromedriver')
    return webdriver.Chrome(service=Service(driver), options=options), profile


def run(args, page=None):
    """Virtual seconds per real second of one session."""
    process = subprocess.Popen([SIM, '--seconds', SECONDS, *args, IMAGE], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if '--web' in args:
        line = process.stderr.readline()
        url = re.search(r'http://\S+', line).group(0)
        if page:
            page.get(url)  # the page is open before the board runs: input comes after
    started = time.monotonic()
    process.stdin.write(SCRIPT.decode())
    process.stdin.close()
    # The session's own thread (the board's), apart from the server's: its CPU time, last seen.
    board_ticks = 0
    while process.poll() is None:
        try:
            with open(f'/proc/{process.pid}/task/{process.pid}/stat') as stat:
                fields = stat.read().rsplit(')', 1)[1].split()
            board_ticks = int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
        time.sleep(0.02)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    elapsed = time.monotonic() - started
    board_cpu = board_ticks / os.sysconf('SC_CLK_TCK')
    print(f'  {" ".join(args) or "no view":24} {elapsed:6.2f} s real, the board\'s thread '
          f'{board_cpu:5.2f} s of CPU', file=sys.stderr)
    return float(SECONDS) / elapsed, float(SECONDS) / board_cpu


def main():
    page, profile = browser()
    figures = {'no view': [], 'view, no page': [], 'view, page open': []}
    try:
        for _ in range(ROUNDS):
            figures['no view'].append(run([]))
            figures['view, no page'].append(run(['--web', '0', '--speed', '0']))
            figures['view, page open'].append(run(['--web', '0', '--speed', '0'], page))
    finally:
        page.quit()
        shutil.rmtree(profile, ignore_errors=True)
    base = max(r for r, _ in figures['no view'])
    base_cpu = max(c for _, c in figures['no view'])
    print(f'best of {ROUNDS}: virtual seconds per real second, and per CPU second of the board\'s thread')
    for name, runs in figures.items():
        best = max(r for r, _ in runs)
        best_cpu = max(c for _, c in runs)
        print(f'{name:16} {best:7.1f} real {100 * best / base:5.1f} %   {best_cpu:7.1f} CPU '
              f'{100 * best_cpu / base_cpu:5.1f} %')


if __name__ == '__main__':
    main()
