// The shell's own page-side transport script (shell/transport/page_internals.js), run in a test
// window of its own: the script the real window gets, with a stand-in for WebKit's message handler.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { NativeInternals } from "../src/lib/bridge";

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, "../../shell/transport/page_internals.js"), "utf8");

export type PageInternals = NativeInternals & {
  deliver(batch: Array<[number, unknown]>): void;
};

interface ScriptWindow {
  webkit?: { messageHandlers: { ravlin: { postMessage(text: string): Promise<string> } } };
  __RAVLIN_INTERNALS__?: PageInternals;
}

export interface ScriptOptions {
  port?: number;
  secret?: string;
  /** The message handler's answer to a posted text; none: the handler is missing. */
  post?: (text: string) => Promise<string>;
  /** The draws behind crypto.getRandomValues, one 32-bit value each. */
  draws?: () => number;
  /** The service origin the shell names; none: the page's built-in one. */
  serviceOrigin?: string;
}

/** Runs the script as the shell injects it; returns the internals it defined on its window. */
export function runPageScript({
  port = 43210,
  secret = "00112233445566778899aabbccddeeff",
  post,
  draws,
  serviceOrigin,
}: ScriptOptions = {}): PageInternals {
  const target: ScriptWindow = post
    ? { webkit: { messageHandlers: { ravlin: { postMessage: post } } } }
    : {};
  const random = {
    getRandomValues<T extends ArrayBufferView>(array: T): T {
      if (!draws) return crypto.getRandomValues(array as never);
      const words = array as unknown as Uint32Array;
      for (let i = 0; i < words.length; i++) words[i] = draws();
      return array;
    },
  };
  const script = source
    .replaceAll("@PORT@", String(port))
    .replaceAll("@SECRET@", secret)
    .replaceAll(
      "@SERVICE_ORIGIN@",
      // As the shell writes it: escaped as in a JSON string, inside the script's own quotes.
      serviceOrigin === undefined ? "" : JSON.stringify(serviceOrigin).slice(1, -1),
    );
  const run = new Function("window", "crypto", script);
  run(target, random);
  const internals = target.__RAVLIN_INTERNALS__;
  if (!internals) throw new Error("the page script defined no internals");
  // Run again, as a second injection into the same window would: the first internals stay.
  run(target, random);
  if (target.__RAVLIN_INTERNALS__ !== internals) throw new Error("the internals were replaced");
  return internals;
}
