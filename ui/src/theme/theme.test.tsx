// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { renderToString } from "react-dom/server";
import { resolveTheme, storedThemeMode, useTheme } from "./ThemeProvider";

afterEach(() => window.localStorage.clear());

describe("theme mode", () => {
  it.each([
    [null, "dark"],
    ["purple", "dark"],
    ["light", "light"],
    ["auto", "auto"],
  ])("stored %s reads %s", (stored, mode) => {
    if (stored !== null) window.localStorage.setItem("theme-mode", stored);
    expect(storedThemeMode()).toBe(mode);
  });

  it("resolves auto to dark and fails outside the provider", () => {
    expect(resolveTheme("auto")).toBe("dark");
    function Probe() {
      useTheme();
      return null;
    }
    expect(() => renderToString(<Probe />)).toThrow("useTheme must be used within a ThemeProvider");
  });
});
