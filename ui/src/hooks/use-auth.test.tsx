import { act, renderHook } from "@testing-library/react";
import { installBackend, signedIn, SIGNED_OUT_STATE } from "../../test/fake-backend";
import { FakeCommandError, FakeNative } from "../../test/fake-native";
import {
  handleDeepLinks,
  parseDeepLink,
  type SignInGate,
  type SignInNotice,
} from "../lib/deep-link";
import { SIGNED_OUT, TOKEN_REFRESH_MS, useAuth } from "./use-auth";

let native: FakeNative;
beforeEach(() => {
  vi.useFakeTimers();
  native = new FakeNative().install();
});
afterEach(() => vi.useRealTimers());

const flush = () => act(async () => {});

describe("parseDeepLink", () => {
  it.each([
    [
      "ravlin-recorder://auth?session=msid_abc&email=a%40b.c",
      { session: "abc", code: null, email: "a@b.c" },
    ],
    ["ravlin-recorder://auth?session=abc", { session: "abc", code: null, email: null }],
    ["ravlin-recorder://auth?session=msid_", { session: null, code: null, email: null }],
    ["ravlin-recorder://auth?session=&code=xyz", { session: null, code: "xyz", email: null }],
    [
      "ravlin-recorder://auth?code=a+b&code=second&email=",
      { session: null, code: "a b", email: "" },
    ],
    ["x://anything/at/all?session=s1&code=c1", { session: "s1", code: "c1", email: null }],
    ["not a url", { session: null, code: null, email: null }],
  ])("%s", (url, expected) => {
    expect(parseDeepLink(url)).toEqual(expected);
  });
});

/** Signed out with a sign-in started here pending, unless told otherwise; the notices it got. */
function gate(over: Partial<SignInGate> = {}): SignInGate & { notices: SignInNotice[] } {
  const notices: SignInNotice[] = [];
  return {
    isSignedIn: async () => false,
    isSignInPending: async () => true,
    notify: (notice) => notices.push(notice),
    notices,
    ...over,
  };
}

describe("handleDeepLinks", () => {
  it("uses only the first link with a session or code, also when it fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    native.fail("handle_auth_code", new FakeCommandError("AUTH_EXCHANGE", "bad code"));
    const refetch = vi.fn(async () => {});
    const told = gate();
    await handleDeepLinks(
      [
        "nope",
        "ravlin-recorder://a?email=x",
        "ravlin-recorder://a?code=1",
        "ravlin-recorder://a?code=2",
      ],
      refetch,
      told,
    );
    expect(native.calls).toEqual([{ cmd: "handle_auth_code", args: { code: "1", email: null } }]);
    expect(refetch).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("Failed to handle deep link auth:", {
      code: "AUTH_EXCHANGE",
      message: "bad code",
    });
    // A code the service refuses is said on the sign-in screen.
    expect(told.notices).toEqual(["refused"]);
  });

  it("prefers the session and reads the status after success", async () => {
    native.answer("handle_auth_session", null);
    const refetch = vi.fn(async () => {});
    const told = gate();
    await handleDeepLinks(
      ["ravlin-recorder://a?session=msid_s1&code=c&email=gm%40x.y"],
      refetch,
      told,
    );
    expect(native.calls).toEqual([
      { cmd: "handle_auth_session", args: { session: "s1", email: "gm@x.y" } },
    ]);
    expect(refetch).toHaveBeenCalledTimes(1);
    expect(told.notices).toEqual([]);
  });

  it.each([
    ["no sign-in was started here", gate({ isSignInPending: async () => false }), null],
    [
      "the back end finds none pending",
      gate(),
      new FakeCommandError("SIGN_IN_NOT_STARTED", "No sign-in was started"),
    ],
  ])("ignores a link when %s and says so", async (_name, told, refusal) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    if (refusal) native.fail("handle_auth_code", refusal);
    const refetch = vi.fn(async () => {});
    await handleDeepLinks(["ravlin-recorder://a?code=stranger"], refetch, told);
    expect(native.callsOf("handle_auth_code")).toHaveLength(refusal ? 1 : 0);
    expect(refetch).not.toHaveBeenCalled();
    expect(told.notices).toEqual(["unsolicited"]);
  });
});

describe("useAuth", () => {
  it("reads the status at start, then refreshes the token every 240 s and not before", async () => {
    const state = installBackend(native, { auth: signedIn() });
    const { result } = renderHook(() => useAuth());
    expect(result.current.isLoading).toBe(true);
    await flush();
    expect(result.current.isAuthenticated).toBe(true);
    expect(result.current.isLoading).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(TOKEN_REFRESH_MS - 1));
    expect(native.callsOf("get_valid_token")).toHaveLength(0);
    state.auth = signedIn("gm@example.com", "tok-2");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(native.callsOf("get_valid_token")).toHaveLength(1);
    expect(result.current.auth?.access_token).toBe("tok-2");
    await act(() => vi.advanceTimersByTimeAsync(TOKEN_REFRESH_MS));
    expect(native.callsOf("get_valid_token")).toHaveLength(2);
  });

  it("is signed out when the status read fails, and runs no timer", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installBackend(native);
    native.fail("get_auth_status", new FakeCommandError("AUTH", "store"));
    const { result } = renderHook(() => useAuth());
    await flush();
    expect(result.current.auth).toEqual(SIGNED_OUT);
    expect(result.current.isLoading).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(TOKEN_REFRESH_MS * 2));
    expect(native.callsOf("get_valid_token")).toHaveLength(0);
  });

  it("re-reads the status when a refresh fails, and signs out on a signed-out answer", async () => {
    const state = installBackend(native, { auth: signedIn() });
    const { result } = renderHook(() => useAuth());
    await flush();
    native.fail("get_valid_token", new FakeCommandError("AUTH", "network"));
    state.auth = SIGNED_OUT_STATE;
    await act(() => vi.advanceTimersByTimeAsync(TOKEN_REFRESH_MS));
    expect(native.callsOf("get_auth_status")).toHaveLength(2);
    expect(result.current.isAuthenticated).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(TOKEN_REFRESH_MS * 2));
    expect(native.callsOf("get_valid_token")).toHaveLength(1);
  });

  it("a token answer that arrives after logout does not sign the page back in", async () => {
    installBackend(native, { auth: signedIn() });
    let answerToken: (value: unknown) => void = () => {};
    native.on("get_valid_token", () => new Promise((resolve) => (answerToken = resolve)));
    const { result } = renderHook(() => useAuth());
    await flush();
    let token: string | null | undefined;
    act(() => {
      void result.current.getValidToken().then((t) => (token = t));
    });
    await act(() => result.current.logout());
    expect(result.current.isAuthenticated).toBe(false);
    await act(async () => answerToken(signedIn("gm@example.com", "late")));
    expect(result.current.isAuthenticated).toBe(false);
    expect(token).toBeNull();
  });

  it("keeps the sign-in when logout fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installBackend(native, { auth: signedIn() });
    native.fail("logout", new FakeCommandError("AUTH", "revoke"));
    const { result } = renderHook(() => useAuth());
    await flush();
    await act(() => result.current.logout());
    expect(result.current.isAuthenticated).toBe(true);
    expect(error).toHaveBeenCalledWith("Failed to logout:", { code: "AUTH", message: "revoke" });
  });

  it("handles a start link once, ignores links while signed in and takes them after logout", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    // The sign-in button was pressed in an earlier run.
    installBackend(native, { signInPending: true });
    native.answer("plugin:deep-link|get_current", ["ravlin-recorder://a?code=start"]);
    const { result } = renderHook(() => useAuth());
    await flush();
    await flush();
    expect(result.current.isAuthenticated).toBe(true);
    native.emit("deep-link://new-url", ["ravlin-recorder://a?session=later"]);
    await flush();
    expect(native.callsOf("handle_auth_session")).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith("Ignored a sign-in deep link: already signed in");
    await act(() => result.current.logout());
    await act(() => result.current.startSignIn());
    native.emit("deep-link://new-url", ["ravlin-recorder://a?session=later"]);
    await flush();
    expect(native.callsOf("handle_auth_code")).toHaveLength(1);
    expect(native.callsOf("handle_auth_session")).toHaveLength(1);
    expect(result.current.isAuthenticated).toBe(true);
  });

  it("an unasked link signs nobody in and leaves a notice that the button clears", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    const state = installBackend(native);
    native.answer("plugin:deep-link|get_current", ["ravlin-recorder://a?code=stranger"]);
    const { result } = renderHook(() => useAuth());
    await flush();
    await flush();
    expect(native.callsOf("handle_auth_code")).toHaveLength(0);
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.notice).toBe("unsolicited");

    await act(() => result.current.startSignIn());
    expect(result.current.notice).toBeNull();
    expect(state.signInPending).toBe(true);
    // The native side's word that it dropped one.
    await act(async () => native.emit("deep-link://unsolicited-sign-in", null));
    expect(result.current.notice).toBe("unsolicited");
    // A refused code.
    native.fail("handle_auth_session", new FakeCommandError("AUTH", "Resolve failed (404)"));
    await act(async () => native.emit("deep-link://new-url", ["ravlin-recorder://a?session=s"]));
    await flush();
    expect(result.current.notice).toBe("refused");
    expect(result.current.isAuthenticated).toBe(false);
  });

  it("logs when the start links or the listener fail", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    installBackend(native);
    native.fail("plugin:deep-link|get_current", "denied");
    native.fail("plugin:event|listen", "denied too");
    renderHook(() => useAuth());
    await flush();
    expect(error).toHaveBeenCalledWith("Failed to get initial deep link:", "denied");
    expect(error).toHaveBeenCalledWith("Failed to register deep link listener:", "denied too");
  });
});
