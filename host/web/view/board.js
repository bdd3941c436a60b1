'use strict';
// The board view: the simulator's events over one WebSocket, applied once per display frame;
// the page's controls and the terminal's keys back to it.
(() => {
  const $ = (id) => document.getElementById(id);
  const SVG = 'http://www.w3.org/2000/svg';

  // The eight LEDs, LED 1 (PB8) first, each an image named by its state.
  const leds = [];
  for (let n = 1; n <= 8; n++) {
    const g = document.createElementNS(SVG, 'g');
    g.setAttribute('role', 'img');
    g.setAttribute('transform', `translate(${(n - 1) * 40} 0)`);
    const lamp = document.createElementNS(SVG, 'circle');
    lamp.setAttribute('r', '11');
    lamp.setAttribute('class', 'led');
    const label = document.createElementNS(SVG, 'text');
    label.setAttribute('y', '28');
    label.setAttribute('class', 'led-label');
    label.textContent = `LED${n}`;
    g.append(lamp, label);
    $('leds').append(g);
    leds.push({ g, lamp, on: null });
  }
  function showLed(i, on) {
    const led = leds[i];
    if (led.on === on) return;
    led.on = on;
    led.lamp.classList.toggle('on', on);
    led.g.setAttribute('aria-label', `LED ${i + 1} ${on ? 'on' : 'off'}`);
  }
  leds.forEach((_, i) => showLed(i, false));

  // The phone's terminal. The board talks Windows-1250; the page types it too.
  const term = new Terminal({ cols: 94, rows: 22, scrollback: 5000, fontSize: 12 });
  term.open($('terminal'));
  const cp1250 = new TextDecoder('windows-1250');
  const bytesOf = new Map();
  for (let b = 0; b < 256; b++) {
    const ch = cp1250.decode(Uint8Array.of(b));
    if (ch !== '\ufffd') bytesOf.set(ch, b);
  }
  let lastWasCr = false;
  term.onData((data) => {
    // Arrows, Delete and the function keys send escape sequences: a phone has none of them.
    if (data.startsWith('\x1b')) return;
    const bytes = [];
    let echo = '';
    for (const ch of data) {
      const cr = ch === '\r';
      if (ch === '\n' && lastWasCr) { lastWasCr = false; continue; }
      lastWasCr = cr;
      if (cr || ch === '\n') {
        bytes.push(13, 10);  // Enter sends CR LF
        echo += '\r\n';
      } else if (ch === '\x7f' || ch === '\b') {
        bytes.push(8);  // Backspace sends BS, the byte the firmware edits on
        echo += '\b \b';
      } else if (bytesOf.has(ch)) {
        bytes.push(bytesOf.get(ch));
        echo += ch;
      }
    }
    if (bytes.length === 0) return;
    send({ keys: bytes });
    term.write(echo);  // the terminal's local echo: the firmware echoes nothing
  });

  const waves = new Waves($('waves'));
  let status = null;
  let socket = null;
  const inbox = [];

  function send(command) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(command));
  }

  function seconds(ns) { return (ns / 1e9).toFixed(3); }
  function mhz(hz) { return `${+(hz / 1e6).toFixed(3)} MHz`; }

  function showFault(f) {
    const item = document.createElement('li');
    const where = f.pc !== undefined ? ` [pc 0x${f.pc.toString(16)}${f.source ? `, ${f.source}` : ''}]` : '';
    item.textContent = `${seconds(f.time)} s: ${f.message}${where}`;
    $('faults').append(item);
  }

  function showStatus(s) {
    for (let i = 0; i < 8; i++) showLed(i, ((s.leds >> i) & 1) === 1);
    const pace = s.speed === 0 ? 'as fast as possible' : s.speed === 1 ? 'real time' : `${s.speed}×`;
    $('summary').textContent = `${seconds(s.time)} s · ${s.real_speed.toFixed(2)}× real time (${pace})` +
      ` · ${mhz(s.sysclk_hz)}${s.paused ? ' · paused' : ''}${s.held ? ' · held by the debugger' : ''}`;
    $('clock-text').textContent = `SYSCLK ${mhz(s.sysclk_hz)}`;
    $('mcu').querySelector('.chip').classList.toggle('stopped', s.stopped !== '');
    $('stopped-text').textContent = s.stopped ? 'stopped' : s.paused ? 'paused' : 'running';
    $('mcu').setAttribute('aria-label', `STM32F103 at ${mhz(s.sysclk_hz)}, ${$('stopped-text').textContent}`);
    $('stopped').textContent = s.stopped ? `The firmware stopped: ${s.stopped}` : '';
    const module = !s.reset_line ? 'in reset' : s.connected ? 'connected' : s.module_ready ? 'waiting' : 'busy';
    $('module-text').textContent = module;
    $('module').setAttribute('aria-label', `BTM222 module: ${module}`);
    $('link-dot').classList.toggle('on', s.connected);
    $('reset-trace').classList.toggle('low', !s.reset_line);
    $('reset-text').textContent = `PA0 reset ${s.reset_line ? 'high' : 'low'}`;
    $('crystal-cross').classList.toggle('shown', !s.crystal);
    $('crystal').setAttribute('aria-label', `crystal ${s.crystal ? 'fitted' : 'not starting'} at power-up`);
    $('run').textContent = s.paused ? 'Run' : 'Pause';
    $('link').textContent = s.wanted ? 'Disconnect' : 'Connect';
    $('note').textContent = s.note;
    const speed = $('speed');
    if (![...speed.options].some((o) => Number(o.value) === s.speed)) {
      speed.add(new Option(`${s.speed}×`, String(s.speed)));  // a speed from the command line
    }
    if (document.activeElement !== speed) speed.value = String(s.speed);
    if (document.activeElement !== $('crystal-on')) $('crystal-on').checked = s.crystal;
    if (!status || JSON.stringify(status.link) !== JSON.stringify(s.link)) {
      $('bit-errors').value = s.link.bit_errors;
      $('wire').value = s.link.wire;
      $('drop-bytes').value = s.link.drop_bytes;
      $('baud-offset').value = s.link.baud_offset;
    }
    waves.setTime(s.time);
    status = s;
  }

  function apply(message) {
    if (message.error) {
      $('note').textContent = `The simulator refused that: ${message.error}`;
      return;
    }
    if (message.received) term.write(cp1250.decode(Uint8Array.from(message.received)));
    for (const [signal, t, level] of message.edges || []) waves.addEdge(signal, t, level);
    for (const [signal, start, bit, byte, bits, stopHalves] of message.frames || []) {
      waves.addFrame(signal, start, bit, byte, bits, stopHalves);
    }
    for (const f of message.faults || []) showFault(f);
    if (message.faults_left_out) {
      showFault({ time: status ? status.time : 0, message: `${message.faults_left_out} more faults not shown` });
    }
    if (message.status) showStatus(message.status);
  }

  // What came since the last frame, applied together.
  function frame() {
    for (const message of inbox.splice(0)) apply(message);
    waves.draw();
    $('waves-span').textContent = waves.spanText();
    requestAnimationFrame(frame);
  }

  function open() {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.onmessage = (e) => inbox.push(JSON.parse(e.data));
    socket.onclose = () => {
      $('summary').textContent = 'the simulator has ended';
      document.querySelectorAll('button, select, input').forEach((b) => { b.disabled = true; });
    };
  }

  $('run').addEventListener('click', () => send({ do: status && status.paused ? 'run' : 'pause' }));
  $('reset').addEventListener('click', () => send({ do: 'reset' }));
  $('power').addEventListener('click', () => send({ do: 'power-cycle' }));
  $('link').addEventListener('click', () => send({ do: status && !status.wanted ? 'connect' : 'disconnect' }));
  $('speed').addEventListener('change', (e) => send({ speed: Number(e.target.value) }));
  $('crystal-on').addEventListener('change', (e) => send({ crystal: e.target.checked }));
  $('link-faults').addEventListener('submit', (e) => {
    e.preventDefault();
    send({
      link: {
        bit_errors: Number($('bit-errors').value),
        wire: $('wire').value,
        drop_bytes: Number($('drop-bytes').value),
        baud_offset: Number($('baud-offset').value),
      },
    });
  });
  $('waves-hold').addEventListener('click', (e) => {
    waves.hold(waves.follow);
    e.target.textContent = waves.follow ? 'Hold waveforms' : 'Follow waveforms';
  });
  $('zoom-in').addEventListener('click', () => waves.zoom(0.5));
  $('zoom-out').addEventListener('click', () => waves.zoom(2));

  open();
  requestAnimationFrame(frame);
})();
