import {
  CircleCheck,
  CircleX,
  Clock,
  Ellipsis,
  ExternalLink,
  LoaderCircle,
  Pencil,
  RotateCcw,
  Trash2,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "../i18n/translation-provider";
import { convertFileSrc, openUrl } from "../lib/bridge";
import { sessionPageUrl } from "../lib/config";
import { formatSessionTime } from "../lib/format";
import { keepPlaybackFresh } from "../lib/fresh-playback";
import type { SessionSummary } from "../lib/types";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "./ui/dropdown-menu";

const KNOWN_STATUSES = ["completed", "failed", "uploading", "recording"] as const;
type ShownStatus = (typeof KNOWN_STATUSES)[number];
const shownStatus = (status: string): ShownStatus =>
  (KNOWN_STATUSES as readonly string[]).includes(status) ? (status as ShownStatus) : "recording";

export function SessionStatusIcon({ status }: { status: string }) {
  switch (shownStatus(status)) {
    case "completed":
      return (
        <CircleCheck className="size-4 shrink-0 text-success" data-icon="completed" aria-hidden />
      );
    case "failed":
      return (
        <CircleX className="size-4 shrink-0 text-destructive" data-icon="failed" aria-hidden />
      );
    case "uploading":
      return (
        <LoaderCircle
          className="size-4 shrink-0 animate-spin text-primary"
          data-icon="uploading"
          aria-hidden
        />
      );
    default:
      return (
        <Clock
          className="size-4 shrink-0 text-muted-foreground"
          data-icon="recording"
          aria-hidden
        />
      );
  }
}

export interface SessionListProps {
  sessions: SessionSummary[];
  onRetryFailed?: () => void;
  onUpdateName?: (sessionId: string, name: string) => void;
  onDeleteSession?: (sessionId: string) => void;
}

export function SessionList({
  sessions,
  onRetryFailed,
  onUpdateName,
  onDeleteSession,
}: SessionListProps) {
  return (
    <div className="flex flex-col gap-2" data-testid="session-list">
      {sessions.map((session) => (
        <SessionItem
          key={session.sessionId}
          session={session}
          onRetryFailed={session.failedChunks > 0 ? onRetryFailed : undefined}
          onUpdateName={onUpdateName}
          onDeleteSession={onDeleteSession}
        />
      ))}
    </div>
  );
}

export interface SessionItemProps {
  session: SessionSummary;
  onRetryFailed?: () => void;
  onUpdateName?: (sessionId: string, name: string) => void;
  onDeleteSession?: (sessionId: string) => void;
}

export function SessionItem({
  session,
  onRetryFailed,
  onUpdateName,
  onDeleteSession,
}: SessionItemProps) {
  const t = useTranslation("session");
  const [renaming, setRenaming] = useState(false);
  const status = shownStatus(session.status);
  return (
    <div
      data-testid="session-item"
      data-session={session.sessionId}
      className="group overflow-hidden rounded-lg border border-border bg-card"
    >
      <div className="flex items-center gap-3 px-3 py-2.5 transition-colors hover:bg-accent/50">
        <SessionStatusIcon status={session.status} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            {renaming ? (
              <SessionNameEditor
                name={session.name}
                onSave={(name) => onUpdateName?.(session.sessionId, name)}
                onCancel={() => setRenaming(false)}
              />
            ) : (
              <span
                className="flex-1 truncate text-sm font-medium"
                data-testid="session-name"
                dir="auto"
              >
                {session.name}
              </span>
            )}
            <span className="shrink-0 text-xs text-muted-foreground">
              {formatSessionTime(session.createdAt)}
            </span>
          </div>
          <div className="mt-1 text-xs text-muted-foreground">{t(status)}</div>
        </div>
        {session.status !== "recording" && (
          // Not modal: the rename field that an entry opens keeps the focus while the menu closes.
          <DropdownMenu modal={false}>
            <DropdownMenuTrigger asChild>
              <button
                type="button"
                aria-label="Session menu"
                onClick={(e) => e.stopPropagation()}
                className="cursor-pointer rounded-sm p-1 text-muted-foreground opacity-0 group-hover:opacity-100 hover:bg-accent focus:opacity-100 data-[state=open]:opacity-100"
              >
                <Ellipsis className="size-4" aria-hidden />
              </button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end" sideOffset={4}>
              <DropdownMenuItem
                onSelect={() => void openUrl(sessionPageUrl(session.campaignId, session.noteId))}
              >
                <ExternalLink className="mr-2" aria-hidden />
                {t("openInRavlin")}
              </DropdownMenuItem>
              {onUpdateName && (
                <DropdownMenuItem onSelect={() => setRenaming(true)}>
                  <Pencil className="mr-2" aria-hidden />
                  {t("rename")}
                </DropdownMenuItem>
              )}
              {session.status === "failed" && onRetryFailed && (
                <DropdownMenuItem onSelect={() => onRetryFailed()}>
                  <RotateCcw className="mr-2" aria-hidden />
                  {t("retryFailed")}
                </DropdownMenuItem>
              )}
              {onDeleteSession && (
                <DropdownMenuItem
                  variant="destructive"
                  onSelect={() => onDeleteSession(session.sessionId)}
                >
                  <Trash2 className="mr-2" aria-hidden />
                  {t("deleteLocal")}
                </DropdownMenuItem>
              )}
            </DropdownMenuContent>
          </DropdownMenu>
        )}
      </div>
      {session.filePath ? <SessionAudioPlayer filePath={session.filePath} /> : null}
    </div>
  );
}

export interface SessionNameEditorProps {
  name: string;
  onSave: (name: string) => void;
  onCancel: () => void;
}

/** Enter or leaving the field commits, Escape cancels; exactly one of the two happens. */
export function SessionNameEditor({ name, onSave, onCancel }: SessionNameEditorProps) {
  const t = useTranslation("session");
  const [text, setText] = useState(name);
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);

  useEffect(() => {
    // After the menu that opened the field has let go of the focus.
    const el = input.current;
    el?.focus();
    el?.select();
    const again = requestAnimationFrame(() => {
      if (!done.current && document.activeElement !== el) {
        el?.focus();
        el?.select();
      }
    });
    return () => cancelAnimationFrame(again);
  }, []);

  const finish = (commit: boolean) => {
    if (done.current) return;
    done.current = true;
    const trimmed = text.trim();
    if (commit && trimmed && trimmed !== name) onSave(trimmed);
    onCancel();
  };

  return (
    <input
      ref={input}
      value={text}
      placeholder={t("namePlaceholder")}
      aria-label={t("namePlaceholder")}
      onChange={(e) => setText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") {
          e.stopPropagation();
          finish(false);
        }
      }}
      onBlur={() => finish(true)}
      className="w-full min-w-0 flex-1 border-b border-primary bg-transparent text-sm font-medium outline-none"
    />
  );
}

export function SessionAudioPlayer({ filePath }: { filePath: string }) {
  const src = useMemo(() => convertFileSrc(filePath), [filePath]);
  const player = useRef<HTMLAudioElement>(null);
  useEffect(() => (player.current ? keepPlaybackFresh(player.current) : undefined), []);
  return (
    <div className="border-t px-3 py-2">
      <audio
        ref={player}
        controls
        preload="metadata"
        src={src}
        className="h-8 w-full"
        data-testid="session-audio"
      />
    </div>
  );
}
