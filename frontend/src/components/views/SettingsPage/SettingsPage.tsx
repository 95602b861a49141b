import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { MAKER_WEBSITE } from "../../../config/build";
import { useDisabledModels } from "../../../hooks/useDisabledModels";
import { useOpacity } from "../../../hooks/useOpacity";
import { type DisabledModel, openUrl, uiWindowManager } from "../../../services/commands";
import { uiSettingsManager } from "../../../services/settings";
import { type SettingsPageOperations, createSettingsPageOperations } from "../../../services/settingsPage";
import type { MCPServerEntry } from "../../../types/mcp";
import type { SettingsData } from "../../../types/settings";
import { cn } from "../../../utils/cn";
import { redactForLog } from "../../../utils/redact";
import { MakerWordmark } from "../../elements/MakerWordmark/MakerWordmark";
import { ProductMark } from "../../elements/ProductMark/ProductMark";
import { AdvancedSection } from "../../screens/AdvancedSection/AdvancedSection";
import { ComingSoonSection } from "../../screens/ComingSoonSection/ComingSoonSection";
import { GeneralSection } from "../../screens/GeneralSection/GeneralSection";
import { McpServersSection } from "../../screens/McpServersSection/McpServersSection";
import { ModelsSection } from "../../screens/ModelsSection/ModelsSection";
import { PromptsSection } from "../../screens/PromptsSection/PromptsSection";
import { ScriptRunSection } from "../../screens/ScriptRunSection/ScriptRunSection";
import { ThemeSection } from "../../screens/ThemeSection/ThemeSection";
import { SETTINGS_SECTIONS } from "./sections";

const FIRST_FIT_DELAY_MS = 100;
const REFIT_DELAY_MS = 50;
const DYNAMIC_FIT_DELAY_MS = 100;

function cachedDocument(): SettingsData | null {
  try {
    return uiSettingsManager?.getSettingsSync() ?? null;
  } catch {
    return null;
  }
}

type Timers = Set<ReturnType<typeof setTimeout>>;

/** Runs `fit` after `ms`, unless the page has been taken down by then. */
function fitLater(timers: Timers, element: HTMLElement, ms: number, fit: () => void): void {
  const timer = setTimeout(() => {
    timers.delete(timer);
    if (element.isConnected) fit();
  }, ms);
  timers.add(timer);
}

const fitWindow = (): void => void uiWindowManager?.resizeSettingsToFitContent();
const fitWindowDynamic = (): void => uiWindowManager?.resizeSettingsDynamic();

/**
 * The settings window: eleven sections in a navigation column beside the chosen one.
 * Simple settings take effect as they change; the editors write when their dialog is
 * confirmed. Escape and the close button hide the window.
 */
export function SettingsPage() {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const [selected, setSelected] = useState<string>("general");
  const [settings, setSettings] = useState<SettingsData | null>(cachedDocument);
  const [mcpServers, setMcpServers] = useState<readonly MCPServerEntry[]>([]);
  const [operations] = useState(createSettingsPageOperations);
  const disabledModels = useDisabledModels();
  const container = useRef<HTMLDivElement>(null);
  const timers = useRef<Timers>(new Set());

  // The page's document: the cache's, at once when it has one and on every change after.
  useEffect(() => {
    const manager = uiSettingsManager;
    if (manager === null) return undefined;
    let mounted = true;
    manager.getSettings().then(
      (loaded) => {
        if (mounted) setSettings(loaded);
      },
      (error: unknown) => {
        console.error("[SettingsPage] Failed to load settings", redactForLog(error));
      },
    );
    const unsubscribe = manager.subscribe(setSettings);
    return () => {
      mounted = false;
      unsubscribe();
    };
  }, []);

  useEffect(() => {
    if (operations === null) return undefined;
    operations.setServersListener(setMcpServers);
    return operations.watchMcpServers();
  }, [operations]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      void uiWindowManager?.closeSettingsWindow();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  // Window fitting: soon after the first showing, after each change of section, and after
  // each change of the content's size; fits overlap, and the last to reach the window wins.
  useEffect(() => {
    const element = container.current;
    const pending = timers.current;
    if (element === null) return undefined;
    fitLater(pending, element, FIRST_FIT_DELAY_MS, fitWindow);
    const observer = new ResizeObserver(() => {
      fitLater(pending, element, REFIT_DELAY_MS, fitWindow);
      fitLater(pending, element, DYNAMIC_FIT_DELAY_MS, fitWindowDynamic);
    });
    observer.observe(element);
    return () => {
      observer.disconnect();
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  useEffect(() => {
    if (container.current !== null) fitLater(timers.current, container.current, REFIT_DELAY_MS, fitWindow);
  }, [selected]);

  const openWebsite = () => {
    openUrl(MAKER_WEBSITE).catch((error: unknown) => {
      console.error("Failed to open URL:", redactForLog(error));
    });
  };

  return (
    <div ref={container} data-settings-container className="w-full p-4 text-base-content">
      <div className={cn("relative overflow-hidden rounded-2xl border border-base-300", `bg-base-100${classes.main}`)}>
        <div className="flex min-h-[450px]">
          <nav aria-label={t("settings.title")} className={cn("flex w-56 shrink-0 flex-col", `bg-base-100${classes.main}`)}>
            <div className="flex items-center gap-2 px-4 pt-4 pb-3">
              <span className="flex items-center justify-center rounded-lg bg-primary/10 p-1.5">
                <ProductMark />
              </span>
              <span className="font-bold">{t("app.name")}</span>
            </div>
            <ul className="flex-1 space-y-1 px-2">
              {SETTINGS_SECTIONS.map((section) => {
                const Icon = section.icon;
                const active = section.id === selected;
                return (
                  <li key={section.id}>
                    <button
                      type="button"
                      aria-current={active ? "page" : undefined}
                      className={cn(
                        "flex w-full items-center gap-3 rounded-lg px-3 py-2 text-left text-sm transition-colors",
                        active ? "bg-primary text-primary-content" : "hover:bg-base-200",
                      )}
                      onClick={() => setSelected(section.id)}
                    >
                      <Icon size={20} aria-hidden="true" />
                      {t(section.label)}
                    </button>
                  </li>
                );
              })}
            </ul>
            <div className="px-4 py-4">
              <button
                type="button"
                className="cursor-pointer"
                title={t("settings.visitWebsite")}
                aria-label={t("settings.visitWebsite")}
                onClick={openWebsite}
              >
                <MakerWordmark size={24} />
              </button>
            </div>
          </nav>
          <div className={cn("min-w-0 flex-1 p-3", `bg-base-100${classes.main}`)}>
            <div
              className={cn(
                "min-h-full rounded-2xl border p-4 shadow-sm",
                `bg-base-200${classes.secondary}`,
                `border-base-300${classes.border}`,
              )}
            >
              {settings === null || operations === null ? (
                <div className="flex h-full min-h-[400px] items-center justify-center" role="status">
                  <span className="loading loading-spinner loading-md" aria-label={t("common.loading")} />
                </div>
              ) : (
                <SectionContent
                  selected={selected}
                  settings={settings}
                  operations={operations}
                  mcpServers={mcpServers}
                  disabledModels={disabledModels}
                />
              )}
            </div>
          </div>
        </div>
      </div>
      <button
        type="button"
        className="btn btn-circle btn-primary fixed right-8 bottom-[72px] z-40"
        aria-label={t("settings.close")}
        onClick={() => void uiWindowManager?.closeSettingsWindow()}
      >
        <X size={20} aria-hidden="true" />
      </button>
    </div>
  );
}

interface SectionContentProps {
  selected: string;
  settings: SettingsData;
  operations: SettingsPageOperations;
  mcpServers: readonly MCPServerEntry[];
  disabledModels: readonly DisabledModel[];
}

function SectionContent({ selected, settings, operations: ops, mcpServers, disabledModels }: SectionContentProps) {
  const { t } = useTranslation();
  const updateSettings = (section: string, key: string, value: unknown) => void ops.updateSettings(section, key, value);
  const entry = SETTINGS_SECTIONS.find((section) => section.id === selected);
  if (entry === undefined) return <ComingSoonSection sectionName={t("settings.placeholders.unknown")} />;
  if (entry.comingSoon !== undefined) return <ComingSoonSection sectionName={t(entry.comingSoon)} />;
  switch (entry.id) {
    case "general":
      return <GeneralSection settings={settings} updateSettings={updateSettings} />;
    case "theme":
      return <ThemeSection settings={settings} updateSettings={updateSettings} />;
    case "models":
      return (
        <ModelsSection
          settings={settings}
          updateSettings={updateSettings}
          addModel={(fields) => ops.addModel(fields)}
          updateModel={(id, changes) => ops.updateModel(id, changes)}
          removeModel={(id) => void ops.removeModel(id)}
          toggleModelEnabled={(id) => void ops.toggleModelEnabled(id)}
          disabledModels={disabledModels}
        />
      );
    case "tools":
      return (
        <McpServersSection
          mcpServers={mcpServers}
          addMcpServer={(fields) => ops.addMcpServer(fields)}
          updateMcpServer={(id, changes) => ops.updateMcpServer(id, changes).stored}
          removeMcpServer={(id) => void ops.removeMcpServer(id)}
        />
      );
    case "prompts":
      return (
        <PromptsSection
          settings={settings}
          addPromptTemplate={(fields) => ops.addPromptTemplate(fields)}
          updatePromptTemplate={(id, changes) => ops.updatePromptTemplate(id, changes)}
          removePromptTemplate={(id) => void ops.removePromptTemplate(id)}
          togglePromptTemplateEnabled={(id) => void ops.togglePromptTemplateEnabled(id)}
          loadDefaultTemplates={ops.loadDefaultPromptTemplates}
        />
      );
    case "scriptRun":
      return <ScriptRunSection settings={settings} updateSettings={updateSettings} />;
    case "advanced":
      return <AdvancedSection settings={settings} updateSettings={updateSettings} />;
    default:
      return <ComingSoonSection sectionName={t("settings.placeholders.unknown")} />;
  }
}
