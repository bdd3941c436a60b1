#!/usr/bin/python3
"""The board view in a real browser: headless Chromium driven through chromedriver.

Usage: view_test.py QUOREL_SIM IMAGE ARTIFACT_DIR
Chromium and chromedriver are found on PATH, or named by QUOREL_CHROMIUM and
QUOREL_CHROMEDRIVER. The screenshot of the view is left in ARTIFACT_DIR.
"""
import http.client
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

SIM, IMAGE, ARTIFACTS = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
GREETING_END = 'wyświetla informacje.'  # the help text's last line, ś from Windows-1250
WAIT = 30  # seconds for anything the page should show; a sanitizer build is slow


def find_program(setting, *names):
    path = os.environ.get(setting) or next(filter(None, map(shutil.which, names)), None)
    if not path:
        raise RuntimeError(f'no {names[0]} on PATH (scripts/install-deps.sh test installs it, '
                           f'or name it in {setting})')
    return path


class Simulator:
    """quorel-sim --web 0 in batch mode: standard output gets what the terminal received."""

    def __init__(self, work, *args, image=None):
        self.out_path = os.path.join(work, 'out.bin')
        self.err_lines = []
        with open(self.out_path, 'wb') as out:
            self.process = subprocess.Popen(
                [SIM, '--web', '0', *args, image or IMAGE], stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.PIPE, text=True)
        self.url = None
        for line in self.process.stderr:
            self.err_lines.append(line)
            found = re.match(r'quorel-sim: board view on (http://127\.0\.0\.1:(\d+)/)$', line.strip())
            if found:
                self.url, self.port = found.group(1), int(found.group(2))
                break
        if not self.url:
            raise AssertionError('no board view: ' + ''.join(self.err_lines))
        threading.Thread(target=self.drain, daemon=True).start()

    def drain(self):
        for line in self.process.stderr:
            self.err_lines.append(line)

    def received(self):
        with open(self.out_path, 'rb') as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=WAIT)
        self.process.stderr.close()
        return code


class BoardView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        chromium = find_program('QUOREL_CHROMIUM', 'chromium', 'chromium-browser')
        driver = find_program('QUOREL_CHROMEDRIVER', 'chromedriver')
        cls.profile = tempfile.mkdtemp(prefix='quorel-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                     '--disable-background-networking', '--disable-component-update',
                     '--disable-sync', '--user-data-dir=' + cls.profile, '--window-size=1280,1000']:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
        cls.browser = webdriver.Chrome(service=Service(driver), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix='quorel-view-')
        self.sim = None

    def tearDown(self):
        if self.sim:
            # Before the simulator goes: its page must have logged no error.
            errors = [e['message'] for e in self.browser.get_log('browser') if e['level'] == 'SEVERE']
            self.sim.stop()
            self.assertEqual(errors, [], 'errors in the browser console')
        shutil.rmtree(self.work, ignore_errors=True)

    def open(self, *args, image=None):
        self.sim = Simulator(self.work, *args, image=image)
        self.browser.get_log('browser')  # what the last page said after its simulator ended
        self.browser.get(self.sim.url)

    # What the page shows.
    def until(self, what, condition):
        try:
            return WebDriverWait(self.browser, WAIT, poll_frequency=0.05).until(lambda _: condition())
        except TimeoutException:
            self.fail(f'{what} did not come; the terminal shows:\n{self.terminal()}\n'
                      f'the simulator said: {"".join(self.sim.err_lines)}')

    def terminal(self):
        return self.browser.find_element(By.CSS_SELECTOR, '#terminal .xterm-rows').text

    def led(self, n):
        leds = [e for e in self.browser.find_elements(By.CSS_SELECTOR, '#leds [role=img]')
                if e.accessible_name.startswith(f'LED {n} ')]
        self.assertEqual(len(leds), 1, f'LED {n} is not one image')
        return leds[0].accessible_name

    def button(self, name):
        buttons = [b for b in self.browser.find_elements(By.TAG_NAME, 'button')
                   if b.accessible_name == name]
        self.assertEqual(len(buttons), 1, f'no one button named {name!r}')
        return buttons[0]

    def type_line(self, text):
        self.browser.find_element(By.CSS_SELECTOR, '#terminal .xterm-helper-textarea').send_keys(text + '\n')

    def greeted(self):
        self.until('the greeting', lambda: GREETING_END in self.terminal())

    def test_leds_status_and_reset(self):
        self.open()
        self.greeted()
        self.assertIn('przełącza diodę led', self.terminal())
        self.assertEqual([self.led(n) for n in range(1, 9)], [f'LED {n} off' for n in range(1, 9)])
        self.type_line('led_3_on')
        self.until('LED 3 lit', lambda: self.led(3) == 'LED 3 on')
        self.until('OK', lambda: 'OK' in self.terminal())
        self.type_line('led_status')
        self.until('the status', lambda: 'Led3 - on' in self.terminal())
        self.assertIn('Led4 - off', self.terminal())
        self.browser.save_screenshot(os.path.join(ARTIFACTS, 'board-view.png'))

        self.button('Reset').click()
        self.until('LED 3 dark after the reset', lambda: self.led(3) == 'LED 3 off')
        # The board greets again: the help text comes after the status reply.
        self.until('the greeting after the reset',
                   lambda: self.terminal().rfind(GREETING_END) > self.terminal().rfind('Led8 - off'))
        self.until('the greeting again on standard output',
                   lambda: self.sim.received().count('wy\x9cwietla'.encode('latin-1')) == 2)

    def test_disconnect_and_connect(self):
        self.open()
        self.greeted()
        module = self.browser.find_element(By.ID, 'module')
        self.assertEqual(module.accessible_name, 'BTM222 module: connected')
        self.button('Disconnect').click()
        self.until('the link down', lambda: module.accessible_name == 'BTM222 module: waiting')
        self.button('Connect').click()
        self.until('the link up', lambda: module.accessible_name == 'BTM222 module: connected')
        self.until('the greeting again',
                   lambda: self.sim.received().count('wy\x9cwietla'.encode('latin-1')) == 2)
        self.type_line('led_8_on')
        self.until('LED 8 lit', lambda: self.led(8) == 'LED 8 on')

    def test_link_fault_garbles_the_next_command(self):
        # With seed 13, one bit in twenty flipped on PA3 (from the fault's setting on) turns
        # "led_1_on" into "lef_8_on" and leaves its CR LF.
        self.open('--seed', '13')
        self.greeted()
        rate = self.browser.find_element(By.ID, 'bit-errors')
        rate.clear()
        rate.send_keys('0.05')
        self.browser.find_element(By.CSS_SELECTOR, '#wire option[value=pa3]').click()
        self.button('Set link faults').click()
        self.type_line('led_1_on')
        self.until('ERROR', lambda: 'ERROR' in self.terminal())
        self.assertEqual([self.led(1), self.led(8)], ['LED 1 off', 'LED 8 off'])

    def test_dimmed_leds_show_their_duty(self):
        # The timer probe dims LED 1 (TIM4 CH3 on PB8, 25 %) and LED 3 (TIM2 CH3 on PB10, 80 %).
        self.open(image=os.path.join(os.path.dirname(IMAGE), 'tests', 'images', 'probe_timer.elf'))
        self.until('LED 1 dimmed', lambda: self.led(1) == 'LED 1 at 25%')
        self.until('LED 3 dimmed', lambda: self.led(3) == 'LED 3 at 80%')
        self.assertEqual(self.led(2), 'LED 2 off')
        lamp = self.browser.find_element(By.CSS_SELECTOR, '#leds [aria-label="LED 1 at 25%"] circle')
        self.assertAlmostEqual(float(lamp.value_of_css_property('fill-opacity')), 0.3625, places=3)

    def test_fault_image_shows_its_fault(self):
        image = os.path.join(self.work, 'undefined.elf')
        patch_reset_handler(IMAGE, image, b'\x00\xde')  # UDF #0: an undefined instruction
        self.open(image=image)
        faults = self.browser.find_element(By.ID, 'faults')
        self.until('the fault', lambda: 'undefined instruction' in faults.text)
        self.assertRegex(faults.text, r'pc 0x80[0-9a-f]+, \w+\.(cpp|s|S):\d+')
        stopped = self.browser.find_element(By.ID, 'stopped')
        self.until('the firmware stopped', lambda: 'The firmware stopped' in stopped.text)

    def test_foreign_host_and_origin_refused(self):
        self.open()
        for headers in [{'Host': f'evil.example:{self.sim.port}'},
                        {'Host': f'127.0.0.1:{self.sim.port}', 'Connection': 'Upgrade',
                         'Upgrade': 'websocket', 'Sec-WebSocket-Version': '13',
                         'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
                         'Origin': 'http://evil.example'}]:
            connection = http.client.HTTPConnection('127.0.0.1', self.sim.port, timeout=WAIT)
            connection.putrequest('GET', '/ws' if 'Origin' in headers else '/', skip_host=True)
            for name, value in headers.items():
                connection.putheader(name, value)
            connection.endheaders()
            self.assertEqual(connection.getresponse().status, 403, headers)
            connection.close()


def patch_reset_handler(source, target, code):
    """A copy of the image whose reset handler begins with `code`."""
    with open(source, 'rb') as f:
        elf = bytearray(f.read())
    phoff, = struct.unpack_from('<I', elf, 28)
    phentsize, phnum = struct.unpack_from('<HH', elf, 42)

    def file_offset(address):
        for i in range(phnum):
            kind, offset, _, paddr, size = struct.unpack_from('<IIIII', elf, phoff + i * phentsize)
            if kind == 1 and paddr <= address < paddr + size:
                return offset + address - paddr
        raise AssertionError(f'{address:#x} is not in the image')

    reset, = struct.unpack_from('<I', elf, file_offset(0x08000000) + 4)
    at = file_offset(reset & ~1)
    elf[at:at + len(code)] = code
    with open(target, 'wb') as f:
        f.write(elf)


if __name__ == '__main__':
    if not ARTIFACTS:
        sys.exit(__doc__)
    unittest.main(argv=sys.argv[:1], verbosity=2)
