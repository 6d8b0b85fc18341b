// A thin frame around a chart: it names the chart's element, defines a CSS colour variable per
// configured series (light theme and under "dark"), and hands the configuration to the pieces
// inside it.
import { createContext, useContext, useId, type CSSProperties, type ReactNode } from "react";

export interface SeriesConfig {
  label?: string;
  color?: string;
  theme?: { light: string; dark: string };
}

export type ChartConfig = Record<string, SeriesConfig>;

const ChartContext = createContext<{ config: ChartConfig; chartId: string } | null>(null);

export function useChart(): { config: ChartConfig; chartId: string } {
  const value = useContext(ChartContext);
  if (!value) throw new Error("useChart must be used within a <ChartContainer />");
  return value;
}

function cssVariables(chartId: string, config: ChartConfig, theme: "light" | "dark"): string {
  const lines = Object.entries(config)
    .map(([key, c]) => {
      const color = c.theme?.[theme] ?? c.color;
      return color ? `  --color-${key}: ${color};` : null;
    })
    .filter(Boolean);
  if (lines.length === 0) return "";
  const scope = theme === "dark" ? `.dark [data-chart="${chartId}"]` : `[data-chart="${chartId}"]`;
  return `${scope} {\n${lines.join("\n")}\n}`;
}

// Colours without a theme variant are set on the element itself: a style sheet changed at each lap
// added or removed would have the whole page's style worked out again.
function inlineVariables(config: ChartConfig): CSSProperties | undefined {
  const vars: Record<string, string> = {};
  for (const [key, c] of Object.entries(config)) if (c.color) vars[`--color-${key}`] = c.color;
  return Object.keys(vars).length > 0 ? (vars as CSSProperties) : undefined;
}

export function ChartContainer({ id, config, children, className }: { id?: string; config: ChartConfig; children: ReactNode; className?: string }) {
  const generated = useId().replace(/:/g, "");
  const chartId = `chart-${id ?? generated}`;
  const themed = Object.values(config).some((c) => c.theme);
  const css = themed ? [cssVariables(chartId, config, "light"), cssVariables(chartId, config, "dark")].filter(Boolean).join("\n") : "";
  return (
    <ChartContext.Provider value={{ config, chartId }}>
      <div id={chartId} data-chart={chartId} className={["pf-chart", className].filter(Boolean).join(" ")} style={themed ? undefined : inlineVariables(config)}>
        {css ? <style>{css}</style> : null}
        {children}
      </div>
    </ChartContext.Provider>
  );
}
