// The size of an element's box, measured when shown and on every resize of it or the window, at
// most once per animation frame; zero sizes are ignored and small boxes count as 320 x 240.
import { useCallback, useEffect, useRef, useState } from "react";

export interface Size {
  width: number;
  height: number;
}

export function useMeasuredSize<T extends HTMLElement>(initial: Size): [(el: T | null) => void, Size] {
  const [size, setSize] = useState<Size>(initial);
  const [el, setEl] = useState<T | null>(null);
  const frame = useRef<number | null>(null);

  const measure = useCallback(() => {
    if (frame.current !== null || !el) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) return;
      const next = { width: Math.max(320, Math.floor(rect.width)), height: Math.max(240, Math.floor(rect.height)) };
      setSize((prev) => (prev.width === next.width && prev.height === next.height ? prev : next));
    });
  }, [el]);

  useEffect(() => {
    if (!el) return;
    measure();
    const observer = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    window.addEventListener("resize", measure);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
  }, [el, measure]);

  return [setEl, size];
}
