// The shared lap helpers as one script for the page benchmark, run inside the application's own
// web engine.
import { buildOutline, normalizeLap } from "../src/lib/telemetry";

declare global {
  interface Window {
    pfBench?: { normalizeLap: typeof normalizeLap; buildOutline: typeof buildOutline };
  }
}

window.pfBench = { normalizeLap, buildOutline };
