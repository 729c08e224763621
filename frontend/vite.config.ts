import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The executable embeds build/ and serves it at "/"; every link is relative.
export default defineConfig({
  base: "./",
  plugins: [svelte()],
  build: {
    outDir: "build",
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
    reportCompressedSize: false,
  },
  server: {
    proxy: {
      "/api": { target: process.env.KOVA_URL ?? "http://127.0.0.1:5000", ws: true },
    },
  },
});
