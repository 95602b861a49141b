import { Sparkles } from "lucide-react";
import type { ChangeEvent, KeyboardEvent, Ref } from "react";
import { useTranslation } from "react-i18next";
import { useFocusReturn } from "../../../hooks/useFocusReturn";
import { useOpacity } from "../../../hooks/useOpacity";
import type { LauncherMode, ScriptLanguage } from "../../../services/launcher";
import type { SettingsData } from "../../../types/settings";
import { cn } from "../../../utils/cn";
import type { ConsoleSession } from "../../../utils/consoleRecords";
import type { McpConnectionStatus, ToolEntry } from "../../../utils/launcherTools";
import { modifierKeyLabel } from "../../../utils/platform";
import { Kbd } from "../../elements/Kbd/Kbd";
import { AttachmentChips } from "../../groups/AttachmentChips/AttachmentChips";
import { ControlBar } from "../../groups/ControlBar/ControlBar";
import { LauncherConsole } from "../../groups/LauncherConsole/LauncherConsole";
import { StatusBar } from "../../groups/StatusBar/StatusBar";
import { ToolList } from "../../groups/ToolList/ToolList";

export interface LauncherPanelProps {
  inputRef: Ref<HTMLTextAreaElement>;
  consoleRef: Ref<HTMLDivElement>;
  inputValue: string;
  isExpanded: boolean;
  selectedIndex: number;
  attachments: readonly string[];
  currentQuery: string;
  mode: LauncherMode;
  isAutoToggleEnabled: boolean;
  selectedLanguage: ScriptLanguage;
  settings: SettingsData | null;
  availableTools: readonly ToolEntry[];
  filteredTools: readonly ToolEntry[];
  isLoadingTools: boolean;
  consoleSessions: readonly ConsoleSession[];
  collapsedSections: ReadonlySet<string>;
  isShowingResults: boolean;
  isRegenerating: boolean;
  isClearing: boolean;
  mcpConnectionStatus: McpConnectionStatus;
  mcpInitialized: boolean;
  handleInputChange: (event: ChangeEvent<HTMLTextAreaElement>) => void;
  handleKeyDown: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
  handleDirectGenerate: () => void;
  handleContextButtonClick: () => void;
  handleModeToggle: (mode: LauncherMode) => void;
  toggleAutoMode: () => void;
  handleModelChange: (event: ChangeEvent<HTMLSelectElement>) => void;
  setSelectedLanguage: (language: ScriptLanguage) => void;
  handleClear: () => void;
  handleToolExecute: (tool: ToolEntry) => void;
  setSelectedIndex: (index: number) => void;
  setAttachments: (change: (previous: readonly string[]) => readonly string[]) => void;
  toggleSection: (id: string) => void;
  getMCPStatus: () => void;
  /** Gives the request input the focus: after a mouse click on one of the panel's controls. */
  focusInput: () => void;
}

/** The launcher's one card: input, control bar, results (list or console), status bar. */
export function LauncherPanel({ inputRef, consoleRef, ...props }: LauncherPanelProps) {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const attached = props.attachments.length > 0;
  const active = props.currentQuery !== "" || props.inputValue !== "";
  const focusReturn = useFocusReturn(props.focusInput);
  return (
    <div className="h-auto w-full overflow-visible rounded-2xl text-left" {...focusReturn}>
      <div className={cn("overflow-hidden rounded-2xl border border-base-300 shadow-xl", `bg-base-100${classes.main}`)}>
        <div className="flex min-h-16 flex-col transition-all duration-400">
          <AttachmentChips attachments={props.attachments} setAttachments={props.setAttachments} />
          <div className={cn("relative z-2 flex items-start", attached ? "px-3 pt-2 pb-3" : "px-6 pt-4 pb-3")}>
            <textarea
              ref={inputRef}
              rows={1}
              autoFocus
              aria-label={t("launcher.inputPlaceholder")}
              placeholder={t("launcher.inputPlaceholder")}
              autoComplete="off"
              spellCheck={false}
              autoCorrect="off"
              autoCapitalize="off"
              value={props.inputValue}
              onChange={props.handleInputChange}
              onKeyDown={props.handleKeyDown}
              className={cn(
                "max-h-[200px] min-h-6 w-full resize-none overflow-y-auto border-none bg-transparent pl-1 font-mono leading-tight shadow-none outline-none [scrollbar-width:none] placeholder:font-sans placeholder:text-base-content/50 focus:ring-0 focus:outline-none",
                attached ? "text-2xl" : "text-4xl",
              )}
            />
            <button
              type="button"
              title={t("launcher.generateTooltip", { key: modifierKeyLabel() })}
              disabled={props.isRegenerating}
              className={cn(
                "group btn btn-sm btn-ghost absolute right-6 z-10 rounded-lg text-xs font-medium transition-opacity duration-200 hover:btn-primary hover:border-primary/50",
                active ? "opacity-100" : "opacity-0",
                props.isRegenerating && "loading",
              )}
              onClick={props.handleDirectGenerate}
            >
              <Sparkles size={12} aria-hidden="true" />
              {t("launcher.generateButton")}
              <Kbd size="sm" variant="hover-aware" color="primary">
                ↵
              </Kbd>
            </button>
          </div>
        </div>
        <ControlBar
          mode={props.mode}
          selectedLanguage={props.selectedLanguage}
          attachments={props.attachments}
          settings={props.settings}
          isAutoToggleEnabled={props.isAutoToggleEnabled}
          isClearing={props.isClearing}
          handleModeToggle={props.handleModeToggle}
          setSelectedLanguage={props.setSelectedLanguage}
          handleContextButtonClick={props.handleContextButtonClick}
          handleModelChange={props.handleModelChange}
          toggleAutoMode={props.toggleAutoMode}
          handleClear={props.handleClear}
        />
        {props.isExpanded && (
          <div className="border-t border-base-300 transition-all duration-300" data-testid="results-area">
            <div className="max-h-108 overflow-y-auto">
              {props.isShowingResults ? (
                <LauncherConsole
                  consoleSessions={props.consoleSessions}
                  collapsedSections={props.collapsedSections}
                  consoleRef={consoleRef}
                  toggleSection={props.toggleSection}
                />
              ) : (
                <ToolList
                  filteredTools={props.filteredTools}
                  selectedIndex={props.selectedIndex}
                  handleToolExecute={props.handleToolExecute}
                  setSelectedIndex={props.setSelectedIndex}
                />
              )}
            </div>
          </div>
        )}
        <StatusBar
          inputValue={props.inputValue}
          currentQuery={props.currentQuery}
          isShowingResults={props.isShowingResults}
          mcpInitialized={props.mcpInitialized}
          isLoadingTools={props.isLoadingTools}
          mcpConnectionStatus={props.mcpConnectionStatus}
          availableTools={props.availableTools}
          getMCPStatus={props.getMCPStatus}
        />
      </div>
    </div>
  );
}
