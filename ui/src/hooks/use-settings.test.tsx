import { act, renderHook } from "@testing-library/react";
import { defaultSettings, installBackend, mergeSettings } from "../../test/fake-backend";
import { FakeCommandError, FakeNative } from "../../test/fake-native";
import { seeded } from "../../test/random";
import type { PartialSettings, Settings } from "../lib/types";
import { useSettings } from "./use-settings";

let native: FakeNative;
beforeEach(() => {
  native = new FakeNative().install();
});

const flush = () => act(async () => {});

describe("useSettings", () => {
  it("reads once at start; a failed read leaves them unread", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    native.fail("get_settings", new FakeCommandError("SETTINGS", "unreadable"));
    const { result } = renderHook(() => useSettings());
    expect(result.current.isLoading).toBe(true);
    await flush();
    expect(result.current).toMatchObject({
      settings: undefined,
      isLoading: false,
      error: "Failed to fetch settings",
    });
    expect(error).toHaveBeenCalledWith("Failed to fetch settings:", {
      code: "SETTINGS",
      message: "unreadable",
    });
  });

  it("passes a failed update on and keeps the copy", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBackend(native);
    const { result } = renderHook(() => useSettings());
    await flush();
    native.fail("update_settings", "invalid args `partial` for command `update_settings`: x");
    let rejection: unknown;
    await act(() =>
      result.current
        .updateSettings({ audio: { mic_volume: 0.5 } })
        .catch((e: unknown) => void (rejection = e)),
    );
    expect(rejection).toBe("invalid args `partial` for command `update_settings`: x");
    expect(result.current.settings).toEqual(defaultSettings());
  });

  it("under answers that arrive out of order, the last value sent is stored and shown (50 seeded runs)", async () => {
    for (let seed = 1; seed <= 50; seed++) {
      const random = seeded(seed);
      native = new FakeNative().install();
      let stored: Settings = defaultSettings();
      const pending: Array<() => void> = [];
      let inFlight = 0;
      let maxInFlight = 0;
      native.answer("get_settings", stored);
      // The back end merges at once and answers after a random delay: answers overtake each other.
      native.on("update_settings", (args) => {
        stored = mergeSettings(stored, args.partial as PartialSettings);
        const answer = stored;
        inFlight += 1;
        maxInFlight = Math.max(maxInFlight, inFlight);
        return new Promise((resolve) => {
          pending.push(() => {
            inFlight -= 1;
            resolve(answer);
          });
        });
      });
      const { result, unmount } = renderHook(() => useSettings());
      await flush();
      const values = Array.from({ length: 20 }, () => Math.round(random() * 100) / 100);
      const sent: Array<Promise<unknown>> = [];
      for (const v of values) {
        act(() => void sent.push(result.current.updateSettings({ audio: { mic_volume: v } })));
        if (random() < 0.3)
          act(
            () => void result.current.updateSettings({ upload: { auto_upload: random() < 0.5 } }),
          );
        // Release a random pending answer now and then.
        while (pending.length && random() < 0.4)
          await act(async () => pending.splice(Math.floor(random() * pending.length), 1)[0]?.());
      }
      while (pending.length)
        await act(async () => pending.splice(Math.floor(random() * pending.length), 1)[0]?.());
      await act(() => Promise.all(sent));
      expect(maxInFlight).toBe(1);
      expect(stored.audio.mic_volume).toBe(values.at(-1));
      expect(result.current.settings?.audio.mic_volume).toBe(values.at(-1));
      const sentVolumes = native
        .callsOf("update_settings")
        .map((c) => (c.args.partial as PartialSettings).audio?.mic_volume)
        .filter((v) => v !== undefined);
      // In order, and later values of the same key collapsed.
      expect(sentVolumes.length).toBeLessThanOrEqual(values.length);
      expect(values.filter((v) => sentVolumes.includes(v)).length).toBeGreaterThan(0);
      let cursor = -1;
      for (const v of sentVolumes) {
        const at = values.indexOf(v as number, cursor + 1);
        expect(at).toBeGreaterThan(cursor);
        cursor = at;
      }
      unmount();
    }
  });

  it("a late start read does not undo an update answered before it", async () => {
    let answerRead: (v: unknown) => void = () => {};
    native.on("get_settings", () => new Promise((r) => (answerRead = r)));
    native.on("update_settings", (args) =>
      mergeSettings(defaultSettings(), args.partial as PartialSettings),
    );
    const { result } = renderHook(() => useSettings());
    await act(() => result.current.updateSettings({ account: { campaign_id: "c9" } }));
    await act(async () => answerRead(defaultSettings()));
    expect(result.current.settings?.account.campaign_id).toBe("c9");
  });
});
