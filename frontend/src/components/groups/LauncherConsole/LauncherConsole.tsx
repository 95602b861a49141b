import type { Ref } from "react";
import { useTranslation } from "react-i18next";
import { cn } from "../../../utils/cn";
import { type ConsoleSection, type ConsoleSession, type SectionTone, clockTime, sectionTone } from "../../../utils/consoleRecords";

/** How many of the latest sessions are drawn. */
export const DRAWN_SESSIONS = 3;

// Written out whole so that the style sheet's scanner finds every class.
const TONES: Record<SectionTone, { header: string; title: string; body: string }> = {
  error: { header: "border-l-error bg-error/15 hover:bg-error/25", title: "text-error", body: "border-l-error/50" },
  raw: {
    header: "border-l-neutral-content/30 bg-neutral-content/8 hover:bg-neutral-content/15",
    title: "text-neutral-content/70",
    body: "border-l-neutral-content/25",
  },
  result: { header: "border-l-success bg-success/15 hover:bg-success/25", title: "text-success", body: "border-l-success/50" },
  info: { header: "border-l-info bg-info/15 hover:bg-info/25", title: "text-info", body: "border-l-info/50" },
};

function Section({ section, collapsed, onToggle }: { section: ConsoleSection; collapsed: boolean; onToggle: (id: string) => void }) {
  const tone = TONES[sectionTone(section.title)];
  const header = (
    <>
      {section.isCollapsible && (
        <span
          aria-hidden="true"
          className={cn("mr-1.5 inline-block text-[8px] transition-transform duration-200", tone.title, !collapsed && "rotate-90")}
        >
          ▶
        </span>
      )}
      {/* A tool's name may be long and without a space: it wraps rather than widening the console. */}
      <span className={cn("min-w-0 wrap-anywhere", tone.title)}>{section.title}</span>
    </>
  );
  const headerClass = cn(
    "my-0.5 flex w-full items-center border-l-[3px] px-3 py-1.5 text-left font-mono text-xs font-semibold transition-colors duration-200",
    tone.header,
  );
  return (
    <div data-testid="console-section" data-title={section.title} data-collapsed={collapsed}>
      {section.isCollapsible ? (
        <button type="button" aria-expanded={!collapsed} className={cn(headerClass, "cursor-pointer select-none")} onClick={() => onToggle(section.id)}>
          {header}
        </button>
      ) : (
        <div className={headerClass}>{header}</div>
      )}
      {!collapsed && (
        <div className={cn("ml-3 border-l-2 pl-2", tone.body)}>
          {section.lines.map((entry, index) => (
            <div
              key={index}
              className={cn(
                // Error output keeps its lines too: a traceback on one line is unreadable.
                "px-2 py-px font-mono text-xs leading-snug break-words whitespace-pre-wrap",
                entry.type === "error" ? "text-error" : "text-neutral-content/90",
              )}
            >
              {entry.content}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

export interface LauncherConsoleProps {
  consoleSessions: readonly ConsoleSession[];
  collapsedSections: ReadonlySet<string>;
  consoleRef?: Ref<HTMLDivElement> | undefined;
  toggleSection: (id: string) => void;
}

/** The results of runs: the last three sessions, each its request, facts and sections. */
export function LauncherConsole({ consoleSessions, collapsedSections, consoleRef, toggleSection }: LauncherConsoleProps) {
  const { t } = useTranslation();
  return (
    <div
      ref={consoleRef}
      data-testid="launcher-console"
      className="mx-2.5 my-2 h-96 overflow-y-auto rounded-xl border border-neutral-content/10 bg-neutral py-2 font-mono text-xs leading-snug text-neutral-content shadow-lg"
    >
      <div className="flex flex-col gap-3">
        {consoleSessions.slice(-DRAWN_SESSIONS).map((session) => (
          <div key={session.id} data-testid="console-session" data-status={session.status}>
            {session.lines.map((entry, index) =>
              entry.type === "command" ? (
                <div key={index} className="border-t border-neutral-content/15 px-3 py-1 break-words whitespace-pre-wrap">
                  <span className="text-[10px] text-neutral-content/60">{`[${clockTime(entry.timestamp)}]`}</span>{" "}
                  <span className="font-semibold text-info">❯</span> <span className="font-medium text-neutral-content">{entry.content}</span>
                </div>
              ) : (
                <div key={index} className="px-3 py-0.5 pl-6 break-words whitespace-pre-wrap text-info">
                  {entry.content}
                </div>
              ),
            )}
            {session.sections.map((entry) => (
              <Section key={entry.id} section={entry} collapsed={collapsedSections.has(entry.id)} onToggle={toggleSection} />
            ))}
            {session.status === "running" && (
              <div className="animate-pulse px-3 font-medium text-warning">{`● ${t("console.running")}`}</div>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
