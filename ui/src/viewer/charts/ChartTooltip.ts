// The floating box of a chart: a heading (the hovered row's label) and one row per series with a
// value at the hovered row. What a row says comes from a caller-supplied row formatter, given the
// value, the series' name, the series and the hovered data row.

export interface TooltipSeries {
  key: string;
  name: string;
  color: string;
  // The lap the series belongs to, when it belongs to one.
  lapId?: string;
}

export interface TooltipRowContent {
  name: string;
  value: string;
  note?: string | null;
}

export type TooltipRowFormatter<Row> = (value: unknown, name: string, series: TooltipSeries, row: Row) => TooltipRowContent | null;

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function chartTooltipHtml<Row extends Record<string, unknown>>(
  heading: string,
  series: readonly TooltipSeries[],
  row: Row,
  format: TooltipRowFormatter<Row>,
): string {
  let html = `<div class="ldc-tip-head">${escapeHtml(heading)}</div>`;
  for (const s of series) {
    const value = row[s.key];
    if (value === null || value === undefined) continue;
    const content = format(value, s.name, s, row);
    if (!content) continue;
    html +=
      `<div class="ldc-tip-row"><span class="ldc-tip-sq" style="background:${escapeHtml(s.color)}"></span>` +
      `<span class="ldc-tip-name">${escapeHtml(content.name)}</span>` +
      (content.note ? `<span class="ldc-tip-note">${escapeHtml(content.note)}</span>` : "") +
      `<span class="ldc-tip-val">${escapeHtml(content.value)}</span></div>`;
  }
  return html;
}

export const TOOLTIP_GAP = 24;

// Where a box beside a pointer at `pointer` goes in a plot area `areaWidth` wide that starts
// `leftRoom` pixels inside its chart (the y axis): on the side with more room, `TOOLTIP_GAP` from
// the pointer, at most as wide as that side's room. Left and right are offsets from the area's left
// and right edges (the one that is not used is null).
export function tooltipPlacement(pointer: number, areaWidth: number, leftRoom = 0): { left: number | null; right: number | null; maxWidth: number } {
  const rightSide = areaWidth - pointer - TOOLTIP_GAP;
  const leftSide = pointer - TOOLTIP_GAP + leftRoom;
  if (rightSide >= leftSide) return { left: pointer + TOOLTIP_GAP, right: null, maxWidth: Math.max(0, rightSide) };
  return { left: null, right: areaWidth - pointer + TOOLTIP_GAP, maxWidth: Math.max(0, leftSide) };
}

// A lap series' name: its label and lap number, without saying the number twice when the label
// already ends with it.
export function lapSeriesName(label: string, lapNumber: number): string {
  const suffix = `L${lapNumber}`;
  return label === suffix || label.endsWith(` ${suffix}`) ? label : `${label} · ${suffix}`;
}
