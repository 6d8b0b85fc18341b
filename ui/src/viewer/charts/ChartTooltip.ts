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

// Left edge of a box `boxWidth` wide beside a pointer at `pointer` in an area `areaWidth` wide:
// right of the pointer when it fits, else left of it, never past the area's left edge.
export function tooltipLeft(pointer: number, boxWidth: number, areaWidth: number): number {
  const right = pointer + TOOLTIP_GAP;
  if (right + boxWidth <= areaWidth) return right;
  return Math.max(0, pointer - TOOLTIP_GAP - boxWidth);
}

// A lap series' name: its label and lap number, without saying the number twice when the label
// already ends with it.
export function lapSeriesName(label: string, lapNumber: number): string {
  const suffix = `L${lapNumber}`;
  return label === suffix || label.endsWith(` ${suffix}`) ? label : `${label} · ${suffix}`;
}
