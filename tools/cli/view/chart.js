// Strip chart of one arm's seven joint positions over the last ten seconds,
// with each joint's limits as dashed lines in its colour.  A gap in the
// state (stale, or the view lost) breaks the lines instead of joining across
// it.
import uPlot from 'uplot';

export const WINDOW_S = 10;
export const COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#7f7f7f'];

export class StripChart {
  constructor(container, title) {
    this.container = container;
    this.data = [[], [], [], [], [], [], [], []];
    this.limits = null;  // { lower: [7], upper: [7] } in rad
    const series = [{ label: 't (s)' }];
    for (let j = 0; j < 7; ++j) {
      series.push({ label: 'j' + (j + 1), stroke: COLORS[j], width: 1.5,
                    value: (u, v) => (v == null ? '–' : v.toFixed(3) + ' rad') });
    }
    this.plot = new uPlot({
      title,
      width: Math.max(container.clientWidth, 200),
      height: 220,
      series,
      scales: {
        x: { time: false },
        // The limits stay in view, so a joint's distance to them shows.
        y: { range: (u, min, max) => this.range(min, max) },
      },
      axes: [
        { label: 'seconds ago', values: (u, ticks) => ticks.map((t) => String(Math.round(-t))) },
        { label: 'joint position (rad)', size: 55 },
      ],
      legend: { live: false },
      hooks: { draw: [(u) => this.drawLimits(u)] },
    }, this.data, container);
    new ResizeObserver(() => this.plot.setSize({ width: Math.max(container.clientWidth, 200), height: 220 }))
      .observe(container);
  }

  range(min, max) {
    let lo = Number.isFinite(min) ? min : -1;
    let hi = Number.isFinite(max) ? max : 1;
    if (this.limits) {
      lo = Math.min(lo, ...this.limits.lower);
      hi = Math.max(hi, ...this.limits.upper);
    }
    const pad = 0.05 * (hi - lo || 1);
    return [lo - pad, hi + pad];
  }

  drawLimits(u) {
    if (!this.limits) return;
    const { ctx } = u;
    const { left, width } = u.bbox;
    ctx.save();
    ctx.lineWidth = 1;
    ctx.setLineDash([5, 4]);
    for (let j = 0; j < 7; ++j) {
      ctx.strokeStyle = COLORS[j];
      for (const value of [this.limits.lower[j], this.limits.upper[j]]) {
        const y = Math.round(u.valToPos(value, 'y', true)) + 0.5;
        ctx.beginPath();
        ctx.moveTo(left, y);
        ctx.lineTo(left + width, y);
        ctx.stroke();
      }
    }
    ctx.restore();
  }

  setLimits(limits) {
    this.limits = limits;
  }

  // Adds one sample at page time t (seconds); values null marks a gap.
  push(t, values) {
    this.data[0].push(t);
    for (let j = 0; j < 7; ++j) this.data[j + 1].push(values ? values[j] : null);
    let old = 0;
    while (old < this.data[0].length && this.data[0][old] < t - WINDOW_S) ++old;
    if (old > 0) for (const column of this.data) column.splice(0, old);
  }

  // Draws the ten seconds up to page time `now`; time runs on while no
  // samples come, so a gap shows as one.
  redraw(now) {
    const shown = [this.data[0].map((t) => t - now), ...this.data.slice(1)];
    this.plot.setData(shown, false);
    this.plot.setScale('x', { min: -WINDOW_S, max: 0 });
  }
}
