import { useCallback, useEffect, useRef, useState } from "react";
import {
  getCurrent,
  invoke,
  onOpenUrl,
  onSignInWhileSignedIn,
  onUnsolicitedSignIn,
} from "../lib/bridge";
import { handleDeepLinks, type SignInGate, type SignInNotice } from "../lib/deep-link";
import type { AuthState } from "../lib/types";

export const TOKEN_REFRESH_MS = 240_000;

export const SIGNED_OUT: AuthState = {
  is_authenticated: false,
  access_token: null,
  refresh_token: null,
  email: null,
  expires_at: null,
};

export interface AuthHook {
  auth: AuthState | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  logout: () => Promise<void>;
  getValidToken: () => Promise<string | null>;
  refetch: () => Promise<void>;
  /**
   * What the screen says about the last sign-in link: on the sign-in screen until the button is
   * pressed; "signedIn" until dismissed or the user signs out.
   */
  notice: SignInNotice | null;
  dismissNotice: () => void;
  /** The sign-in button was pressed: a sign-in link is taken for the next 10 minutes. */
  startSignIn: () => Promise<void>;
}

/**
 * The page's one sign-in state. Every answer is tagged with the sign-in epoch it was asked in;
 * a logout starts a new epoch, so a token or status answer that was under way when the user
 * signed out cannot sign the page back in.
 */
export function useAuth(): AuthHook {
  const [auth, setAuthState] = useState<AuthState | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [notice, setNotice] = useState<SignInNotice | null>(null);
  const epoch = useRef(0);
  // The latest sign-in state, for deep links that arrive between renders.
  const latest = useRef<AuthState | null>(null);
  const setAuth = useCallback((next: AuthState) => {
    latest.current = next;
    setAuthState(next);
  }, []);

  const refetch = useCallback(async () => {
    const asked = epoch.current;
    setIsLoading(true);
    try {
      const answer = await invoke<AuthState>("get_auth_status");
      if (asked === epoch.current) setAuth(answer);
    } catch (error) {
      console.error("Failed to fetch auth status:", error);
      if (asked === epoch.current) setAuth(SIGNED_OUT);
    } finally {
      setIsLoading(false);
    }
  }, [setAuth]);

  const getValidToken = useCallback(async (): Promise<string | null> => {
    const asked = epoch.current;
    try {
      const answer = await invoke<AuthState>("get_valid_token");
      if (asked !== epoch.current) return null;
      setAuth(answer);
      return answer?.is_authenticated ? (answer.access_token ?? null) : null;
    } catch {
      void refetch();
      return null;
    }
  }, [refetch, setAuth]);

  const logout = useCallback(async () => {
    try {
      await invoke("logout");
    } catch (error) {
      console.error("Failed to logout:", error);
      return;
    }
    epoch.current += 1;
    setNotice(null);
    setAuth(SIGNED_OUT);
  }, [setAuth]);

  const startSignIn = useCallback(async () => {
    setNotice(null);
    await invoke("start_sign_in");
  }, []);

  useEffect(() => {
    const unlisten: Array<() => void> = [];
    let ended = false;
    const keep = (fn: () => void) => {
      if (ended) fn();
      else unlisten.push(fn);
    };
    const firstStatus = refetch();
    const gate: SignInGate = {
      // A link that comes before the first status waits for it.
      isSignedIn: async () => {
        await firstStatus;
        return latest.current?.is_authenticated === true;
      },
      isSignInPending: async () => {
        try {
          return (await invoke<boolean>("get_sign_in_pending")) === true;
        } catch (error) {
          console.error("Failed to read the pending sign-in:", error);
          return false;
        }
      },
      notify: setNotice,
    };
    getCurrent().then(
      (urls) => {
        if (urls && urls.length > 0) void handleDeepLinks(urls, refetch, gate);
      },
      (error) => console.error("Failed to get initial deep link:", error),
    );
    onOpenUrl((urls) => void handleDeepLinks(urls, refetch, gate)).then(keep, (error) =>
      console.error("Failed to register deep link listener:", error),
    );
    onUnsolicitedSignIn(() => setNotice("unsolicited")).then(keep, (error) =>
      console.error("Failed to register deep link listener:", error),
    );
    onSignInWhileSignedIn(() => setNotice("signedIn")).then(keep, (error) =>
      console.error("Failed to register deep link listener:", error),
    );
    return () => {
      ended = true;
      for (const fn of unlisten) fn();
    };
  }, [refetch]);

  const dismissNotice = useCallback(() => setNotice(null), []);
  const isAuthenticated = auth?.is_authenticated === true;

  useEffect(() => {
    if (!isAuthenticated) return;
    const timer = setInterval(() => void getValidToken(), TOKEN_REFRESH_MS);
    return () => clearInterval(timer);
  }, [isAuthenticated, getValidToken]);

  return {
    auth,
    isAuthenticated,
    isLoading,
    logout,
    getValidToken,
    refetch,
    notice,
    dismissNotice,
    startSignIn,
  };
}
