import { Paperclip, X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useOpacity } from "../../../hooks/useOpacity";
import { cn } from "../../../utils/cn";
import { fileNameOf } from "../../../utils/launcherTools";

export interface AttachmentChipsProps {
  attachments: readonly string[];
  setAttachments: (change: (previous: readonly string[]) => readonly string[]) => void;
}

/** One chip per attached path; removing a chip drops that position, not every equal path. */
export function AttachmentChips({ attachments, setAttachments }: AttachmentChipsProps) {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const empty = attachments.length === 0;
  return (
    <div
      data-testid="attachment-chips"
      className={cn(
        "flex w-full flex-wrap items-center gap-2 overflow-y-auto transition-all duration-300",
        empty ? "m-0 h-0 p-0 opacity-0" : "h-auto p-2 opacity-100",
      )}
    >
      {attachments.map((path, position) => (
        <span
          key={`${position}:${path}`}
          title={path}
          className={cn(
            "badge badge-lg h-auto gap-1 p-1 font-mono text-xs",
            `bg-base-300${classes.tertiary}`,
            `text-base-content${classes.secondary}`,
            `border-base-content${classes.accent}`,
          )}
        >
          <Paperclip size={12} aria-hidden="true" />
          <span className="max-w-36 truncate">{fileNameOf(path)}</span>
          <button
            type="button"
            aria-label={`${t("common.remove")} ${fileNameOf(path)}`}
            className="text-base-content/60 hover:text-error"
            onClick={() => setAttachments((previous) => previous.filter((_, index) => index !== position))}
          >
            <X size={12} aria-hidden="true" />
          </button>
        </span>
      ))}
    </div>
  );
}
