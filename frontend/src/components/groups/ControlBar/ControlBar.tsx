import { Bot, BrushCleaning, CircleFadingPlus, Code, type LucideIcon, MousePointerClick, Search } from "lucide-react";
import type { ChangeEvent, ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { useOpacity } from "../../../hooks/useOpacity";
import type { LauncherMode, ScriptLanguage } from "../../../services/launcher";
import type { SettingsData } from "../../../types/settings";
import { cn } from "../../../utils/cn";
import { chosenModel } from "../../../utils/models";
import { modifierKeyLabel } from "../../../utils/platform";
import { Kbd } from "../../elements/Kbd/Kbd";

export const AUTO_SHORTCUT = "⌃+A";

interface Segment<T extends string> {
  value: T;
  title: string;
  content: ReactNode;
}

// The highlight slides under the active button, 1.75rem per button.
const OFFSETS = ["translate-x-0", "translate-x-7", "translate-x-14"] as const;

function SegmentedSwitch<T extends string>({
  label,
  segments,
  active,
  onChoose,
}: {
  label: string;
  segments: readonly Segment<T>[];
  active: T;
  onChoose: (value: T) => void;
}) {
  const { classes } = useOpacity();
  const index = Math.max(
    0,
    segments.findIndex((segment) => segment.value === active),
  );
  return (
    <div
      role="group"
      aria-label={label}
      className={cn(
        "relative flex rounded-lg border p-0.5 shadow-sm",
        `border-base-300${classes.border}`,
        `bg-base-300${classes.secondary}`,
      )}
    >
      <div
        data-testid="switch-highlight"
        className={cn(
          "absolute top-0.5 left-0.5 h-7 w-7 rounded-md bg-primary shadow-sm transition-transform duration-300 ease-in-out",
          OFFSETS[index] ?? OFFSETS[0],
        )}
      />
      {segments.map((segment) => (
        <button
          key={segment.value}
          type="button"
          title={segment.title}
          aria-label={segment.title}
          aria-pressed={segment.value === active}
          className={cn(
            "relative z-10 flex h-7 w-7 items-center justify-center rounded-md text-xs font-semibold transition-colors duration-200 hover:bg-base-content/5",
            segment.value === active ? "text-primary-content" : "text-base-content/80 hover:text-base-content",
          )}
          onClick={() => onChoose(segment.value)}
        >
          {segment.content}
        </button>
      ))}
    </div>
  );
}

const MODE_ICONS: Record<LauncherMode, LucideIcon> = { launcher: Search, agent: Bot, vibe: Code };
const MODES: readonly LauncherMode[] = ["launcher", "agent", "vibe"];

export interface ControlBarProps {
  mode: LauncherMode;
  selectedLanguage: ScriptLanguage;
  attachments: readonly string[];
  settings: SettingsData | null;
  isAutoToggleEnabled: boolean;
  isClearing: boolean;
  handleModeToggle: (mode: LauncherMode) => void;
  setSelectedLanguage: (language: ScriptLanguage) => void;
  handleContextButtonClick: () => void;
  handleModelChange: (event: ChangeEvent<HTMLSelectElement>) => void;
  toggleAutoMode: () => void;
  handleClear: () => void;
}

/** Mode, script language, context files and model at the left; auto toggle and clear at the right. */
export function ControlBar({
  mode,
  selectedLanguage,
  attachments,
  settings,
  isAutoToggleEnabled,
  isClearing,
  handleModeToggle,
  setSelectedLanguage,
  handleContextButtonClick,
  handleModelChange,
  toggleAutoMode,
  handleClear,
}: ControlBarProps) {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const models = (settings?.llm?.models ?? []).filter((model) => model.enabled);
  const chosen = (settings?.llm?.models ?? []).find((model) => model.isDefault === true)?.id ?? "";
  // The closed select may be too narrow for the name it shows.
  const shown = chosenModel(settings?.llm?.models);
  const clearKey = `${modifierKeyLabel()}+K`;

  const modeSegments = MODES.map((value) => {
    const Icon = MODE_ICONS[value];
    return { value, title: t(`launcher.modes.${value}Tooltip`), content: <Icon size={12} aria-hidden="true" /> };
  });
  const languageSegments: Segment<ScriptLanguage>[] = [
    { value: "python", title: t("settings.scriptRun.python"), content: <i className="devicon-python-plain" aria-hidden="true" /> },
    {
      value: "javascript",
      title: t("settings.scriptRun.javascript"),
      content: <i className="devicon-javascript-plain" aria-hidden="true" />,
    },
  ];

  return (
    <div className="flex items-center justify-between border-t border-base-300/50 px-2 py-1">
      <div className="flex min-w-0 items-center gap-2.5">
        <SegmentedSwitch label={t("settings.general.defaultMode")} segments={modeSegments} active={mode} onChoose={handleModeToggle} />
        {mode === "vibe" && (
          <SegmentedSwitch
            label={t("settings.scriptRun.defaultLanguage")}
            segments={languageSegments}
            active={selectedLanguage}
            onChoose={setSelectedLanguage}
          />
        )}
        <button
          type="button"
          title={t("launcher.controlBar.addContext")}
          aria-label={t("launcher.controlBar.addContext")}
          className={cn(
            "btn btn-sm btn-outline rounded-lg text-xs font-medium shadow-sm hover:btn-primary hover:border-primary/50",
            `bg-base-300${classes.secondary}`,
            `border-base-300${classes.border}`,
          )}
          onClick={handleContextButtonClick}
        >
          <CircleFadingPlus size={12} aria-hidden="true" />
          {attachments.length > 0 && (
            <span className="badge badge-primary badge-sm ml-1" data-testid="attachment-count">
              {attachments.length}
            </span>
          )}
        </button>
        <select
          title={shown === undefined ? t("launcher.controlBar.selectModel") : t("launcher.controlBar.chosenModel", { model: shown.name })}
          aria-label={t("launcher.controlBar.selectModel")}
          className={cn(
            "select select-sm select-bordered min-w-20 max-w-48 truncate rounded-lg text-xs shadow-sm focus:border-primary/50",
            `bg-base-300${classes.secondary}`,
            `border-base-300${classes.border}`,
          )}
          value={models.length === 0 ? "" : chosen}
          onChange={handleModelChange}
        >
          {models.length === 0 ? (
            <option value="" disabled>
              {t("launcher.controlBar.noModelsAvailable")}
            </option>
          ) : (
            models.map((model) => (
              <option key={model.id} value={model.id}>
                {model.name}
              </option>
            ))
          )}
        </select>
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <button
          type="button"
          title={`${t("launcher.controlBar.autoToggleTooltip")} (${AUTO_SHORTCUT})`}
          aria-pressed={isAutoToggleEnabled}
          className={cn(
            "group btn btn-xs h-7 rounded-md px-2 text-xs font-medium",
            isAutoToggleEnabled ? "btn-primary shadow-sm" : "btn-outline hover:btn-primary hover:border-primary/50",
          )}
          onClick={toggleAutoMode}
        >
          <MousePointerClick size={12} aria-hidden="true" />
          <Kbd size="xs" color="primary" variant={isAutoToggleEnabled ? "filled" : "hover-aware"} className="ml-1">
            {AUTO_SHORTCUT}
          </Kbd>
        </button>
        <button
          type="button"
          title={t("launcher.controlBar.clearTooltip", { key: clearKey })}
          disabled={isClearing}
          className={cn(
            "group btn btn-xs btn-outline btn-error h-7 rounded-md px-2 text-xs font-medium hover:btn-error",
            isClearing && "loading",
          )}
          onClick={handleClear}
        >
          <BrushCleaning size={12} aria-hidden="true" />
          <Kbd size="xs" color="error" variant="hover-aware" className="ml-1">
            {clearKey}
          </Kbd>
        </button>
      </div>
    </div>
  );
}
