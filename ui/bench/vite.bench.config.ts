import { defineConfig } from "vite";

export default defineConfig({
  build: {
    outDir: "../build/bench-helpers",
    emptyOutDir: true,
    lib: { entry: "bench/helpers-entry.ts", name: "pfBenchHelpers", formats: ["iife"], fileName: () => "helpers.js" },
  },
});
