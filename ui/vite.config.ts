import { defineConfig } from "vite";

export default defineConfig({
  server: { port: 5298, strictPort: true },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  test: { environment: "jsdom" },
} as never);
