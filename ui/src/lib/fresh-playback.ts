/**
 * A workaround for WebKitGTK's GStreamer player on PulseAudio: an <audio> element that has loaded
 * and then sat paused for a few seconds reports "playing" when play is pressed, but its position
 * stays where it was and nothing is heard. The cause lies in GStreamer's pulsesink: its clock runs
 * on while the prerolled stream waits corked, so the play takes a base time as far ahead as the
 * wait was long, and the position (that clock less the base time) stands still. Pressed soon after
 * loading, it plays, and a pause after playing resumes well. So a play that comes `idleMs` or more
 * after the element loaded (or reached its end) without playing first loads the source again (a new
 * pipeline and sink underneath) and then plays from the same position.
 *
 * Remove when the GStreamer we run on plays such an element (tests/e2e/playback_test.cc without
 * this shows it).
 */
export interface FreshPlaybackOptions {
  /** How long the element may sit loaded and unplayed before a play reloads it. */
  idleMs?: number;
  now?: () => number;
}

export const FRESH_PLAYBACK_IDLE_MS = 1000;

/** Watches `el` until the returned function is called. */
export function keepPlaybackFresh(
  el: HTMLMediaElement,
  { idleMs = FRESH_PLAYBACK_IDLE_MS, now = () => performance.now() }: FreshPlaybackOptions = {},
): () => void {
  let idleSince: number | null = null;
  let reloading = false;

  const becameIdle = () => {
    if (!reloading && el.paused) idleSince = now();
  };
  const finishReload = () => {
    reloading = false;
    idleSince = null;
  };
  const onPlay = () => {
    if (reloading) return;
    const stale = idleSince !== null && now() - idleSince >= idleMs;
    idleSince = null;
    if (!stale) return;
    const at = el.currentTime;
    reloading = true;
    const resume = () => {
      el.removeEventListener("loadedmetadata", resume);
      el.removeEventListener("error", failed);
      finishReload();
      if (at > 0) el.currentTime = at;
      // Allowed: the element was played by the user's press a moment ago.
      el.play().catch(() => undefined);
    };
    const failed = () => {
      el.removeEventListener("loadedmetadata", resume);
      el.removeEventListener("error", failed);
      finishReload();
    };
    el.addEventListener("loadedmetadata", resume);
    el.addEventListener("error", failed);
    el.load();
  };

  const idleEvents = ["loadedmetadata", "ended"] as const;
  for (const name of idleEvents) el.addEventListener(name, becameIdle);
  el.addEventListener("play", onPlay);
  if (el.readyState >= HTMLMediaElement.HAVE_METADATA) becameIdle();
  return () => {
    for (const name of idleEvents) el.removeEventListener(name, becameIdle);
    el.removeEventListener("play", onPlay);
  };
}
