import { defineConfig } from "vite";

export default defineConfig({
  server: { port: 5298, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      onwarn(warning, warn) {
        // Client-component markers of the libraries mean nothing in a single-page build.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  // A case's own time limit is a bound for a hung case only: on two busy cores a case over a
  // whole lap's points may take longer than the 5 s default without anything being wrong.
  test: { environment: "node", include: ["src/**/*.test.ts", "src/**/*.test.tsx"], testTimeout: 120_000 },
} as never);
