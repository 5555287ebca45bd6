// Type, lint and format check of the front end, as one test; the three tools run side by side.
// The type check also compiles test/typed-keys.ts, whose lines that must not compile it checks.
import { spawn } from "node:child_process";

const steps = [
  ["node_modules/typescript/bin/tsc", ["--noEmit", "-p", "."]],
  ["node_modules/eslint/bin/eslint.js", ["--max-warnings=0", "."]],
  ["node_modules/prettier/bin/prettier.cjs", ["--check", "--log-level=warn", "."]],
];
const runs = steps.map(
  ([bin, args]) =>
    new Promise((resolve) => {
      const child = spawn(process.execPath, [bin, ...args], { stdio: "inherit" });
      child.on("error", () => resolve(false));
      child.on("close", (code) => resolve(code === 0));
    }),
);
const passed = await Promise.all(runs);
process.exit(passed.every(Boolean) ? 0 : 1);
