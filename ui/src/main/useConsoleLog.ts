// The console's entry list while it is on: the page's console output and unhandled rejections,
// and the back end's log records as they stream in ("app-log").
import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, listenEvent } from "../lib/bridge";
import { appendBounded, formatConsoleArgument, type LogEntry } from "../lib/consoleLog";

export interface ConsoleLog {
  entries: LogEntry[];
  clearLogs: () => void;
  append: (entry: LogEntry) => void;
  log: (level: string, target: string, args: unknown[]) => void;
}

type Method = "error" | "warn" | "info" | "debug" | "log";
const LEVELS: Record<Method, string> = { error: "ERROR", warn: "WARN", info: "INFO", debug: "DEBUG", log: "LOG" };

export function useConsoleLog(visible: boolean): ConsoleLog {
  const [entries, setEntries] = useState<LogEntry[]>([]);
  const counter = useRef(0);

  const append = useCallback((entry: LogEntry) => setEntries((list) => appendBounded(list, entry)), []);

  const log = useCallback(
    (level: string, target: string, args: unknown[]) => {
      counter.current += 1;
      append({
        id: `frontend-${counter.current}`,
        timestamp: new Date().toISOString(),
        level,
        target,
        source: "frontend",
        message: args.map(formatConsoleArgument).join(" "),
      });
    },
    [append],
  );

  const clearLogs = useCallback(() => {
    setEntries([]);
    invokeCommand("clear_app_logs").catch(() => {});
  }, []);

  useEffect(() => {
    if (!visible) {
      setEntries([]);
      return;
    }
    const originals = new Map<Method, (...a: unknown[]) => void>();
    for (const method of Object.keys(LEVELS) as Method[]) {
      const original = console[method];
      originals.set(method, original);
      console[method] = (...args: unknown[]) => {
        original.apply(console, args);
        // Rendering the entry must not feed back into the console.
        queueMicrotask(() => log(LEVELS[method], "console", args));
      };
    }
    const onRejection = (e: PromiseRejectionEvent) => log("ERROR", "unhandledrejection", [e.reason]);
    window.addEventListener("unhandledrejection", onRejection);
    const stop = listenEvent<LogEntry>("app-log", (e) => append(e.payload));
    return () => {
      for (const [method, original] of originals) console[method] = original;
      window.removeEventListener("unhandledrejection", onRejection);
      stop.then((f) => f());
    };
  }, [visible, log, append]);

  return { entries, clearLogs, append, log };
}
