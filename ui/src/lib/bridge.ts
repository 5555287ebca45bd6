// Page side of the page <-> shell transport (docs/page-transport.md). Everything the page
// asks of the native side goes through this module.

export type CallbackId = number;

/** The object the shell injects before any page script runs. */
export interface NativeInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  transformCallback(fn: (payload: unknown) => void, once?: boolean): CallbackId;
  unregisterCallback(id: CallbackId): void;
  convertFileSrc(path: string, protocol?: string): string;
  /** The origin of the page's own account requests when the program was pointed at another service. */
  serviceOrigin?: string | null;
}

declare global {
  interface Window {
    __RAVLIN_INTERNALS__?: NativeInternals;
  }
}

function internals(): NativeInternals {
  const value = window.__RAVLIN_INTERNALS__;
  if (!value) {
    throw "native layer unavailable";
  }
  return value;
}

/** Sends one command; rejects with the raw error value (an object or a string, never an Error). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return internals().invoke(cmd, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

export function transformCallback(fn: (payload: unknown) => void, once = false): CallbackId {
  return internals().transformCallback(fn, once);
}

export function unregisterCallback(id: CallbackId): void {
  internals().unregisterCallback(id);
}

export function convertFileSrc(path: string): string {
  return internals().convertFileSrc(path, "asset");
}

/** The service origin the shell was given in place of the built-in one; null when none. */
export function serviceOrigin(): string | null {
  const origin = window.__RAVLIN_INTERNALS__?.serviceOrigin;
  return typeof origin === "string" && origin.length > 0 ? origin : null;
}

type ChannelPacket = { index: number; message?: unknown; end?: boolean };

function isPacket(value: unknown): value is ChannelPacket {
  if (typeof value !== "object" || value === null) return false;
  const index = (value as { index?: unknown }).index;
  return typeof index === "number" && Number.isInteger(index) && index >= 0;
}

/**
 * Ordered channel: packets may arrive in any order and more than once; the handler sees each
 * message exactly once, in index order, and the callback is unregistered when the end is reached.
 */
export class Channel<T = unknown> {
  readonly id: CallbackId;
  onmessage: (message: T) => void = () => {};
  #next = 0;
  #held = new Map<number, T>();
  #end: number | null = null;
  #closed = false;

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.id = transformCallback((payload) => this.#receive(payload));
  }

  #receive(payload: unknown): void {
    if (this.#closed || !isPacket(payload)) return;
    const { index } = payload;
    if (payload.end === true) {
      if (this.#end === null) this.#end = index;
    } else if (index >= this.#next && !this.#held.has(index)) {
      this.#held.set(index, payload.message as T);
    }
    // Duplicates (an index already delivered or already held) fall through without effect.
    while (this.#held.has(this.#next)) {
      const message = this.#held.get(this.#next) as T;
      this.#held.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(message);
      } catch (error) {
        // One failing handler call must not stop the messages behind it.
        console.error("Channel handler failed:", error);
      }
    }
    if (this.#end !== null && this.#next >= this.#end) this.close();
  }

  /** Unregisters the callback; later packets are ignored. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#held.clear();
    unregisterCallback(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// ---- plugin wrappers ----

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

export type UnlistenFn = () => void;

/** Listens for one native event; resolves with the unlisten function. */
async function listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> {
  const callback = transformCallback((message) =>
    handler((message as { payload?: unknown } | null)?.payload),
  );
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callback,
    });
  } catch (error) {
    unregisterCallback(callback);
    throw error;
  }
  return () => {
    unregisterCallback(callback);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/** Listens for deep links delivered while the page runs; resolves with the unlisten function. */
export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen("deep-link://new-url", (urls) => {
    if (Array.isArray(urls)) handler(urls.filter((u): u is string => typeof u === "string"));
  });
}

/**
 * Listens for the native side's word that it dropped a sign-in link this application did not ask
 * for (the link itself is not passed on).
 */
export function onUnsolicitedSignIn(handler: () => void): Promise<UnlistenFn> {
  return listen("deep-link://unsolicited-sign-in", () => handler());
}

/**
 * Listens for the native side's word that it dropped a sign-in link because a user is signed in
 * (the link itself is not passed on).
 */
export function onSignInWhileSignedIn(handler: () => void): Promise<UnlistenFn> {
  return listen("deep-link://sign-in-while-signed-in", () => handler());
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** An offered update; `download` keeps the bytes' resource id with it. */
export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  #bytesRid: number | null = null;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
  }

  async download(): Promise<void> {
    const progress = new Channel();
    try {
      this.#bytesRid = await invoke<number>("plugin:updater|download", {
        onEvent: progress,
        rid: this.rid,
      });
    } finally {
      progress.close();
    }
  }

  async install(): Promise<void> {
    if (this.#bytesRid === null) {
      throw "Update.install called before Update.download";
    }
    await invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: this.#bytesRid });
  }
}

export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  return meta ? new Update(meta) : null;
}
