// The chart of the statistics views: calls, accepted calls and ASR per day, drawn with
// uPlot (assets/vendor, loaded once as a plain script; no inline code, so the page's
// Content-Security-Policy stays as it is). The statistics tables hold no call durations,
// so there is no minutes series.
import { el } from '../kit.js';

let loading = null;

function loadUplot() {
  if (window.uPlot) return Promise.resolve(window.uPlot);
  if (!loading) {
    loading = new Promise((resolve, reject) => {
      const css = el('link');
      css.rel = 'stylesheet';
      css.href = '/assets/vendor/uPlot.min.css';
      document.head.append(css);
      const script = el('script');
      script.src = '/assets/vendor/uPlot.iife.min.js';
      script.addEventListener('load', () => resolve(window.uPlot));
      script.addEventListener('error', () => { loading = null; reject(new Error('chart library not loaded')); });
      document.head.append(script);
    });
  }
  return loading;
}

const DAY = 86400;
const dayText = (t) => new Date(t * 1000).toISOString().slice(0, 10);
const seconds = (day) => Date.parse(`${day}T00:00:00Z`) / 1000;

// Every day from..to (texts "YYYY-MM-DD"), with zeros where the answer has no row.
export function fillDays(chart, from, to) {
  const start = seconds(from);
  const end = seconds(to);
  if (!Number.isFinite(start) || !Number.isFinite(end) || end < start || end - start > 3660 * DAY) return chart;
  const index = new Map(chart.days.map((day, i) => [day, i]));
  const filled = { days: [], calls: [], accepted: [], asr: [] };
  for (let t = start; t <= end; t += DAY) {
    const day = dayText(t);
    const i = index.get(day);
    filled.days.push(day);
    filled.calls.push(i === undefined ? 0 : chart.calls[i]);
    filled.accepted.push(i === undefined ? 0 : chart.accepted[i]);
    filled.asr.push(i === undefined ? 0 : chart.asr[i]);
  }
  return filled;
}

// A chart element for the answer's per-day series; drawn once the library is there.
export function statisticsChart(chart, { width = 640, height = 220, label = 'Statistics chart' } = {}) {
  const frame = el('figure', 'statistics-chart');
  frame.setAttribute('aria-label', label);
  frame.style.margin = '0';
  frame.dataset.days = String(chart.days.length);
  if (!chart.days.length) {
    frame.append(el('figcaption', '', 'No statistics for the chart'));
    return frame;
  }
  loadUplot().then((uPlot) => {
    const options = {
      width: Math.max(width, frame.clientWidth - 20),
      height,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      scales: { x: { time: true }, '%': { range: [0, 100] } },
      series: [
        { label: 'Day', value: (u, v) => (v == null ? '' : dayText(v)) },
        { label: 'Calls', stroke: '#2b5fa8', width: 2, points: { show: true } },
        { label: 'Accepted calls', stroke: '#2e8b57', width: 2, points: { show: true } },
        { label: 'ASR (%)', stroke: '#c8641e', width: 2, scale: '%', points: { show: true } },
      ],
      axes: [
        // Ticks on whole days only, labelled with the day.
        { space: 80, incrs: [DAY, 2 * DAY, 7 * DAY, 14 * DAY, 28 * DAY, 91 * DAY, 365 * DAY], values: (u, ticks) => ticks.map(dayText) },
        { label: 'Calls' },
        { label: 'ASR (%)', scale: '%', side: 1, grid: { show: false } },
      ],
    };
    const data = [chart.days.map(seconds), chart.calls, chart.accepted, chart.asr];
    // eslint-disable-next-line no-new
    new uPlot(options, data, frame);
    frame.dataset.drawn = 'true';
  }).catch(() => frame.append(el('figcaption', '', 'The chart could not be drawn')));
  return frame;
}
