import { describe, expect, it } from "vitest";
import { appendBounded, filterEntries, formatConsoleArgument, MAX_CONSOLE_ENTRIES, type LogEntry } from "./consoleLog";

const entry = (id: number, level: string, source: string, target: string, message: string): LogEntry => ({
  id,
  timestamp: "2026-01-01T00:00:00.000Z",
  level,
  target,
  source,
  message,
});

describe("console log", () => {
  it("turns arguments into text", () => {
    const err = new TypeError("bad lap");
    err.stack = "TypeError: bad lap\n    at here";
    const self: Record<string, unknown> = {};
    self.self = self;
    expect(formatConsoleArgument(err)).toBe("TypeError: bad lap\nTypeError: bad lap\n    at here");
    expect(formatConsoleArgument("plain")).toBe("plain");
    expect(formatConsoleArgument({ a: [1] })).toBe('{\n  "a": [\n    1\n  ]\n}');
    expect(formatConsoleArgument(self)).toBe("[object Object]");
    expect(formatConsoleArgument(undefined)).toBe("undefined");
  });

  it("keeps the newest 1,000 entries", () => {
    let list: LogEntry[] = [];
    for (let i = 0; i < MAX_CONSOLE_ENTRIES + 5; i++) list = appendBounded(list, entry(i, "INFO", "backend", "t", "m"));
    expect(list).toHaveLength(MAX_CONSOLE_ENTRIES);
    expect(list[0].id).toBe(5);
    expect(list[list.length - 1].id).toBe(MAX_CONSOLE_ENTRIES + 4);
  });

  const entries = [
    entry(1, "TRACE", "backend", "pacefold::recorder", "tick"),
    entry(2, "ERROR", "frontend", "console", "Upload FAILED"),
    entry(3, "INFO", "backend", "sim_bridge::LMU", "connected"),
  ];
  it.each<[string, Parameters<typeof filterEntries>[1], Parameters<typeof filterEntries>[2], string, number[]]>([
    ["all, newest first", "ALL", "all", "", [3, 2, 1]],
    ["TRACE only under ALL", "INFO", "all", "", [3]],
    ["by source", "ALL", "backend", "", [3, 1]],
    ["search in target, any case", "ALL", "all", "lmu", [3]],
    ["search in message, any case", "ALL", "all", "failed", [2]],
    ["search is not trimmed", "ALL", "all", " tick", []],
  ])("%s", (_n, level, source, search, ids) => {
    expect(filterEntries(entries, level, source, search).map((e) => e.id)).toEqual(ids);
  });
});
