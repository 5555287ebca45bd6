// Lint and format check of the front end, as one test.
import { spawnSync } from "node:child_process";

const steps = [
  ["node_modules/eslint/bin/eslint.js", ["--max-warnings=0", "."]],
  ["node_modules/prettier/bin/prettier.cjs", ["--check", "--log-level=warn", "."]],
];
let failed = false;
for (const [bin, args] of steps) {
  const run = spawnSync(process.execPath, [bin, ...args], { stdio: "inherit" });
  if (run.status !== 0) failed = true;
}
process.exit(failed ? 1 : 0);
