import { defineConfig } from "vite";

export default defineConfig({
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    outDir: "../build/bench-history",
    emptyOutDir: true,
    lib: { entry: "bench/history-entry.tsx", name: "pfHistoryBench", formats: ["iife"], fileName: () => "history.js" },
  },
});
