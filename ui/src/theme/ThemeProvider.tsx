import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

export type ThemeMode = "light" | "dark" | "auto";
export type ResolvedTheme = "light" | "dark";

const STORAGE_KEY = "theme-mode";
const MODES: readonly ThemeMode[] = ["light", "dark", "auto"];

interface ThemeValue {
  themeMode: ThemeMode;
  resolvedTheme: ResolvedTheme;
  setTheme: (mode: ThemeMode) => void;
  toggleMode: () => void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function storedThemeMode(): ThemeMode {
  try {
    const v = window.localStorage.getItem(STORAGE_KEY);
    return MODES.includes(v as ThemeMode) ? (v as ThemeMode) : "dark";
  } catch {
    return "dark";
  }
}

export function resolveTheme(mode: ThemeMode): ResolvedTheme {
  return mode === "auto" ? "dark" : mode;
}

function markRoot(mode: ThemeMode) {
  const root = document.documentElement.classList;
  root.remove("light", "dark", "auto");
  root.add(resolveTheme(mode));
  if (mode === "auto") root.add("auto");
}

const NEXT: Record<ThemeMode, ThemeMode> = { auto: "light", light: "dark", dark: "auto" };

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [themeMode, setMode] = useState<ThemeMode>(storedThemeMode);

  const setTheme = useCallback((mode: ThemeMode) => {
    setMode(mode);
    try {
      window.localStorage.setItem(STORAGE_KEY, mode);
    } catch {
      // not kept; the mode still applies to this page
    }
    markRoot(mode);
  }, []);

  useEffect(() => markRoot(storedThemeMode()), []);

  useEffect(() => {
    if (themeMode !== "auto" || typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const reapply = () => markRoot("auto");
    query.addEventListener?.("change", reapply);
    return () => query.removeEventListener?.("change", reapply);
  }, [themeMode]);

  const value = useMemo<ThemeValue>(
    () => ({
      themeMode,
      resolvedTheme: resolveTheme(themeMode),
      setTheme,
      toggleMode: () => setTheme(NEXT[themeMode]),
    }),
    [themeMode, setTheme],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within a ThemeProvider");
  return value;
}

// Views without a provider (the viewer windows) read the mode straight from storage.
export function useOptionalTheme(): ThemeValue | null {
  return useContext(ThemeContext);
}
