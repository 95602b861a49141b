import { CircleCheckBig, type LucideIcon, Settings, X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { useOpacity } from "../../../hooks/useOpacity";
import { uiWindowManager } from "../../../services/commands";
import { cn } from "../../../utils/cn";
import { modifierKeyLabel } from "../../../utils/platform";
import { Kbd } from "../../elements/Kbd/Kbd";

interface ShortcutRow {
  /** Text key of the action. */
  action: string;
  keys: (mod: string) => string;
}

interface ShortcutGroup {
  title: string;
  icon: LucideIcon;
  rows: readonly ShortcutRow[];
}

/** The keys the launcher binds. "mod" is ⌘ on a Mac and Ctrl elsewhere; auto mode is always Control. */
export const SHORTCUT_GROUPS: readonly ShortcutGroup[] = [
  {
    title: "help.general.title",
    icon: Settings,
    rows: [
      { action: "help.general.executeCommand", keys: () => "↵" },
      { action: "help.general.clearInput", keys: () => "ESC" },
      { action: "help.general.quickClear", keys: (mod) => `${mod}+K` },
      { action: "help.general.regenerateTools", keys: (mod) => `${mod}+↵` },
      { action: "help.general.openSettings", keys: (mod) => `${mod}+,` },
      { action: "help.general.showHelp", keys: (mod) => `${mod}+/` },
    ],
  },
  {
    title: "help.navigation.title",
    icon: CircleCheckBig,
    rows: [
      { action: "help.navigation.navigateTools", keys: () => "↑ ↓" },
      { action: "help.navigation.quickSelectTool", keys: () => "1-9" },
      { action: "help.navigation.toggleAutoMode", keys: () => "⌃+A" },
    ],
  },
];

const FIRST_FIT_DELAY_MS = 100;
const REFIT_DELAY_MS = 50;

/** The keyboard help window: the launcher's shortcuts; Escape or the close button hides it. */
export function HelpView() {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const container = useRef<HTMLDivElement>(null);
  const mod = modifierKeyLabel();

  useEffect(() => {
    const element = container.current;
    const windows = uiWindowManager;
    if (element === null || windows === null) return undefined;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const fitAfter = (ms: number) => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        void windows.resizeHelpToFitContent();
      }, ms);
      timers.add(timer);
    };
    fitAfter(FIRST_FIT_DELAY_MS);
    const observer = new ResizeObserver(() => fitAfter(REFIT_DELAY_MS));
    observer.observe(element);
    return () => {
      observer.disconnect();
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);

  // A layout effect: the listener is there before the view can be painted, so no Escape
  // pressed on a visible window is missed.
  useLayoutEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      void uiWindowManager?.closeHelpWindow();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  return (
    <div ref={container} className="m-0 w-full overflow-hidden rounded-2xl p-4">
      <div
        className={cn(
          "relative w-full rounded-2xl border border-base-300 text-base-content backdrop-blur-3xl",
          `bg-base-100${classes.main}`,
        )}
      >
        <div className="absolute top-2 right-2 z-10 flex items-center gap-1">
          <Kbd size="xs">ESC</Kbd>
          <button
            type="button"
            className="btn btn-xs btn-circle btn-ghost"
            aria-label={t("help.close")}
            onClick={() => void uiWindowManager?.closeHelpWindow()}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </div>
        <div className="p-4">
          <header className="mb-4 text-center">
            <h1 className="text-lg font-bold">{t("help.title")}</h1>
            <div className="divider divider-primary my-2" />
          </header>
          <div className="mb-4 grid grid-cols-1 gap-3 md:grid-cols-2">
            {SHORTCUT_GROUPS.map(({ title, icon: Icon, rows }) => (
              <section key={title} className={cn("card shadow-sm", `bg-base-200${classes.secondary}`)}>
                <div className="card-body p-3">
                  {/* The card body's own gap puts 0.5rem under the title. */}
                  <h2 className="card-title text-sm">
                    <Icon size={16} className="mr-1" aria-hidden="true" />
                    {t(title)}
                  </h2>
                  <dl className="space-y-1">
                    {rows.map((row) => (
                      <div key={row.action} className="flex items-center justify-between py-0.5">
                        <dt className="text-xs">{t(row.action)}</dt>
                        <dd className="flex">
                          <Kbd size="xs">{row.keys(mod)}</Kbd>
                        </dd>
                      </div>
                    ))}
                  </dl>
                </div>
              </section>
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
