import { describe, expect, it, vi } from "vitest";
import { keepPlaybackFresh } from "./fresh-playback";

// An <audio> whose media state the test sets: jsdom plays nothing. `press()` is the control's
// play: the element leaves paused and fires "play"; `load()` resets it as a real load does.
function player(readyState: number = HTMLMediaElement.HAVE_METADATA) {
  const el = document.createElement("audio");
  const state = { paused: true, ended: false, currentTime: 0, readyState };
  Object.defineProperties(el, {
    paused: { get: () => state.paused },
    ended: { get: () => state.ended },
    readyState: { get: () => state.readyState },
    currentTime: {
      get: () => state.currentTime,
      set: (value: number) => {
        state.currentTime = value;
      },
    },
  });
  const press = () => {
    if (state.ended) state.currentTime = 0; // playing an ended element starts it over
    state.paused = false;
    state.ended = false;
    el.dispatchEvent(new Event("play"));
  };
  const load = vi.fn(() => {
    Object.assign(state, { paused: true, ended: false, currentTime: 0, readyState: 0 });
  });
  const play = vi.fn(() => {
    press();
    return Promise.resolve();
  });
  el.load = load;
  el.play = play;
  // The reloaded source's metadata arrives.
  const loaded = () => {
    state.readyState = HTMLMediaElement.HAVE_METADATA;
    el.dispatchEvent(new Event("loadedmetadata"));
  };
  const pause = (at: number, ended = false) => {
    Object.assign(state, { paused: true, ended, currentTime: at });
    if (ended) el.dispatchEvent(new Event("pause"));
    el.dispatchEvent(new Event(ended ? "ended" : "pause"));
  };
  return { el, state, press, load, play, loaded, pause };
}

describe("keepPlaybackFresh", () => {
  it.each([
    // name, ms idle before the press, where it sat, ended, reloads, resumes at
    ["a press soon after loading", 400, 0, false, false, 0],
    ["a press after sitting loaded", 10_000, 0, false, true, 0],
    ["a press after sitting paused halfway", 5_000, 2.5, false, false, 2.5],
    ["a press after the end", 5_000, 4, true, true, 0],
    ["a press soon after a pause", 300, 2.5, false, false, 2.5],
  ])("%s", (_name, idle, at, ended, reloads, resumesAt) => {
    let t = 0;
    const p = player();
    keepPlaybackFresh(p.el, { idleMs: 1000, now: () => t });
    if (at > 0) {
      p.press();
      t += 100;
      p.pause(at, ended);
    }
    t += idle;
    p.press();
    expect(p.load).toHaveBeenCalledTimes(reloads ? 1 : 0);
    if (reloads) {
      expect(p.play).not.toHaveBeenCalled();
      p.loaded();
      expect(p.play).toHaveBeenCalledTimes(1);
    }
    expect(p.state.currentTime).toBe(resumesAt);
    expect(p.state.paused).toBe(false);
    // Its own play after the reload reloads nothing again.
    expect(p.load).toHaveBeenCalledTimes(reloads ? 1 : 0);
  });

  it("counts the wait from the metadata, also when it had loaded before being watched", () => {
    let t = 0;
    const early = player(HTMLMediaElement.HAVE_METADATA);
    keepPlaybackFresh(early.el, { idleMs: 1000, now: () => t });
    const late = player(0);
    keepPlaybackFresh(late.el, { idleMs: 1000, now: () => t });
    t = 5000;
    late.loaded();
    t = 5500;
    early.press();
    late.press();
    expect(early.load).toHaveBeenCalledTimes(1);
    expect(late.load).not.toHaveBeenCalled();
  });

  it("lets a later press reload again when a reload failed", () => {
    let t = 0;
    const p = player();
    keepPlaybackFresh(p.el, { idleMs: 1000, now: () => t });
    t = 2000;
    p.press();
    p.el.dispatchEvent(new Event("error"));
    p.pause(0);
    p.loaded(); // a later load of the element succeeds
    t = 4000;
    p.press();
    expect(p.load).toHaveBeenCalledTimes(2);
  });

  it("stops watching when disposed", () => {
    let t = 0;
    const p = player();
    const dispose = keepPlaybackFresh(p.el, { idleMs: 1000, now: () => t });
    dispose();
    t = 10_000;
    p.press();
    expect(p.load).not.toHaveBeenCalled();
  });
});
