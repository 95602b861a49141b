import { useTranslation } from "react-i18next";
import { useStatusLogger } from "../../../hooks/useStatusLogger";
import { cn } from "../../../utils/cn";
import type { McpConnectionStatus, ToolEntry } from "../../../utils/launcherTools";
import { modifierKeyLabel } from "../../../utils/platform";
import { Kbd } from "../../elements/Kbd/Kbd";
import { ProductMark } from "../../elements/ProductMark/ProductMark";

const LEVEL_COLOURS: Record<string, string> = {
  error: "text-error",
  warning: "text-warning",
  success: "text-success",
  loading: "text-primary",
  info: "text-base-content/80",
};

const DOTS: Record<McpConnectionStatus, string> = {
  connected: "bg-success",
  error: "bg-error",
  disconnected: "bg-neutral",
};

export interface StatusBarProps {
  inputValue: string;
  currentQuery: string;
  isShowingResults: boolean;
  mcpInitialized: boolean;
  isLoadingTools: boolean;
  mcpConnectionStatus: McpConnectionStatus;
  availableTools: readonly ToolEntry[];
  getMCPStatus: () => void;
}

/** The status line at the left; the tool count and the shortcut hints at the right. */
export function StatusBar({
  inputValue,
  currentQuery,
  isShowingResults,
  mcpInitialized,
  isLoadingTools,
  mcpConnectionStatus,
  availableTools,
  getMCPStatus,
}: StatusBarProps) {
  const { t } = useTranslation();
  const { currentStatus: status } = useStatusLogger();
  const mod = modifierKeyLabel();
  const text = status?.message ?? `Velkin - ${t("launcher.tagline")}`;
  const hints: [label: string, suffix: string][] = [];
  if ((inputValue.trim() !== "" || currentQuery !== "") && !isShowingResults) hints.push([t("launcher.statusBar.regenHint"), "+↵"]);
  if (isShowingResults) hints.push([t("launcher.statusBar.backHint"), "+ESC"]);
  hints.push([t("launcher.statusBar.focusHint"), "+L"], [t("launcher.statusBar.settingsHint"), "+,"], [t("launcher.statusBar.helpHint"), "+/"]);

  return (
    <div className="flex items-center justify-between border-t border-base-300/50 px-3 py-2">
      <div className="flex min-w-0 items-center gap-2">
        <ProductMark size={14} className="shrink-0" />
        <span
          data-testid="status-text"
          data-level={status?.level ?? ""}
          // A message cut at the bar's width is read whole in its tooltip.
          title={text}
          className={cn("truncate text-xs font-medium", LEVEL_COLOURS[status?.level ?? "info"])}
        >
          {text}
        </span>
        {status?.level === "loading" && <span className="loading loading-spinner loading-xs" />}
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <button
          type="button"
          title={t("launcher.statusBar.refreshTools")}
          data-testid="tool-count"
          className="flex cursor-pointer items-center gap-1.5 whitespace-nowrap hover:opacity-80"
          onClick={() => {
            if (mcpInitialized && !isLoadingTools) getMCPStatus();
          }}
        >
          {isLoadingTools ? (
            <>
              <span className="loading loading-spinner loading-xs" />
              <span className="text-xs font-medium text-base-content/70">{t("launcher.statusBar.loading")}</span>
            </>
          ) : (
            <>
              <span className={cn("h-2 w-2 rounded-full", DOTS[mcpConnectionStatus])} data-status={mcpConnectionStatus} />
              <span className="text-xs font-medium text-base-content/70">{`${availableTools.length} ${t("launcher.statusBar.tools")}`}</span>
            </>
          )}
        </button>
        <div className="hidden items-center gap-2 sm:flex" data-testid="shortcut-hints">
          {hints.map(([label, suffix]) => (
            <span key={label} className="flex items-center gap-1 whitespace-nowrap">
              <span className="text-xs text-base-content/60">{label}</span>
              <Kbd size="xs">{`${mod}${suffix}`}</Kbd>
            </span>
          ))}
        </div>
      </div>
    </div>
  );
}
