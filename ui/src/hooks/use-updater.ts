import { useCallback, useEffect, useRef, useState } from "react";
import { check, relaunch, type Update } from "../lib/bridge";

export const UPDATE_CHECK_MS = 6 * 60 * 60 * 1000;

export type UpdateState =
  | { status: "idle" }
  | { status: "ready"; version: string }
  | { status: "installing"; version: string };

export interface UpdaterHook {
  state: UpdateState;
  applyUpdate: () => Promise<void>;
}

export function useUpdater(): UpdaterHook {
  const [state, setState] = useState<UpdateState>({ status: "idle" });
  const held = useRef<Update | null>(null);
  const installing = useRef(false);

  useEffect(() => {
    let alive = true;
    const runCheck = async () => {
      // Once an update is ready, later checks are skipped until the application restarts.
      if (held.current) return;
      try {
        const update = await check();
        if (!alive || !update) return;
        await update.download();
        if (!alive) return;
        held.current = update;
        setState({ status: "ready", version: update.version });
      } catch (error) {
        console.warn("[updater] update check failed", error);
      }
    };
    void runCheck();
    const timer = setInterval(() => void runCheck(), UPDATE_CHECK_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const applyUpdate = useCallback(async () => {
    const update = held.current;
    if (!update || installing.current) return;
    installing.current = true;
    setState({ status: "installing", version: update.version });
    try {
      await update.install();
      await relaunch();
    } catch (error) {
      console.error("[updater] install failed", error);
      setState({ status: "ready", version: update.version });
    } finally {
      installing.current = false;
    }
  }, []);

  return { state, applyUpdate };
}
