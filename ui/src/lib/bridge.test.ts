import { FakeNative } from "../../test/fake-native";
import { seeded, shuffle } from "../../test/random";
import { Channel, check, invoke, onOpenUrl } from "./bridge";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
});

describe("Channel", () => {
  it("delivers any permutation of n messages plus the end once each, in order, then unregisters", () => {
    const random = seeded(7);
    for (let run = 0; run < 200; run++) {
      const n = Math.floor(random() * 12);
      const got: number[] = [];
      const channel = new Channel<number>((m) => got.push(m));
      const sender = native.channel(channel.toJSON());
      const packets: unknown[] = Array.from({ length: n }, (_, i) => sender.packet(i * 10));
      packets.push(sender.endPacket());
      // Duplicates of some packets arrive too.
      const withDuplicates = [...packets, ...packets.filter(() => random() < 0.3)];
      for (const p of shuffle(withDuplicates, random)) native.deliver([[channel.id, p]]);
      expect(got).toEqual(Array.from({ length: n }, (_, i) => i * 10));
      expect(native.callbacks.has(channel.id)).toBe(false);
    }
    expect(native.callbacks.size).toBe(0);
  });

  it("lets the last message through when the end arrives first", () => {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    native.deliver([
      [channel.id, { index: 1, end: true }],
      [channel.id, { index: 0, message: "only" }],
    ]);
    expect(got).toEqual(["only"]);
    expect(native.callbacks.has(channel.id)).toBe(false);
  });

  it("keeps delivering after a handler throws", () => {
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    const got: number[] = [];
    const channel = new Channel<number>((m) => {
      got.push(m);
      if (m === 1) throw new Error("handler fault");
    });
    native.deliver([
      [channel.id, { index: 2, message: 2 }],
      [channel.id, { index: 1, message: 1 }],
      [channel.id, { index: 0, message: 0 }],
    ]);
    expect(got).toEqual([0, 1, 2]);
    expect(spy).toHaveBeenCalledTimes(1);
  });

  it("serialises as its channel text and ignores malformed packets", () => {
    const got: unknown[] = [];
    const channel = new Channel((m) => got.push(m));
    expect(JSON.stringify({ onEvent: channel })).toBe(`{"onEvent":"__CHANNEL__:${channel.id}"}`);
    for (const bad of [null, 3, "x", {}, { index: -1, message: 1 }, { index: 0.5, message: 1 }]) {
      native.deliver([[channel.id, bad]]);
    }
    expect(got).toEqual([]);
  });
});

describe("invoke", () => {
  it("sends an empty object when no arguments are given", async () => {
    native.answer("get_settings", { ok: 1 });
    await expect(invoke("get_settings")).resolves.toEqual({ ok: 1 });
    expect(native.calls).toEqual([{ cmd: "get_settings", args: {} }]);
  });

  it.each([
    ["a CommandError object", { code: "AUTH", message: "nope" }],
    ["a refusal text", "Command nope not found"],
  ])("rejects with %s as sent, never an Error", async (_name, error) => {
    native.fail("cmd", error);
    const rejection = await invoke("cmd").catch((e: unknown) => e);
    expect(rejection).toEqual(error);
    expect(rejection).not.toBeInstanceOf(Error);
  });

  it("rejects an unknown command with the framework's text", async () => {
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects with a string when the native layer is missing", async () => {
    delete (window as { __RAVLIN_INTERNALS__?: unknown }).__RAVLIN_INTERNALS__;
    await expect(invoke("get_settings")).rejects.toBe("native layer unavailable");
  });
});

describe("plugins", () => {
  it("listens for deep links and unlistens with the event id", async () => {
    const got: string[][] = [];
    const unlisten = await onOpenUrl((urls) => got.push(urls));
    native.emit("deep-link://new-url", ["ravlin-recorder://auth?code=1"]);
    expect(got).toEqual([["ravlin-recorder://auth?code=1"]]);
    const listen = native.callsOf("plugin:event|listen")[0];
    expect(listen?.args).toMatchObject({ event: "deep-link://new-url", target: { kind: "Any" } });
    unlisten();
    expect(native.callsOf("plugin:event|unlisten")[0]?.args).toEqual({
      event: "deep-link://new-url",
      eventId: 1,
    });
    native.emit("deep-link://new-url", ["x"]);
    expect(got).toHaveLength(1);
  });

  it("refuses to install an update that was not downloaded", async () => {
    native.answer("plugin:updater|check", { rid: 4, currentVersion: "0.2.0", version: "0.3.0" });
    const update = await check();
    await expect(update?.install()).rejects.toBe("Update.install called before Update.download");
  });
});
