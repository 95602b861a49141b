// The records of the launcher's results console and the texts a run writes into them.
import { en } from "../locales/en";

export type ConsoleLineType = "command" | "info" | "output" | "error";
export type SessionStatus = "running" | "completed" | "error";

export interface ConsoleLine {
  type: ConsoleLineType;
  content: string;
  timestamp: Date;
}

export interface ConsoleSection {
  id: string;
  title: string;
  isCollapsible: boolean;
  /** Whether the section starts collapsed. */
  isCollapsed: boolean;
  lines: ConsoleLine[];
}

export interface ConsoleSession {
  id: string;
  lines: ConsoleLine[];
  sections: ConsoleSection[];
  status: SessionStatus;
}

/** The section kinds: the id suffix of each, its title, and whether it starts collapsed. */
export const SECTION_KINDS = {
  script: { suffix: "script", title: en.console.sections.script, collapsed: true },
  output: { suffix: "output", title: en.console.sections.output, collapsed: false },
  error: { suffix: "error", title: en.console.sections.error, collapsed: false },
  raw: { suffix: "raw", title: en.console.sections.rawData, collapsed: true },
  result: { suffix: "result", title: en.console.sections.result, collapsed: false },
  success: { suffix: "success", title: en.console.sections.success, collapsed: false },
} as const;
export type SectionKind = keyof typeof SECTION_KINDS;

/** The look of a section by its title (the titles are English in every language). */
export type SectionTone = "error" | "raw" | "result" | "info";
export function sectionTone(title: string): SectionTone {
  if (title === SECTION_KINDS.error.title) return "error";
  if (title === SECTION_KINDS.raw.title) return "raw";
  if (title === SECTION_KINDS.result.title) return "result";
  return "info";
}

export function sessionId(now: number, random: () => number = Math.random): string {
  return `${now}-${random().toString(36).slice(2, 11)}`;
}

export function line(type: ConsoleLineType, content: string, timestamp = new Date()): ConsoleLine {
  return { type, content, timestamp };
}

export function section(sessionOf: string, kind: SectionKind, lines: ConsoleLine[]): ConsoleSection {
  const { suffix, title, collapsed } = SECTION_KINDS[kind];
  return { id: `${sessionOf}-${suffix}`, title, isCollapsible: true, isCollapsed: collapsed, lines };
}

const pretty = (value: unknown): string => JSON.stringify(value, null, 2) ?? String(value);

function parsedOrText(text: string): unknown {
  if (!text.startsWith("[") && !text.startsWith("{")) return text;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

/** The raw text of a tool result (`data` of `mcp_call_tool`) from its `content`. */
export function rawResultText(data: unknown): string {
  const content = (data as { content?: unknown } | null)?.content;
  if (Array.isArray(content) && content.length > 0) {
    const texts = content.flatMap((item: unknown) => {
      const text = (item as { text?: unknown } | null)?.text;
      return typeof item === "object" && item !== null && typeof text === "string" && text !== "" ? [text] : [];
    });
    if (texts.length === 0) return pretty(content);
    const values = texts.map(parsedOrText);
    return pretty(values.length === 1 ? values[0] : values);
  }
  if (typeof content === "string") return content;
  if (typeof content === "object" && content !== null) return pretty(content);
  if (content === undefined || content === null || content === false || content === 0) return "";
  return String(content);
}

/**
 * A failed tool's own words: the texts of its result's text items, one per line, cut to
 * `limit` characters; empty when it gave none.
 */
export function toolErrorText(data: unknown, limit = 300): string {
  const content = (data as { content?: unknown } | null)?.content;
  const items: unknown[] = Array.isArray(content) ? content : [];
  const text = items
    .flatMap((item) => {
      const value = (item as { text?: unknown } | null)?.text;
      return typeof value === "string" && value.trim() !== "" ? [value.trim()] : [];
    })
    .join("\n");
  const chars = Array.from(text);
  return chars.length <= limit ? text : `${chars.slice(0, limit).join("")}…`;
}

function tryPretty(text: string): string | null {
  try {
    return pretty(JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

/**
 * The "[RAW DATA]" text of a raw result: indented JSON when it parses, else once more after
 * taking off one pair of enclosing quotes and the escapes of a JSON string, else as it is.
 */
export function prettyRawData(raw: string): string {
  const direct = tryPretty(raw);
  if (direct !== null) return direct;
  let text = raw.trim();
  if (text.length >= 2 && text.startsWith('"') && text.endsWith('"')) text = text.slice(1, -1);
  text = text.replaceAll("\\n", "\n").replaceAll('\\"', '"').replaceAll("\\\\", "\\").replaceAll("\\t", "\t");
  return tryPretty(text) ?? raw;
}

/** One "output" line per line of the raw data, all stamped alike; none for an empty text. */
export function rawDataLines(raw: string, timestamp = new Date()): ConsoleLine[] {
  const text = prettyRawData(raw);
  return text === "" ? [] : text.split("\n").map((piece) => line("output", piece, timestamp));
}

const FENCE = "```";
const JSON_FENCE = "```json";

/** A model's account of a result without the code fences it may have wrapped it in. */
export function cleanFormattedText(formatted: string): string {
  let text = formatted.trim();
  const lastFence = text.lastIndexOf(FENCE);
  const firstJson = text.indexOf(JSON_FENCE);
  const firstFence = text.indexOf(FENCE);
  if (firstJson !== -1 && lastFence >= firstJson + JSON_FENCE.length) {
    text = text.slice(firstJson + JSON_FENCE.length, lastFence).trim();
  } else if (firstFence !== -1 && lastFence >= firstFence + FENCE.length) {
    text = text.slice(firstFence + FENCE.length, lastFence).trim();
  }
  return text
    .split("\n")
    .map((piece) => (piece.startsWith(FENCE) ? "" : piece.endsWith(FENCE) ? piece.slice(0, -FENCE.length) : piece))
    .join("\n")
    .trim();
}

/** An error text without the mark the back end ends a cut one with ("… (N bytes)"): its head. */
export function errorHead(text: string): string {
  const mark = /\u2026 \(\d+ bytes\)$/u.exec(text);
  return mark ? text.slice(0, mark.index) : text;
}

/** What is left of a script's output after `limit` characters, marked when it was cut. */
export function clipOutput(text: string, limit: number | undefined): string {
  if (typeof limit !== "number" || !(limit > 0)) return text;
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  return `${chars.slice(0, limit).join("")}\n… (+${chars.length - limit})`;
}

/** [HH:MM:SS] of a console line, on the 24-hour clock. */
export function clockTime(timestamp: Date): string {
  return timestamp.toLocaleTimeString("en-US", { hourCycle: "h23", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}
