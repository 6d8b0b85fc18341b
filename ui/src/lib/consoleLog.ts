// Log entries of the console view: the back end's records and the page's own, in one bounded list.

export interface LogEntry {
  id: number | string;
  timestamp: string;
  level: string;
  target: string;
  source: string;
  message: string;
}

export const MAX_CONSOLE_ENTRIES = 1000;

export function formatConsoleArgument(arg: unknown): string {
  if (arg instanceof Error) {
    return `${arg.name}: ${arg.message}${arg.stack ? `\n${arg.stack}` : ""}`;
  }
  if (typeof arg === "string") return arg;
  try {
    const json = JSON.stringify(arg, null, 2);
    return json === undefined ? String(arg) : json;
  } catch {
    return String(arg);
  }
}

export function appendBounded(list: readonly LogEntry[], entry: LogEntry): LogEntry[] {
  const next = list.length >= MAX_CONSOLE_ENTRIES ? list.slice(list.length - MAX_CONSOLE_ENTRIES + 1) : list.slice();
  next.push(entry);
  return next;
}

export type LevelFilter = "ALL" | "ERROR" | "WARN" | "INFO" | "DEBUG" | "LOG";
export type SourceFilter = "all" | "frontend" | "backend";

// The shown entries, newest first.
export function filterEntries(
  entries: readonly LogEntry[],
  level: LevelFilter,
  source: SourceFilter,
  search: string,
): LogEntry[] {
  const needle = search.toLowerCase();
  const shown = entries.filter(
    (e) =>
      (level === "ALL" || e.level === level) &&
      (source === "all" || e.source === source) &&
      (needle === "" || e.message.toLowerCase().includes(needle) || e.target.toLowerCase().includes(needle)),
  );
  return shown.reverse();
}
