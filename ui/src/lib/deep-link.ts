import { SESSION_TOKEN_PREFIX } from "./config";
import { invoke } from "./bridge";

export interface ParsedDeepLink {
  session: string | null;
  code: string | null;
  email: string | null;
}

const NOTHING: ParsedDeepLink = { session: null, code: null, email: null };
const encoder = new TextEncoder();
// fatal: no replacement characters; ignoreBOM: a leading U+FEFF stays part of the text.
const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
// eslint-disable-next-line no-control-regex
const CONTROL_OR_BLANK = /[\u0000-\u0020\u007f]/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;
const LONE_SURROGATE = /\p{Cs}/u;
const HEX_PAIR = /^[0-9A-Fa-f]{2}$/;

/**
 * One name or value of the query, form-decoded: "+" is a blank and "%" takes exactly two hex
 * digits. Null for a broken escape or a result that is not UTF-8 or holds a control character.
 */
function decodeQueryText(text: string): string | null {
  const bytes: number[] = [];
  let run = "";
  const flush = () => {
    bytes.push(...encoder.encode(run));
    run = "";
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "+") {
      run += " ";
    } else if (c !== "%") {
      run += c;
    } else {
      const hex = text.slice(i + 1, i + 3);
      if (!HEX_PAIR.test(hex)) return null;
      flush();
      bytes.push(parseInt(hex, 16));
      i += 2;
    }
  }
  flush();
  let decoded: string;
  try {
    decoded = strictUtf8.decode(Uint8Array.from(bytes));
  } catch {
    return null;
  }
  return CONTROL.test(decoded) ? null : decoded;
}

/**
 * The values of a sign-in link by the one strict rule the native side applies too
 * (shell/plugins/deep_link/deep_link.h; both test suites read tests/support/sign_in_links.json).
 * Null when the text is no URL, holds a blank or control character, or any parameter of its
 * query cannot be read: such a link carries nothing. The query is the text after the first "?"
 * up to a "#", split at "&"; the first of repeated parameters counts; `session` loses a leading
 * token-type prefix and is null when empty.
 */
export function readDeepLink(text: string): ParsedDeepLink | null {
  if (text === "" || CONTROL_OR_BLANK.test(text) || LONE_SURROGATE.test(text)) return null;
  try {
    new URL(text);
  } catch {
    return null;
  }
  const mark = text.indexOf("?");
  const query = mark < 0 ? "" : text.slice(mark + 1).split("#")[0]!;
  const found = new Map<string, string>();
  for (const piece of query.split("&")) {
    if (piece === "") continue;
    const equals = piece.indexOf("=");
    const name = decodeQueryText(equals < 0 ? piece : piece.slice(0, equals));
    const value = decodeQueryText(equals < 0 ? "" : piece.slice(equals + 1));
    if (name === null || value === null) return null;
    if (!found.has(name)) found.set(name, value);
  }
  let session = found.get("session") ?? null;
  if (session?.startsWith(SESSION_TOKEN_PREFIX))
    session = session.slice(SESSION_TOKEN_PREFIX.length);
  return {
    session: session || null,
    code: found.get("code") ?? null,
    email: found.get("email") ?? null,
  };
}

export function parseDeepLink(text: string): ParsedDeepLink {
  return readDeepLink(text) ?? NOTHING;
}

/** A link the page signs in with: a non-empty session or code. */
export function signsIn(link: ParsedDeepLink): boolean {
  return Boolean(link.session || link.code);
}

/**
 * What the screen says about a link: on the sign-in screen, not asked for here or refused by the
 * service; on the signed-in screens, ignored because a user is signed in.
 */
export type SignInNotice = "unsolicited" | "refused" | "signedIn";

/** The back end's answer to a sign-in link while no sign-in started here is pending. */
export const SIGN_IN_NOT_STARTED = "SIGN_IN_NOT_STARTED";

export interface SignInGate {
  /** True while a user is signed in. */
  isSignedIn: () => Promise<boolean>;
  /** True while a sign-in the user started in this application (its button) is pending. */
  isSignInPending: () => Promise<boolean>;
  /** Tells the screen what became of a link. */
  notify: (notice: SignInNotice) => void;
}

function notStarted(error: unknown): boolean {
  return (error as { code?: unknown } | null)?.code === SIGN_IN_NOT_STARTED;
}

/**
 * Hands the first link that carries a session or a code to the back end; the rest are not looked
 * at. The rule the native side applies too: no link signs in while a user is signed in (the user
 * signs out first), nor unless a sign-in the user started in this application is pending; such a
 * link is ignored, logged without its values, and the screen is told. A link the back end or the
 * service refuses is told as "refused".
 */
export async function handleDeepLinks(
  urls: string[],
  refetch: () => Promise<void>,
  gate: SignInGate,
): Promise<void> {
  const link = urls.map(parseDeepLink).find(signsIn);
  if (!link) return;
  if (await gate.isSignedIn()) {
    console.warn("Ignored a sign-in deep link: already signed in");
    gate.notify("signedIn");
    return;
  }
  if (!(await gate.isSignInPending())) {
    console.warn("Ignored a sign-in deep link: no sign-in was started in this application");
    gate.notify("unsolicited");
    return;
  }
  const { session, code, email } = link;
  try {
    if (session) await invoke("handle_auth_session", { session, email });
    else await invoke("handle_auth_code", { code, email });
  } catch (error) {
    console.error("Failed to handle deep link auth:", error);
    gate.notify(notStarted(error) ? "unsolicited" : "refused");
    return;
  }
  await refetch();
}
