import { useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useOpacity } from "../../../hooks/useOpacity";
import { usePointerMoved } from "../../../hooks/usePointerMoved";
import { cn } from "../../../utils/cn";
import type { ToolEntry } from "../../../utils/launcherTools";
import { modifierKeyLabel } from "../../../utils/platform";
import { Kbd } from "../../elements/Kbd/Kbd";
import { ToolTypeIcon } from "../../elements/ToolTypeIcon/ToolTypeIcon";
import { ClippedText, TextBadge } from "../../elements/ClippedText/ClippedText";

/** The confidence badge's colour: success from 0.8, info from 0.6, warning from 0.4, else error. */
export function confidenceBadge(confidence: number): string {
  if (confidence >= 0.8) return "badge-success";
  if (confidence >= 0.6) return "badge-info";
  if (confidence >= 0.4) return "badge-warning";
  return "badge-error";
}

function ToolIcon({ tool }: { tool: ToolEntry }) {
  const [failed, setFailed] = useState(false);
  const icon = tool.icon;
  if (icon === undefined || icon === "") return <ToolTypeIcon toolType={tool.toolType} />;
  let content;
  if (icon.startsWith("devicon-") || icon.startsWith("i-")) {
    content = <i className={cn(icon, "text-2xl")} title={tool.name} />;
  } else if (icon.startsWith("http") || icon.startsWith("data:")) {
    content = (
      <>
        <img
          src={icon}
          alt={tool.name}
          className={cn("h-8 w-8 object-contain", failed && "hidden")}
          onError={() => setFailed(true)}
        />
        <ToolTypeIcon toolType={tool.toolType} className={failed ? undefined : "hidden"} />
      </>
    );
  } else {
    content = (
      <span className="text-2xl" title={tool.name}>
        {icon}
      </span>
    );
  }
  return <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-base-200">{content}</div>;
}

export interface ToolRowProps {
  tool: ToolEntry;
  selected: boolean;
  index: number;
  last: boolean;
  onExecute: (tool: ToolEntry) => void;
  /** The pointer over the row: every `mousemove` on it, whether or not the pointer moved. */
  onHover: (index: number, event: MouseEvent) => void;
}

export function ToolRow({ tool, selected, index, last, onExecute, onHover }: ToolRowProps) {
  const { t } = useTranslation();
  const { classes } = useOpacity();
  const second = tool.reasoning ?? (tool.description !== "" ? tool.description : undefined);
  return (
    <div
      role="option"
      aria-selected={selected}
      data-testid="tool-row"
      className={cn(
        "card card-compact cursor-pointer rounded-none border-l-4 transition-all duration-200",
        `hover:bg-base-200${classes.hover}`,
        !last && "border-b border-base-300",
        selected ? "border-l-primary bg-base-200" : "border-l-transparent",
      )}
      onClick={() => onExecute(tool)}
      onMouseMove={(event) => onHover(index, event.nativeEvent)}
    >
      <div className="card-body flex-row items-center gap-3 p-4">
        <ToolIcon tool={tool} />
        <div className="min-w-0 flex-1">
          <div className="mb-1 flex items-center gap-2">
            <ClippedText className="card-title block font-mono text-sm" text={tool.name} />
            <TextBadge className="badge-outline max-w-48 shrink-0" text={tool.mcpSource} />
            <span className={cn("badge badge-sm shrink-0", tool.actionType === "get" ? "badge-success" : "badge-warning")}>
              {tool.actionType}
            </span>
            {tool.confidence ? (
              <span className={cn("badge badge-sm shrink-0", confidenceBadge(tool.confidence))}>{`${Math.round(tool.confidence * 100)}%`}</span>
            ) : null}
          </div>
          <p className="line-clamp-2 text-xs wrap-anywhere text-base-content/70" title={tool.reasoning ?? second}>
            {tool.reasoning !== undefined ? (
              <span className="font-medium">{tool.reasoning}</span>
            ) : second !== undefined ? (
              second
            ) : (
              <span className="italic">{t("settings.models.noDescriptionAvailable")}</span>
            )}
          </p>
        </div>
        <Kbd size="sm" className="shrink-0">{`${modifierKeyLabel()}+${index + 1}`}</Kbd>
      </div>
    </div>
  );
}

export interface ToolListProps {
  filteredTools: readonly ToolEntry[];
  selectedIndex: number;
  handleToolExecute: (tool: ToolEntry) => void;
  setSelectedIndex: (index: number) => void;
}

/** The nearest ancestor that scrolls vertically: the results box the list stands in. */
function scrollBoxOf(element: HTMLElement): HTMLElement | null {
  for (let box = element.parentElement; box !== null; box = box.parentElement) {
    const overflow = getComputedStyle(box).overflowY;
    if (overflow === "auto" || overflow === "scroll") return box;
  }
  return null;
}

/** Scrolls `box` just enough to show `row` whole (its top, where it is taller than the box). */
function reveal(box: HTMLElement, row: Element): void {
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = top + box.clientHeight;
  const place = row.getBoundingClientRect();
  if (place.top < top || place.height > box.clientHeight) box.scrollTop -= Math.ceil(top - place.top);
  else if (place.bottom > bottom) box.scrollTop += Math.ceil(place.bottom - bottom);
}

/**
 * The suggested tools; a click runs the row. The pointer moves the highlight when it moves
 * onto a row: a row that appears under a resting pointer (the list opening, growing or being
 * refilled, the window shown) is not chosen by it, so Enter runs what the keyboard and the
 * list chose. Moving within the row it last moved onto chooses nothing new either.
 *
 * A list filled anew starts at the top of its box, and a highlight moved by anything but the
 * pointer (the keys, auto mode) is scrolled into view, so Enter never runs a row out of sight.
 * Scrolling chooses nothing: a row scrolled under a resting pointer has not been moved onto.
 */
export function ToolList({ filteredTools, selectedIndex, handleToolExecute, setSelectedIndex }: ToolListProps) {
  const { t } = useTranslation();
  const moved = usePointerMoved();
  const list = useRef<HTMLDivElement>(null);
  // The row the pointer last moved onto, in the list it was in: a refilled list's rows are new.
  const pointed = useRef<{ list: readonly ToolEntry[]; index: number } | null>(null);
  // The highlight the pointer just chose: it is under the pointer, so in view already.
  const chosenByPointer = useRef<number | null>(null);
  const shownList = useRef<readonly ToolEntry[] | null>(null);
  const hover = (index: number, event: MouseEvent): void => {
    if (!moved(event)) return;
    if (pointed.current?.list === filteredTools && pointed.current.index === index) return;
    pointed.current = { list: filteredTools, index };
    chosenByPointer.current = index;
    setSelectedIndex(index);
  };
  // Before paint, so a refilled or moved list is never drawn at its old scroll.
  useLayoutEffect(() => {
    const element = list.current;
    const box = element === null ? null : scrollBoxOf(element);
    const byPointer = chosenByPointer.current === selectedIndex;
    chosenByPointer.current = null;
    if (element === null || box === null) return;
    if (shownList.current !== filteredTools) {
      shownList.current = filteredTools;
      box.scrollTop = 0;
    } else if (byPointer) {
      return;
    }
    const row = element.children[selectedIndex];
    if (row !== undefined) reveal(box, row);
  }, [filteredTools, selectedIndex]);
  return (
    <div
      ref={list}
      role="listbox"
      aria-label={t("launcher.statusBar.tools")}
      className="w-full transition-all duration-300"
      onMouseLeave={() => {
        pointed.current = null;
      }}
    >
      {filteredTools.map((tool, index) => (
        <ToolRow
          key={`${tool.serverId}/${tool.name}/${index}`}
          tool={tool}
          index={index}
          selected={index === selectedIndex}
          last={index === filteredTools.length - 1}
          onExecute={handleToolExecute}
          onHover={hover}
        />
      ))}
    </div>
  );
}
