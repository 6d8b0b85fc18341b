import { RefreshCw, Search, Trash2 } from "lucide-react";
import { useMemo, useState } from "react";
import { Button } from "../components/ui/Button";
import { filterEntries, type LevelFilter, type LogEntry, type SourceFilter } from "../lib/consoleLog";

const LEVELS: LevelFilter[] = ["ALL", "ERROR", "WARN", "INFO", "DEBUG", "LOG"];
const SOURCES: SourceFilter[] = ["all", "frontend", "backend"];
const KNOWN_LEVELS = new Set(["ERROR", "WARN", "INFO", "DEBUG"]);

function timeOfDay(timestamp: string): string {
  const d = new Date(timestamp);
  return Number.isNaN(d.getTime()) ? timestamp : d.toLocaleTimeString();
}

export function ConsoleView({ entries, clearLogs }: { entries: LogEntry[]; clearLogs: () => void }) {
  const [level, setLevel] = useState<LevelFilter>("ALL");
  const [source, setSource] = useState<SourceFilter>("all");
  const [search, setSearch] = useState("");
  const shown = useMemo(() => filterEntries(entries, level, source, search), [entries, level, source, search]);

  return (
    <div className="console" data-testid="console-view">
      <div className="console-head">
        <div style={{ flex: 1 }}>
          <h2>Development Console</h2>
          <p>Front-end console output, unhandled promise rejections and the back end's streamed log records appear here while the console is on.</p>
        </div>
        <Button variant="outline" size="sm" onClick={() => window.location.reload()}>
          <RefreshCw size={12} />
          Reload UI
        </Button>
        <Button variant="outline" size="sm" onClick={clearLogs}>
          <Trash2 size={12} />
          Clear
        </Button>
      </div>
      <div className="console-filters">
        {LEVELS.map((l) => (
          <button key={l} className={`chip${l === level ? " chip--on" : ""}`} onClick={() => setLevel(l)} data-testid={`level-${l}`}>
            {l}
          </button>
        ))}
        {SOURCES.map((s) => (
          <button key={s} className={`chip${s === source ? " chip--src-on" : ""}`} onClick={() => setSource(s)} data-testid={`source-${s}`}>
            {s}
          </button>
        ))}
        <div className="console-search">
          <label>
            <Search size={11} />
            <input value={search} onChange={(e) => setSearch(e.target.value)} placeholder="Search logs…" data-testid="console-search" />
          </label>
          <span className="console-count" data-testid="console-count">
            {shown.length} / {entries.length}
          </span>
        </div>
      </div>
      <div className="console-list">
        {shown.length === 0 ? (
          <div className="console-empty">No logs captured for the current filters.</div>
        ) : (
          shown.map((e) => (
            <div className="log-card" key={`${e.source}-${e.id}`} data-testid="log-card" data-level={e.level} data-source={e.source}>
              <div className="log-top">
                <span className={`log-badge${KNOWN_LEVELS.has(e.level) ? ` log-badge--${e.level}` : ""}`}>{e.level}</span>
                <span className="log-badge">{e.source}</span>
                <span>{timeOfDay(e.timestamp)}</span>
                <span className="log-target">{e.target}</span>
              </div>
              <pre className="log-msg">{e.message}</pre>
            </div>
          ))
        )}
      </div>
    </div>
  );
}
