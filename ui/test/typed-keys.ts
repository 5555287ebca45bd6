// Compile-time checks of the translation keys and the recording status, run by the type check
// (tsc): each line after a @ts-expect-error must fail to compile, or tsc reports the unused
// directive. Nothing here runs.
import { en, type Messages } from "../src/i18n/en";
import { useTranslation } from "../src/i18n/translation-provider";
import type { RecordingStatus } from "../src/lib/types";

export function KeysProbe(): string[] {
  const t = useTranslation();
  const login = useTranslation("login");
  const alert = useTranslation("setup.alert");
  return [
    t("main.sessions"),
    t("setup.alert.dismiss"),
    login("title"),
    alert("dismiss"),
    // @ts-expect-error -- a mistyped key
    t("main.sesions"),
    // @ts-expect-error -- a group is not a text
    t("main"),
    // @ts-expect-error -- a key of another namespace
    login("sessions"),
    // @ts-expect-error -- a full key where the namespace's own key is due
    login("login.title"),
  ];
}

export function NamespaceProbe(): void {
  // @ts-expect-error -- a mistyped namespace
  useTranslation("logn");
  // @ts-expect-error -- a text is not a namespace
  useTranslation("login.title");
}

export const tables: Messages[] = [
  // @ts-expect-error -- a table that lacks a key
  { ...en, login: en.login as Omit<Messages["login"], "title"> } satisfies Messages,
  // @ts-expect-error -- a table with a key English does not have
  { ...en, extra: "x" } satisfies Messages,
  // @ts-expect-error -- a text that is not a string
  { ...en, login: { ...en.login, title: 1 } } satisfies Messages,
];

export function statusProbe(status: RecordingStatus): boolean[] {
  // @ts-expect-error -- a mistyped status
  const set: RecordingStatus = "recordin";
  return [
    set === "idle",
    status === "stopping",
    // @ts-expect-error -- a comparison with a status that does not exist
    status === "stoping",
  ];
}
