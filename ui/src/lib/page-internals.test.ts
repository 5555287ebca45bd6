// The shell's injected page script itself (not the test double), and the bridge on top of it.
import { runPageScript } from "../../test/page-internals";
import { Channel, convertFileSrc } from "./bridge";

const envelope = (value: unknown) => Promise.resolve(JSON.stringify(value));

describe("the page script's transformCallback", () => {
  it("draws the id again while it is taken", () => {
    const draws = [0x8000_0000, 0x8000_0000, 0x8000_0000, 0x4000_0000];
    const internals = runPageScript({ draws: () => draws.shift() ?? 0x2000_0000 });
    const first = internals.transformCallback(() => {});
    const second = internals.transformCallback(() => {});
    expect([first, second]).toEqual([0x8000_0000, 0x4000_0000]);
    expect(draws).toEqual([]);
  });
});

describe("the page script's deliver", () => {
  it("runs a batch in order, skips unknown ids, drops a once callback and survives a throw", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const ids = [1, 2, 3];
    const internals = runPageScript({ draws: () => ids.shift() ?? 9 });
    const got: string[] = [];
    const kept = internals.transformCallback((p) => got.push(`kept ${String(p)}`));
    const once = internals.transformCallback((p) => got.push(`once ${String(p)}`), true);
    const throws = internals.transformCallback(() => {
      throw new Error("handler failed");
    });
    internals.deliver([
      [once, "a"],
      [throws, "b"],
      [77, "unknown"],
      [kept, "c"],
      [once, "d"],
    ]);
    expect(got).toEqual(["once a", "kept c"]);
    expect(error).toHaveBeenCalledTimes(1);
    internals.unregisterCallback(kept);
    internals.deliver([[kept, "e"]]);
    expect(got).toEqual(["once a", "kept c"]);
  });
});

describe("the page script's invoke", () => {
  it("posts {cmd, args} and answers with the envelope's value", async () => {
    const posted: string[] = [];
    const internals = runPageScript({
      post: (text) => (posted.push(text), envelope({ ok: true, value: { a: 1 } })),
    });
    await expect(internals.invoke("get_settings", { x: [1] })).resolves.toEqual({ a: 1 });
    await expect(
      (internals.invoke as (cmd: string) => Promise<unknown>)("get_recording_status"),
    ).resolves.toEqual({ a: 1 });
    expect(posted.map((t) => JSON.parse(t))).toEqual([
      { cmd: "get_settings", args: { x: [1] } },
      { cmd: "get_recording_status", args: {} },
    ]);
  });

  it.each([
    [
      "an error envelope: the raw error value",
      () => envelope({ ok: false, error: { code: "AUTH", message: "no" } }),
      { x: 1 },
      { code: "AUTH", message: "no" },
    ],
    [
      "a string error envelope",
      () => envelope({ ok: false, error: "Command x not found" }),
      {},
      "Command x not found",
    ],
    [
      "a failed post: its message as text",
      () => Promise.reject(new Error("handler gone")),
      {},
      "handler gone",
    ],
    ["arguments JSON cannot hold", () => envelope({ ok: true }), { n: 1n }, /BigInt/],
  ])("rejects on %s", async (_name, post, args, rejection) => {
    const internals = runPageScript({ post });
    const answer = internals.invoke("cmd", args as Record<string, unknown>).catch((e) => e);
    const value = await answer;
    expect(value).not.toBeInstanceOf(Error);
    if (rejection instanceof RegExp) expect(value).toMatch(rejection);
    else expect(value).toEqual(rejection);
  });

  it("rejects with a string when the message handler is missing", async () => {
    await expect(runPageScript().invoke("get_settings", {})).rejects.toBe(
      "native bridge unavailable",
    );
  });

  it("defines frozen internals; a second run of the script keeps them", () => {
    // runPageScript runs the script twice and checks that the first internals stay.
    expect(Object.isFrozen(runPageScript())).toBe(true);
  });
});

describe("the bridge over the page script", () => {
  let internals: ReturnType<typeof runPageScript>;
  beforeEach(() => {
    internals = runPageScript({ port: 40123, secret: "ab12" });
    Object.defineProperty(window, "__RAVLIN_INTERNALS__", { configurable: true, value: internals });
  });

  it.each([
    [
      "C:\\Users\\Game Master\\sessions\\a b.mp3",
      "C%3A%5CUsers%5CGame%20Master%5Csessions%5Ca%20b.mp3",
    ],
    [
      "/home/gm/.local/share/ravlin/session #1?.mp3",
      "%2Fhome%2Fgm%2F.local%2Fshare%2Fravlin%2Fsession%20%231%3F.mp3",
    ],
    ["/tmp/ação/100%.mp3", "%2Ftmp%2Fa%C3%A7%C3%A3o%2F100%25.mp3"],
  ])("convertFileSrc: %s becomes one encoded path segment", (path, encoded) => {
    const url = convertFileSrc(path);
    expect(url).toBe(`http://127.0.0.1:40123/ab12/${encoded}`);
    expect(decodeURIComponent(new URL(url).pathname.split("/")[2] ?? "")).toBe(path);
  });

  it("a channel receives in order through the script's deliver and is dropped at its end", () => {
    const got: string[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    internals.deliver([
      [channel.id, { index: 1, message: "second" }],
      [channel.id, { index: 0, message: "first" }],
      [channel.id, { index: 2, end: true }],
    ]);
    expect(got).toEqual(["first", "second"]);
    internals.deliver([[channel.id, { index: 2, message: "late" }]]);
    expect(got).toEqual(["first", "second"]);
  });
});
