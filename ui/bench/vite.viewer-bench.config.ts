import { defineConfig } from "vite";

export default defineConfig({
  define: { "process.env.NODE_ENV": JSON.stringify("production") },
  build: {
    outDir: "../build/bench-viewer",
    emptyOutDir: true,
    cssCodeSplit: false,
    lib: { entry: "bench/viewer-entry.tsx", name: "pfViewerBench", formats: ["iife"], fileName: () => "viewer.js", cssFileName: "viewer" },
  },
});
