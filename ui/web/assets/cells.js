// How the gateway list draws its cells: colours from the cell texts, as the list always did.

export const COL = {
  id: 0, name: 1, qsn: 2, ip: 3, active: 6, free: 7, maxCtrls: 8, status: 10, asr: 11, acd: 12,
};

const rgb = (r, g, b) => `rgb(${r}, ${g}, ${b})`;

// ASR bands, each including its upper bound.
const ASR_BANDS = [
  [10, rgb(255, 0, 0)], [20, rgb(255, 75, 0)], [30, rgb(255, 150, 0)], [40, rgb(255, 215, 0)],
  [50, rgb(255, 255, 0)], [60, rgb(225, 255, 0)], [70, rgb(180, 255, 0)], [80, rgb(175, 215, 0)],
  [90, rgb(100, 175, 0)], [100, rgb(0, 115, 0)],
];

const GSM_FILL = rgb(255, 255, 128);
const VALID_FILL = rgb(100, 100, 100);
const LIST_BG = rgb(239, 239, 239);

// The fill of a quality cell that is marked "(gsm)" or carries the statistics-valid blank.
function markedFill(text) {
  if (text.includes(' ')) return VALID_FILL;
  if (text.includes('gsm')) return GSM_FILL;
  return null;
}

export function asrFill(text) {
  if (!text) return '';
  const marked = markedFill(text);
  if (marked) return marked;
  const value = parseFloat(text);
  for (const [bound, colour] of ASR_BANDS) if (value <= bound) return colour;
  return '';
}

export function acdFill(text, bounds) {
  if (!text) return '';
  const marked = markedFill(text);
  if (marked) return marked;
  const value = parseFloat(text);
  if (value < bounds.firstLow) return rgb(255, 0, 0);
  if (value <= bounds.firstHigh) return rgb(255, 215, 0);
  if (value <= bounds.secondHigh) return rgb(175, 215, 0);
  return rgb(0, 115, 0);
}

// Active Calls: a usage bar (green to yellow over the whole cell, drawn up to the share of
// active calls among the permitted ones) while the gateway routes, a status colour otherwise.
export function activeFill(cells) {
  const status = cells[COL.status];
  if (status === '' || status.includes('R')) {
    const active = parseInt(cells[COL.active], 10) || 0;
    const max = parseInt(cells[COL.maxCtrls], 10) || 0;
    const share = max > 0 ? Math.max(0, Math.min(1, active / max)) : 0;
    const stop = Math.round(share * 1000) / 10;
    return `linear-gradient(90deg, transparent ${stop}%, ${LIST_BG} ${stop}%), ` +
      `linear-gradient(90deg, ${rgb(0, 176, 0)}, ${rgb(255, 255, 0)})`;
  }
  if (status.includes('X')) return rgb(255, 64, 64);
  if (status.includes('S')) return rgb(255, 128, 0);
  return GSM_FILL;
}

export const NEW_NAME_FILL = rgb(82, 214, 240);
