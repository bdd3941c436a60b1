'use strict';
// Live waveforms of the board's pins on a canvas: the serial frames drawn bit by bit with their
// bytes over them, followed as they come or held still to be zoomed and scrolled.
class Waves {
  static NAMES = ['PA0', 'PA2', 'PA3', 'PB8', 'PB9', 'PB10', 'PB11', 'PB12', 'PB13', 'PB14', 'PB15'];
  // What each pin shows before its first change: the reset line pulled up, the serial wires
  // idle high, the LEDs dark.
  static IDLE = [1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0];
  static MAX_EDGES = 100000;  // kept a signal; older edges go

  constructor(canvas) {
    this.canvas = canvas;
    this.signals = Waves.NAMES.map((_, i) => ({ times: [], levels: [], before: Waves.IDLE[i] }));
    this.bytes = Waves.NAMES.map(() => []);  // {start, end, byte}, for PA2 and PA3
    this.span = 50e6;  // ns across the view
    this.end = 0;      // the view's right edge while held
    this.latest = 0;   // the session's virtual time
    this.follow = true;
    this.dirty = true;
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      this.hold(true);
      this.end += (e.deltaY + e.deltaX) / 500 * this.span;
      this.dirty = true;
    }, { passive: false });
  }

  hold(held) {
    if (held && this.follow) this.end = this.latest;
    this.follow = !held;
    this.dirty = true;
  }

  zoom(factor) {
    this.span = Math.min(100e9, Math.max(10e3, this.span * factor));
    this.dirty = true;
  }

  setTime(t) {
    if (t !== this.latest) this.dirty = this.dirty || this.follow;
    this.latest = t;
  }

  addEdge(signal, t, level) {
    const s = this.signals[signal];
    const n = s.times.length;
    if (n > 0 && s.levels[n - 1] === level && s.times[n - 1] <= t) return;
    if (n > 0 && t < s.times[n - 1]) {
      // A static level set while a frame's later bits were already drawn: put it in its place.
      const at = this.firstAfter(s.times, t);
      s.times.splice(at, 0, t);
      s.levels.splice(at, 0, level);
    } else {
      s.times.push(t);
      s.levels.push(level);
    }
    if (s.times.length > Waves.MAX_EDGES * 1.2) {
      const drop = s.times.length - Waves.MAX_EDGES;
      s.before = s.levels[drop - 1];
      s.times.splice(0, drop);
      s.levels.splice(0, drop);
    }
    this.dirty = true;
  }

  // A frame: the start bit low, its data bits (8 or 9) LSB first, the stop bits high.
  addFrame(signal, start, bit, byte, bits = 8, stopHalves = 2) {
    this.addEdge(signal, start, 0);
    for (let i = 0; i < bits; i++) this.addEdge(signal, start + (i + 1) * bit, (byte >> i) & 1);
    this.addEdge(signal, start + (bits + 1) * bit, 1);
    const labels = this.bytes[signal];
    labels.push({ start, end: start + (bits + 1) * bit + (stopHalves * bit) / 2, byte });
    if (labels.length > Waves.MAX_EDGES / 10) labels.splice(0, labels.length - Waves.MAX_EDGES / 10);
  }

  firstAfter(times, t) {
    let lo = 0;
    let hi = times.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (times[mid] <= t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  spanText() {
    const s = this.span;
    return (s >= 1e9 ? `${s / 1e9} s` : s >= 1e6 ? `${s / 1e6} ms` : `${s / 1e3} µs`) + ' across' +
      (this.follow ? '' : ', held');
  }

  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    const c = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(200, Math.floor(c.clientWidth * ratio));
    const height = Math.floor(c.clientHeight * ratio);
    if (c.width !== width || c.height !== height) { c.width = width; c.height = height; }
    const g = c.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    const w = width / ratio;
    const row = (height / ratio) / Waves.NAMES.length;
    const left = 48;
    const t1 = this.follow ? this.latest : this.end;
    const t0 = t1 - this.span;
    const x = (t) => left + (t - t0) / this.span * (w - left);
    g.clearRect(0, 0, w, height / ratio);
    g.font = '11px monospace';
    g.textBaseline = 'middle';
    Waves.NAMES.forEach((name, i) => {
      const top = i * row + 5;
      const bottom = (i + 1) * row - 5;
      const y = (level) => (level ? top : bottom);
      g.fillStyle = '#aaa';
      g.textAlign = 'left';
      g.fillText(name, 4, (top + bottom) / 2);
      const s = this.signals[i];
      let k = this.firstAfter(s.times, t0);
      let level = k > 0 ? s.levels[k - 1] : s.before;
      g.strokeStyle = i < 3 ? '#4fc3f7' : '#ff7043';
      g.beginPath();
      g.moveTo(left, y(level));
      for (; k < s.times.length && s.times[k] <= t1; k++) {
        const xe = x(s.times[k]);
        g.lineTo(xe, y(level));
        level = s.levels[k];
        g.lineTo(xe, y(level));
      }
      g.lineTo(w, y(level));
      g.stroke();
      // The bytes over their frames, where there is room to read them.
      const labels = this.bytes[i];
      if (labels.length === 0) return;
      g.fillStyle = '#fff';
      g.textAlign = 'center';
      for (let j = labels.length - 1; j >= 0 && labels[j].end >= t0; j--) {
        const f = labels[j];
        if (f.start > t1) continue;
        const px = x(f.end) - x(f.start);
        if (px < 14) break;
        const b = f.byte;
        const text = b >= 0x20 && b < 0x7f ? String.fromCharCode(b)
          : b === 13 ? 'CR' : b === 10 ? 'LF' : b.toString(16).padStart(2, '0');
        g.fillText(px > 28 || text.length === 1 ? text : '·', (x(f.start) + x(f.end)) / 2, (top + bottom) / 2);
      }
    });
  }
}
