import { act, renderHook } from "@testing-library/react";
import { FakeNative } from "../../test/fake-native";
import { UPDATE_CHECK_MS, useUpdater } from "./use-updater";

let native: FakeNative;
const offer = {
  rid: 7,
  currentVersion: "0.2.0",
  version: "0.3.0",
  date: null,
  body: null,
  rawJson: {},
};

beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().install();
  native
    .answer("plugin:updater|download", 99)
    .answer("plugin:updater|install", null)
    .answer("plugin:process|restart", null);
});
afterEach(() => vi.useRealTimers());

const flush = () => act(async () => {});

describe("useUpdater", () => {
  it("checks at start and every 6 hours until an update is ready, then stops checking", async () => {
    native.answer("plugin:updater|check", null);
    const { result } = renderHook(() => useUpdater());
    await flush();
    expect(native.callsOf("plugin:updater|check")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS - 1));
    expect(native.callsOf("plugin:updater|check")).toHaveLength(1);
    native.answer("plugin:updater|check", offer);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current.state).toEqual({ status: "ready", version: "0.3.0" });
    expect(native.callsOf("plugin:updater|download")[0]?.args).toMatchObject({ rid: 7 });
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS * 3));
    expect(native.callsOf("plugin:updater|check")).toHaveLength(2);
  });

  it("stays idle after a failed download and retries only at the next period", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    native.answer("plugin:updater|check", offer).fail("plugin:updater|download", "network");
    const { result } = renderHook(() => useUpdater());
    await flush();
    expect(result.current.state).toEqual({ status: "idle" });
    expect(warn).toHaveBeenCalledWith("[updater] update check failed", "network");
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_MS - 1));
    expect(native.callsOf("plugin:updater|check")).toHaveLength(1);
  });

  it("installs once, and is ready again after a failed install", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    native.answer("plugin:updater|check", offer);
    let finishInstall: (v: unknown) => void = () => {};
    native.on("plugin:updater|install", () => new Promise((_, reject) => (finishInstall = reject)));
    const { result } = renderHook(() => useUpdater());
    await flush();
    act(() => {
      void result.current.applyUpdate();
      void result.current.applyUpdate();
    });
    expect(result.current.state).toEqual({ status: "installing", version: "0.3.0" });
    expect(native.callsOf("plugin:updater|install")).toEqual([
      { cmd: "plugin:updater|install", args: { updateRid: 7, bytesRid: 99 } },
    ]);
    await act(async () => finishInstall("disk full"));
    expect(result.current.state).toEqual({ status: "ready", version: "0.3.0" });
    expect(error).toHaveBeenCalledWith("[updater] install failed", "disk full");
    expect(native.callsOf("plugin:process|restart")).toHaveLength(0);
  });

  it("relaunches after a successful install", async () => {
    native.answer("plugin:updater|check", offer);
    const { result } = renderHook(() => useUpdater());
    await flush();
    await act(() => result.current.applyUpdate());
    expect(native.callsOf("plugin:process|restart")).toHaveLength(1);
  });
});
