// A fake native layer with the contract of the shell's injected object (docs/page-transport.md):
// scripted command answers, ordered channels that can be delivered out of order and with their
// end notice, and events. Used by the unit tests (jsdom) and, bundled, by the browser tests.

export type CommandHandler = (args: Record<string, unknown>, native: FakeNative) => unknown;

export interface InvokeRecord {
  cmd: string;
  /** The arguments as they went over the wire (a Channel is its "__CHANNEL__:<id>" text). */
  args: Record<string, unknown>;
}

type Callback = { fn: (payload: unknown) => void; once: boolean };

export class FakeCommandError {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}
}

/** The sending end of one page channel. */
export class FakeChannelSender {
  #index = 0;
  constructor(
    readonly callbackId: number,
    private readonly native: FakeNative,
  ) {}

  /** The packet of the next message, without delivering it. */
  packet(message: unknown): { index: number; message: unknown } {
    return { index: this.#index++, message };
  }

  endPacket(): { index: number; end: true } {
    return { index: this.#index, end: true };
  }

  send(message: unknown): void {
    this.native.deliver([[this.callbackId, this.packet(message)]]);
  }

  end(): void {
    this.native.deliver([[this.callbackId, this.endPacket()]]);
  }

  get sent(): number {
    return this.#index;
  }
}

export class FakeNative {
  readonly calls: InvokeRecord[] = [];
  readonly callbacks = new Map<number, Callback>();
  readonly handlers = new Map<string, CommandHandler>();
  readonly listeners = new Map<number, { event: string; handler: number }>();
  readonly heldEvents: Array<{ event: string; payload: unknown }> = [];
  port = 41234;
  secret = "0123456789abcdef0123456789abcdef";
  #nextEventId = 1;

  constructor() {
    this.on("plugin:event|listen", (args) => {
      const id = this.#nextEventId++;
      const event = String(args.event);
      this.listeners.set(id, { event, handler: Number(args.handler) });
      // Emissions before the first listener are held and delivered to it.
      const held = this.heldEvents.filter((e) => e.event === event);
      if (held.length) {
        this.heldEvents.splice(
          0,
          this.heldEvents.length,
          ...this.heldEvents.filter((e) => e.event !== event),
        );
        queueMicrotask(() => held.forEach((e) => this.emit(e.event, e.payload)));
      }
      return id;
    });
    this.on("plugin:event|unlisten", (args) => {
      this.listeners.delete(Number(args.eventId));
      return null;
    });
  }

  /** Scripts a command: the handler's value is the answer; a thrown value is the raw error. */
  on(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  answer(cmd: string, value: unknown): this {
    return this.on(cmd, () => value);
  }

  fail(cmd: string, error: unknown): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  callsOf(cmd: string): InvokeRecord[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    const wire = JSON.parse(JSON.stringify({ cmd, args })) as InvokeRecord;
    this.calls.push(wire);
    const handler = this.handlers.get(cmd);
    return new Promise((resolve, reject) => {
      if (!handler) {
        queueMicrotask(() => reject(`Command ${cmd} not found`));
        return;
      }
      let result: unknown;
      try {
        result = handler(wire.args, this);
      } catch (error) {
        queueMicrotask(() => reject(toWireError(error)));
        return;
      }
      Promise.resolve(result).then(
        (value) => resolve(value === undefined ? null : JSON.parse(JSON.stringify(value ?? null))),
        (error) => reject(toWireError(error)),
      );
    });
  };

  transformCallback = (fn: (payload: unknown) => void, once = false): number => {
    let id: number;
    // A fresh random 32-bit id, drawn again while it is taken.
    do {
      id = Math.floor(Math.random() * 0x1_0000_0000) >>> 0;
    } while (this.callbacks.has(id));
    this.callbacks.set(id, { fn, once });
    return id;
  };

  unregisterCallback = (id: number): void => {
    this.callbacks.delete(id);
  };

  convertFileSrc = (path: string, _protocol = "asset"): string =>
    `http://127.0.0.1:${this.port}/${this.secret}/${encodeURIComponent(path)}`;

  /** Runs a batch as the shell does: in order, unknown ids skipped, a throwing callback does not stop the rest. */
  deliver = (batch: Array<[number, unknown]>): void => {
    for (const [id, payload] of batch) {
      const callback = this.callbacks.get(id);
      if (!callback) continue;
      if (callback.once) this.callbacks.delete(id);
      try {
        callback.fn(payload);
      } catch (error) {
        console.error("callback failed:", error);
      }
    }
  };

  /** The sending end named by a "__CHANNEL__:<id>" argument. */
  channel(arg: unknown): FakeChannelSender {
    const match = /^__CHANNEL__:(\d+)$/.exec(String(arg));
    if (!match) throw new Error(`not a channel argument: ${String(arg)}`);
    return new FakeChannelSender(Number(match[1]), this);
  }

  emit(event: string, payload: unknown): void {
    const targets = [...this.listeners.entries()].filter(([, l]) => l.event === event);
    if (targets.length === 0) {
      this.heldEvents.push({ event, payload });
      return;
    }
    this.deliver(targets.map(([id, l]) => [l.handler, { event, id, payload }]));
  }

  install(target: Window = window): this {
    Object.defineProperty(target, "__RAVLIN_INTERNALS__", {
      configurable: true,
      value: Object.freeze({
        invoke: this.invoke,
        transformCallback: this.transformCallback,
        unregisterCallback: this.unregisterCallback,
        convertFileSrc: this.convertFileSrc,
        deliver: this.deliver,
      }),
    });
    return this;
  }
}

function toWireError(error: unknown): unknown {
  if (error instanceof FakeCommandError) return { code: error.code, message: error.message };
  if (error instanceof Error) return error.message;
  return error;
}
