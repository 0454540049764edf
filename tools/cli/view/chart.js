// Strip chart of one arm's seven joint positions over the last ten seconds.
// A gap in the state (stale, or the view lost) breaks the lines instead of
// joining across it.
import uPlot from 'uplot';

export const WINDOW_S = 10;
const COLORS = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#7f7f7f'];

export class StripChart {
  constructor(container, title) {
    this.container = container;
    this.data = [[], [], [], [], [], [], [], []];
    const series = [{ label: 't' }];
    for (let j = 0; j < 7; ++j) {
      series.push({ label: 'j' + (j + 1), stroke: COLORS[j], width: 1.5, value: (u, v) => (v == null ? '–' : v.toFixed(3)) });
    }
    this.plot = new uPlot({
      title,
      width: Math.max(container.clientWidth, 200),
      height: 220,
      series,
      scales: { x: { time: false } },
      axes: [
        { label: 'seconds ago', values: (u, ticks) => ticks.map((t) => String(Math.round(-t))) },
        { label: 'rad', size: 55 },
      ],
      legend: { live: false },
    }, this.data, container);
    new ResizeObserver(() => this.plot.setSize({ width: Math.max(container.clientWidth, 200), height: 220 }))
      .observe(container);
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
