import { SESSION_TOKEN_PREFIX } from "./config";
import { invoke } from "./bridge";

export interface ParsedDeepLink {
  session: string | null;
  code: string | null;
  email: string | null;
}

export function parseDeepLink(text: string): ParsedDeepLink {
  let params: URLSearchParams;
  try {
    params = new URL(text).searchParams;
  } catch {
    return { session: null, code: null, email: null };
  }
  let session = params.get("session");
  if (session?.startsWith(SESSION_TOKEN_PREFIX))
    session = session.slice(SESSION_TOKEN_PREFIX.length);
  return { session: session || null, code: params.get("code"), email: params.get("email") };
}

/** Hands the first link that carries a session or a code to the back end; the rest are not looked at. */
export async function handleDeepLinks(urls: string[], refetch: () => Promise<void>): Promise<void> {
  for (const url of urls) {
    const { session, code, email } = parseDeepLink(url);
    if (!session && !code) continue;
    try {
      if (session) await invoke("handle_auth_session", { session, email });
      else await invoke("handle_auth_code", { code, email });
    } catch (error) {
      console.error("Failed to handle deep link auth:", error);
      return;
    }
    await refetch();
    return;
  }
}
