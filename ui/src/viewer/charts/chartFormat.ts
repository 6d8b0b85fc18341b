// Texts of the lap-distance charts: axis ticks, tooltip headings and values, and the rule that
// turns a press and release into a pin toggle or a zoom.

export function distanceTick(metres: number): string {
  return metres < 1000 ? `${Math.round(metres)} m` : `${(metres / 1000).toFixed(1)} km`;
}

export function distanceHeading(metres: number): string {
  if (metres < 1000) return `${Math.round(metres)} m`;
  const km = (metres / 1000).toFixed(3).replace(/\.?0+$/, "");
  return `${km} km`;
}

const localeNumber = new Intl.NumberFormat("en-US");

export function tooltipValue(
  value: unknown,
  tooltipFormatter?: (v: number) => string,
  valueFormatter?: (v: number) => string,
): string {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (Number.isFinite(n)) {
    const fmt = tooltipFormatter ?? valueFormatter;
    return fmt ? fmt(n) : localeNumber.format(n);
  }
  if (value === null || value === undefined) return "-";
  return String(value);
}

export const DRAG_THRESHOLD_M = 10;

export type PointerRelease = { kind: "zoom"; range: [number, number] } | { kind: "pin" } | { kind: "none" };

// A press and release within the threshold is a click; a drag beyond it is a zoom.
export function releaseAction(start: number | null, end: number | null, dragged: boolean): PointerRelease {
  if (start !== null && end !== null && dragged) return { kind: "zoom", range: [Math.min(start, end), Math.max(start, end)] };
  if (!dragged) return { kind: "pin" };
  return { kind: "none" };
}

export function exceedsDrag(start: number, end: number): boolean {
  return Math.abs(end - start) > DRAG_THRESHOLD_M;
}
