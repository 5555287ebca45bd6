// The sign-in link table shared with the native tests: the page reads each link as the native
// side does, and while a user is signed in, or while no sign-in started in this application is
// pending, no link signs the page in, by the start links or by the event.
import { act, renderHook } from "@testing-library/react";
import { installBackend, signedIn } from "../../test/fake-backend";
import { FakeNative } from "../../test/fake-native";
import { useAuth } from "../hooks/use-auth";
import { SESSION_TOKEN_PREFIX } from "./config";
import { parseDeepLink, readDeepLink, signsIn, type ParsedDeepLink } from "./deep-link";
import shared from "../../../tests/support/sign_in_links.json";

interface Vector {
  link: string;
  values: ParsedDeepLink | null;
  signs_in: boolean;
}

const table = shared as { session_token_prefix: string; links: Vector[] };
const NOTHING = { session: null, code: null, email: null };
const flush = () => act(async () => {});

describe("the shared sign-in link table", () => {
  it("holds crafted links and the page's prefix", () => {
    expect(table.session_token_prefix).toBe(SESSION_TOKEN_PREFIX);
    expect(table.links.length).toBeGreaterThanOrEqual(40);
  });

  it.each(table.links.map((v) => [JSON.stringify(v.link), v] as const))("%s", (_, v) => {
    expect(readDeepLink(v.link)).toEqual(v.values);
    expect(parseDeepLink(v.link)).toEqual(v.values ?? NOTHING);
    expect(signsIn(parseDeepLink(v.link))).toBe(v.signs_in);
  });
});

describe("while signed in", () => {
  let native: FakeNative;
  beforeEach(() => {
    native = new FakeNative().install();
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  const signInCalls = () => [
    ...native.callsOf("handle_auth_session"),
    ...native.callsOf("handle_auth_code"),
  ];

  it.each(table.links.map((v) => [JSON.stringify(v.link), v.link] as const))(
    "%s signs nobody in",
    async (_, link) => {
      const state = installBackend(native, { auth: signedIn("owner@example.com") });
      native.answer("plugin:deep-link|get_current", [link]);
      renderHook(() => useAuth());
      await flush();
      await act(async () => native.emit("deep-link://new-url", [link]));
      await flush();
      expect(signInCalls()).toEqual([]);
      expect(state.auth.email).toBe("owner@example.com");
    },
  );

  it("a start link waits for the first status before it is refused", async () => {
    installBackend(native, { auth: signedIn("owner@example.com") });
    let answerStatus: (value: unknown) => void = () => {};
    native.on("get_auth_status", () => new Promise((resolve) => (answerStatus = resolve)));
    native.answer("plugin:deep-link|get_current", ["ravlin-recorder://auth?code=stranger"]);
    renderHook(() => useAuth());
    await flush();
    await act(async () => answerStatus(signedIn("owner@example.com")));
    await flush();
    expect(signInCalls()).toEqual([]);
  });

  it("signed out, every link that signs in is handed over with its values", async () => {
    for (const v of table.links.filter((v) => v.signs_in)) {
      native = new FakeNative().install();
      installBackend(native, { signInPending: true });
      native.answer("plugin:deep-link|get_current", [v.link]);
      renderHook(() => useAuth());
      await flush();
      await flush();
      const { session, code, email } = v.values!;
      expect(signInCalls()).toEqual([
        session
          ? { cmd: "handle_auth_session", args: { session, email } }
          : { cmd: "handle_auth_code", args: { code, email } },
      ]);
    }
  });
});

describe("signed out with no sign-in started in this application", () => {
  it.each(table.links.map((v) => [JSON.stringify(v.link), v] as const))(
    "%s signs nobody in",
    async (_, v) => {
      const native = new FakeNative().install();
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const state = installBackend(native);
      native.answer("plugin:deep-link|get_current", [v.link]);
      const { result } = renderHook(() => useAuth());
      await flush();
      await act(async () => native.emit("deep-link://new-url", [v.link]));
      await flush();
      expect([
        ...native.callsOf("handle_auth_session"),
        ...native.callsOf("handle_auth_code"),
      ]).toEqual([]);
      expect(state.auth.is_authenticated).toBe(false);
      expect(result.current.notice).toBe(v.signs_in ? "unsolicited" : null);
    },
  );
});
