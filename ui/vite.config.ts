import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The build output directory comes from the CMake build (RAVLIN_UI_OUT_DIR) so the
// source tree stays clean; a plain `npm run build` writes to dist/.
const outDir = process.env.RAVLIN_UI_OUT_DIR ?? "dist";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    exclude: ["test/e2e/**", "node_modules/**"],
    restoreMocks: true,
    testTimeout: 20000,
  },
});
