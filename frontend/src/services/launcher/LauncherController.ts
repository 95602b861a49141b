// Everything the launcher window knows and does: the request, the suggestions, the modes,
// the runs and their console, the keys. The view renders `state` and reports user actions;
// what needs the page's elements (focus, scrolling, measuring) goes through `LauncherHost`.
import { type Unlisten, errorText } from "../../bridge";
import type { MCPServerEntry, MCPServersInfo, MCPToolResult } from "../../types/mcp";
import type { SettingsData } from "../../types/settings";
import {
  type ConsoleLine,
  type ConsoleSection,
  type ConsoleSession,
  type SectionKind,
  clipOutput,
  errorHead,
  cleanFormattedText,
  line,
  rawDataLines,
  rawResultText,
  section,
  sessionId,
  toolErrorText,
} from "../../utils/consoleRecords";
import {
  type McpConnectionStatus,
  type SuggestionsData,
  type ToolEntry,
  MAX_SUGGESTIONS,
  MIN_CONFIDENCE,
  MIN_MODEL_INPUT_BYTES,
  attachedFilesOf,
  autoRunIndex,
  connectionStatusOf,
  rankSuggestions,
  rowLimit,
  sameTool,
  toolsOfServers,
} from "../../utils/launcherTools";
import { en } from "../../locales/en";
import { chosenModel } from "../../utils/models";
import { redactForLog } from "../../utils/redact";
import type { Envelope } from "../commands/envelope";
import type { FileDialogOptions, FileDialogResult } from "../commands/UiFileService";
import type { StatusMessage, StatusOptions } from "../status/StatusLogger";

const TAG = "[Launcher]";
// Two status texts and the success line of a run are English in every language.
const REGENERATING = "Regenerating...";
const EXECUTING_TOOL = "Executing tool...";
const TOOL_SUCCEEDED = en.launcher.execution.success;

export type LauncherMode = "launcher" | "agent" | "vibe";
export type ScriptLanguage = "python" | "javascript";

export const ANALYSE_PAUSE_MS = 300;
export const VIBE_PAUSE_MS = 2000;
export const AUTO_RUN_DELAY_MS = 200;
export const CLEAR_DELAY_MS = 300;
export const REGENERATE_PAUSE_MS = 10;
export const FIRST_TOOL_LIST_DELAY_MS = 2000;
export const CONSOLE_SCROLL_STEP_PX = 40;
// A suggestion request that runs longer says that the model is being asked.
export const ASKING_STATUS_DELAY_MS = 500;

export const ATTACH_FILTERS = [
  { name: "All Files", extensions: ["*"] },
  {
    name: "Text Files",
    extensions: ["txt", "md", "json", "js", "ts", "tsx", "jsx", "py", "java", "cpp", "c", "html", "css", "xml", "yml", "yaml"],
  },
  { name: "Data Files", extensions: ["csv", "xlsx", "xls", "json", "xml"] },
  { name: "Documents", extensions: ["pdf", "doc", "docx", "rtf"] },
] as const;

export interface LauncherState {
  inputValue: string;
  isExpanded: boolean;
  selectedIndex: number;
  attachments: readonly string[];
  currentQuery: string;
  mode: LauncherMode;
  isAutoToggleEnabled: boolean;
  selectedLanguage: ScriptLanguage;
  settings: SettingsData | null;
  isLoading: boolean;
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
  isLLMAnalyzing: boolean;
}

export const INITIAL_STATE: LauncherState = {
  inputValue: "",
  isExpanded: false,
  selectedIndex: -1,
  attachments: [],
  currentQuery: "",
  mode: "launcher",
  isAutoToggleEnabled: false,
  selectedLanguage: "python",
  settings: null,
  isLoading: true,
  availableTools: [],
  filteredTools: [],
  isLoadingTools: true,
  consoleSessions: [],
  collapsedSections: new Set(),
  isShowingResults: false,
  isRegenerating: false,
  isClearing: false,
  mcpConnectionStatus: "disconnected",
  mcpInitialized: false,
  isLLMAnalyzing: false,
};

/** `executionResult` of a `VibeResult`: the run's `ScriptResult` (snake_case keys). */
export interface ScriptResult {
  success?: boolean;
  stdout?: string;
  stderr?: string;
  execution_time_ms?: number;
  exit_code?: number | null;
  error_message?: string | null;
  runtime_tier?: string;
}

/** Reply of `script_generate_and_execute`. */
export interface VibeResult {
  success?: boolean;
  message?: string;
  generatedCode?: string;
  explanation?: string;
  warnings?: string[];
  executionResult?: ScriptResult;
}

/** What the controller needs of the back end, the services and the status line. */
export interface LauncherDeps {
  invoke<T>(cmd: string, args?: Readonly<Record<string, unknown>>): Promise<T>;
  mcp: {
    getAllServers(): Promise<Envelope<MCPServersInfo>>;
    onStatusChanged(handler: (payload: unknown) => void): Promise<Unlisten>;
    callTool(serverId: string, toolName: string, args: Readonly<Record<string, unknown>>): Promise<Envelope<MCPToolResult>>;
  };
  llm: {
    setupEventListeners(): Promise<void>;
    isInitialized(): boolean;
    /** Whether the back end last said it has a usable model. */
    isOk(): boolean;
    formatResult(toolName: string, userQuery: string, resultData: unknown, parametersUsed: unknown): Promise<Envelope<string>>;
  };
  files: { openFileDialog(options: FileDialogOptions): Promise<FileDialogResult> };
  windows: {
    initializeHotkey(): Promise<void>;
    showLauncher(): Promise<void>;
    hideLauncher(): Promise<void>;
    openSettingsWindow(): Promise<void>;
    openHelpWindow(): Promise<void>;
  };
  settings: {
    getSettings(): Promise<SettingsData>;
    updateSetting(section: "general" | "llm", key: string, value: unknown): Promise<SettingsData>;
    subscribe(listener: (settings: SettingsData) => void): () => void;
  };
  status: {
    info(message: string, options?: StatusOptions): void;
    loading(message: string, options?: StatusOptions): void;
    warning(message: string, options?: StatusOptions): void;
    error(message: string, options?: StatusOptions): void;
    clear(): void;
    getCurrentMessage(): StatusMessage | null;
  };
  /** Looks a text up in the text table of the page's language. */
  t(key: string, values?: Record<string, string>): string;
  now?: () => number;
}

/** What the controller asks of the page's elements. */
export interface LauncherHost {
  focusInput(): void;
  /** Scrolls the console's box by `dy` pixels, within its extent. */
  scrollConsoleBy(dy: number): void;
}

// The keyCode of a key event that an input method takes (WebKit's confirming Enter among them).
const IME_KEY_CODE = 229;

/** The parts of a key event the key rules read. */
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  /** An input method is composing text: the key belongs to it. */
  isComposing?: boolean;
  keyCode?: number;
}

interface AnalyseRequest {
  text: string;
  forced: boolean;
  keepList: boolean;
  /** Told how the request went, once it ran or was dropped. */
  settled: ((outcome: AnalyseOutcome) => void)[];
}

type Listener = () => void;

/** How a suggestion request ended: its reply read, the request failed, or it never ran. */
export type AnalyseOutcome = "answered" | "failed" | "dropped";

const isMode = (value: unknown): value is LauncherMode => value === "launcher" || value === "agent" || value === "vibe";
const languageOf = (value: unknown): ScriptLanguage => (value === "javascript" ? "javascript" : "python");

export class LauncherController {
  private current: LauncherState = INITIAL_STATE;
  private readonly listeners = new Set<Listener>();
  private readonly deps: LauncherDeps;
  private host: LauncherHost = { focusInput: () => {}, scrollConsoleBy: () => {} };

  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private pauseTimer: ReturnType<typeof setTimeout> | null = null;
  private autoRunTimer: ReturnType<typeof setTimeout> | null = null;
  // Each suggestion request is numbered; only the latest one's reply may fill the list.
  private analyseNumber = 0;
  private analysing: number | null = null;
  private queuedAnalysis: AnalyseRequest | null = null;
  // The rows a reply made and the text they answer; the list answers that text while it holds them.
  private listAnswer: { rows: readonly ToolEntry[]; text: string } | null = null;
  // What the suggestion requests last wrote on the status line; a later message of anyone else's stays.
  private analysisStatus: StatusMessage | null = null;
  private mounted = false;
  // Counts mounts, so that what a mount started and a later mount would repeat is dropped.
  private generation = 0;
  private teardown: (() => void)[] = [];

  constructor(deps: LauncherDeps) {
    this.deps = deps;
  }

  // --- store ---------------------------------------------------------------------------

  get state(): LauncherState {
    return this.current;
  }

  readonly getState = (): LauncherState => this.current;

  readonly subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  setHost(host: LauncherHost): void {
    this.host = host;
  }

  /** Changes the state; `automatic` false when the change must not start the automatic requests. */
  private set(patch: Partial<LauncherState>, automatic = true): void {
    const before = this.current;
    const next: LauncherState = { ...before, ...patch };
    const lengthChanged = next.filteredTools.length !== before.filteredTools.length;
    if (lengthChanged) {
      if (next.filteredTools.length === 0) next.selectedIndex = -1;
      else if (next.selectedIndex < 0 || next.selectedIndex >= next.filteredTools.length) next.selectedIndex = 0;
    }
    if ((lengthChanged || next.currentQuery !== before.currentQuery) && (next.filteredTools.length > 0 || next.currentQuery !== "")) {
      next.isExpanded = true;
    }
    this.current = next;
    for (const listener of [...this.listeners]) listener();
    if (
      automatic &&
      this.mounted &&
      (next.inputValue !== before.inputValue ||
        next.mode !== before.mode ||
        next.currentQuery !== before.currentQuery ||
        next.isShowingResults !== before.isShowingResults ||
        next.isRegenerating !== before.isRegenerating ||
        next.settings?.advanced?.maxResults !== before.settings?.advanced?.maxResults)
    ) {
      this.automaticRequests();
    }
  }

  private later(ms: number, body: () => void): ReturnType<typeof setTimeout> {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      body();
    }, ms);
    this.timers.add(timer);
    return timer;
  }

  private cancel(timer: ReturnType<typeof setTimeout> | null): null {
    if (timer !== null) {
      clearTimeout(timer);
      this.timers.delete(timer);
    }
    return null;
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => this.later(ms, resolve));
  }

  private t(key: string, values?: Record<string, string>): string {
    return this.deps.t(key, values);
  }

  private modelStatusReceived(): boolean {
    return this.deps.llm.isInitialized();
  }

  // --- start and end -------------------------------------------------------------------

  /** Starts the view's life: settings, subscriptions, hot key, the first tool list. */
  mount(): () => void {
    this.mounted = true;
    const generation = ++this.generation;
    const live = (): boolean => this.mounted && this.generation === generation;
    const { settings, llm, mcp, windows } = this.deps;

    settings
      .getSettings()
      .then(
        (loaded) => {
          if (!live()) return;
          this.set({
            settings: loaded,
            mode: isMode(loaded.general?.defaultMode) ? loaded.general.defaultMode : this.current.mode,
            isAutoToggleEnabled: loaded.general?.autoExecute === true,
            selectedLanguage: languageOf(loaded.scriptRun?.defaultLanguage),
          });
        },
        (error: unknown) => {
          console.error("[useModeState] Failed to load settings:", redactForLog(error));
        },
      )
      .finally(() => {
        if (live()) this.set({ isLoading: false });
      });

    this.teardown.push(
      settings.subscribe((document) => {
        this.set({
          settings: document,
          mode: isMode(document.general?.defaultMode) ? document.general.defaultMode : this.current.mode,
          isAutoToggleEnabled: document.general?.autoExecute === true,
        });
      }),
    );

    void (async () => {
      try {
        await llm.setupEventListeners();
        const unlisten = await mcp.onStatusChanged((payload) => this.applyStatusEvent(payload));
        if (!live()) {
          unlisten();
          return;
        }
        this.teardown.push(unlisten);
        this.later(FIRST_TOOL_LIST_DELAY_MS, () => void this.refreshTools());
      } catch (error) {
        console.error(`${TAG} Failed to set up event listeners`, redactForLog(error));
      }
    })();

    void (async () => {
      await windows.initializeHotkey();
      if (live()) await windows.showLauncher();
    })();

    return () => this.unmount();
  }

  private unmount(): void {
    this.mounted = false;
    for (const end of this.teardown.splice(0)) end();
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.pauseTimer = null;
    this.autoRunTimer = null;
  }

  // --- tools ---------------------------------------------------------------------------

  /** Tool list refresh: the server list from the back end. */
  readonly refreshTools = async (): Promise<void> => {
    try {
      const reply = await this.deps.mcp.getAllServers();
      if (reply?.success && reply.data) {
        console.log(`${TAG} Available servers:`, Array.isArray(reply.data.servers) ? reply.data.servers.length : 0);
        this.applyServers(Array.isArray(reply.data.servers) ? reply.data.servers : []);
      } else {
        console.error(`${TAG} Failed to get MCP data`, redactForLog(reply?.error));
        this.set({ availableTools: [], isLoadingTools: false });
      }
    } catch (error) {
      console.error(`${TAG} Error getting MCP status`, redactForLog(error));
      this.set({ availableTools: [], isLoadingTools: false });
    }
  };

  private applyServers(servers: readonly MCPServerEntry[]): void {
    const availableTools = toolsOfServers(servers);
    if (availableTools.length > 0) {
      this.set({ availableTools, isLoadingTools: false, mcpInitialized: true, mcpConnectionStatus: "connected" });
    } else {
      console.log(`${TAG} No tools available, keeping MCP uninitialized`);
      this.set({ availableTools, isLoadingTools: false });
    }
  }

  private applyStatusEvent(payload: unknown): void {
    const record = (payload ?? {}) as { servers?: unknown; connectedServers?: unknown };
    if (Array.isArray(record.servers)) this.applyServers(record.servers as MCPServerEntry[]);
    const status = connectionStatusOf(record);
    if (status === "connected") this.set({ mcpConnectionStatus: status, mcpInitialized: true });
    else if (status !== null) this.set({ mcpConnectionStatus: status });
  }

  // --- input and the automatic requests ------------------------------------------------

  /** The request input changed. */
  readonly changeInput = (text: string): void => {
    this.cancelAutoRun();
    const patch: Partial<LauncherState> = { inputValue: text };
    if (this.current.mode === "agent" && this.current.isShowingResults && text.trim() !== "") {
      patch.isShowingResults = false;
      patch.isExpanded = true;
    }
    this.set(patch);
  };

  private automaticRequests(): void {
    this.pauseTimer = this.cancel(this.pauseTimer);
    const s = this.current;
    if (s.isShowingResults || s.isRegenerating) return;
    const text = s.inputValue.trim();
    if (text === "") {
      if (s.currentQuery === "" && s.filteredTools.length === 0 && s.isExpanded) this.set({ isExpanded: false });
      return;
    }
    if (s.mode !== "vibe") {
      this.set({ isExpanded: true, filteredTools: [] });
      this.pauseTimer = this.later(ANALYSE_PAUSE_MS, () => {
        this.pauseTimer = null;
        void this.analyse(text);
      });
      return;
    }
    if (!this.modelStatusReceived()) {
      this.set({ isExpanded: true, filteredTools: [] });
      return;
    }
    if (Array.from(text).length <= 3) {
      if (!s.isExpanded) this.set({ isExpanded: true });
      return;
    }
    this.set({ isExpanded: true, filteredTools: [] });
    // Enter still runs the request when the settings turn automatic runs off.
    if (s.settings?.scriptRun?.autoExecute === false) return;
    this.pauseTimer = this.later(VIBE_PAUSE_MS, () => {
      this.pauseTimer = null;
      void this.vibeRun(text);
    });
  }

  /** Whether a reply for `text` still belongs to what the window shows. */
  private isCurrentText(text: string): boolean {
    return text === this.current.inputValue.trim() || text === this.current.currentQuery;
  }

  /**
   * Asks for suggestions for `text`; "answered" once a reply was read (whether or not it
   * filled the list).
   */
  async analyse(text: string, forced = false, keepList = false): Promise<AnalyseOutcome> {
    if (text.trim() === "") return "dropped";
    if (this.analysing !== null) {
      // Analysed once the running request has answered, so the last text is never left out;
      // whoever asked hears of it when it has run. A request it replaces never runs.
      for (const settle of this.queuedAnalysis?.settled ?? []) settle("dropped");
      const settled: ((outcome: AnalyseOutcome) => void)[] = [];
      this.queuedAnalysis = { text, forced, keepList, settled };
      return new Promise<AnalyseOutcome>((resolve) => settled.push(resolve));
    }
    if (this.current.isShowingResults && !forced) return "dropped";
    const number = ++this.analyseNumber;
    this.analysing = number;
    this.set({ isLLMAnalyzing: true });
    const model = this.askedModel(text);
    const asking = model === null ? null : this.later(ASKING_STATUS_DELAY_MS, () => this.showAsking(number, model));
    const applies = (): boolean =>
      number === this.analyseNumber && this.isCurrentText(text) && (forced || !this.current.isShowingResults);
    const emptyUnlessKept = (): void => {
      if (!keepList && applies()) this.set({ filteredTools: [] });
    };
    let failure: string | null = null;
    let fallback = false;
    try {
      const reply = await this.deps.invoke<Envelope<SuggestionsData>>("launcher_get_suggestions", {
        request: {
          userInput: text,
          attachedFiles: attachedFilesOf(this.current.attachments),
          minConfidence: MIN_CONFIDENCE,
          maxSuggestions: MAX_SUGGESTIONS,
        },
      });
      if (!reply?.success || !reply.data) {
        console.warn(`${TAG} LLM analysis failed`, redactForLog(reply?.error));
        failure = typeof reply?.error === "string" && reply.error !== "" ? reply.error : "Unknown error";
        emptyUnlessKept();
      } else if (!applies()) {
        // An older request, or one for a text no longer shown.
      } else {
        fallback = reply.data.llmFallback === true;
        const suggestions = Array.isArray(reply.data.tools) ? reply.data.tools : [];
        const rows = rankSuggestions(suggestions, this.current.availableTools, rowLimit(this.current.settings?.advanced?.maxResults));
        if (rows.length === 0) emptyUnlessKept();
        else this.showRows(rows, forced, text);
      }
    } catch (error) {
      console.error(`${TAG} Error during LLM analysis`, redactForLog(error));
      failure = errorText(error);
      emptyUnlessKept();
    } finally {
      if (this.analysing === number) {
        this.analysing = null;
        this.set({ isLLMAnalyzing: false });
        this.runQueuedAnalysis();
      }
    }
    this.cancel(asking);
    this.settleAnalysisStatus(fallback ? (model ?? this.askedModelName()) : null);
    // Enter in agent mode leaves nothing else to show the user that the request failed.
    if (failure !== null && forced && !keepList && this.current.mode === "agent" && applies()) {
      this.showAnalysisFailure(text, failure);
    }
    return failure === null ? "answered" : "failed";
  }

  private showAnalysisFailure(query: string, text: string): void {
    const id = this.openSession(query);
    this.addSection(id, "error", [line("error", text)]);
    this.endSession(id, "error");
    this.set({ isShowingResults: true, isExpanded: true });
    this.deps.status.error(this.t("launcher.status.analysisFailed"));
  }

  /** The name of the model the back end asks about `text`; null when it asks none. */
  private askedModel(text: string): string | null {
    if (!this.deps.llm.isOk()) return null;
    if (new TextEncoder().encode(text.trim()).length < MIN_MODEL_INPUT_BYTES) return null;
    return this.askedModelName();
  }

  private askedModelName(): string | null {
    return chosenModel(this.current.settings?.llm?.models)?.name ?? null;
  }

  private showAsking(number: number, model: string): void {
    // A request a mode switch left behind is no longer waited for.
    if (this.analysing !== number) return;
    this.deps.status.loading(this.t("launcher.status.askingModel", { model }));
    this.analysisStatus = this.deps.status.getCurrentMessage();
  }

  /**
   * Once a request has ended: says that the model named `fallbackFrom` failed and its match
   * by name answered, or else takes away what the requests wrote, unless a later message
   * replaced it.
   */
  private settleAnalysisStatus(fallbackFrom: string | null): void {
    if (fallbackFrom !== null) {
      this.deps.status.warning(this.t("launcher.status.modelFallback", { model: fallbackFrom }));
      this.analysisStatus = this.deps.status.getCurrentMessage();
      return;
    }
    const ours = this.analysisStatus;
    this.analysisStatus = null;
    if (ours !== null && this.deps.status.getCurrentMessage() === ours) this.deps.status.clear();
  }

  private runQueuedAnalysis(): void {
    const queued = this.queuedAnalysis;
    this.queuedAnalysis = null;
    if (queued === null) return;
    if (this.mounted && this.isCurrentText(queued.text)) {
      void this.analyse(queued.text, queued.forced, queued.keepList).then((outcome) => {
        for (const settle of queued.settled) settle(outcome);
      });
    } else {
      for (const settle of queued.settled) settle("dropped");
    }
  }

  private showRows(rows: ToolEntry[], forced: boolean, text: string): void {
    this.listAnswer = { rows, text };
    this.set({ filteredTools: rows, selectedIndex: 0, isShowingResults: false, isExpanded: true });
    if (!forced && this.current.isAutoToggleEnabled && this.current.mode === "agent") {
      const index = autoRunIndex(rows);
      if (index < 0) return;
      this.set({ selectedIndex: index });
      const entry = rows[index] as ToolEntry;
      this.cancelAutoRun();
      this.autoRunTimer = this.later(AUTO_RUN_DELAY_MS, () => {
        this.autoRunTimer = null;
        const s = this.current;
        if (s.mode === "agent" && !s.isShowingResults && s.filteredTools.some((row) => sameTool(row, entry))) {
          void this.toolRun(entry);
        }
      });
    }
  }

  private cancelAutoRun(): void {
    this.autoRunTimer = this.cancel(this.autoRunTimer);
  }

  // --- user operations ------------------------------------------------------------------

  /** Submit: Enter in the input, or the generate button. */
  readonly submit = (): void => {
    const s = this.current;
    const text = s.inputValue.trim();
    if (text === "") return;
    const length = Array.from(text).length;
    if (s.mode === "launcher" && s.isShowingResults) {
      this.showListFor(text);
    } else if (s.mode === "vibe" && this.modelStatusReceived() && length > 3) {
      if (s.isShowingResults) this.set({ consoleSessions: [] });
      void this.vibeRun(text);
    } else if (s.mode === "agent" && this.modelStatusReceived() && length > 2) {
      this.set({ currentQuery: text, inputValue: "" });
      void this.analyse(text, true);
    } else if (s.mode === "launcher" && s.filteredTools.length > 0) {
      const highlighted = s.filteredTools[s.selectedIndex];
      if (highlighted !== undefined) {
        void this.toolRun(highlighted);
      } else if (s.settings?.general?.autoExecute === true) {
        this.set({ selectedIndex: 0 });
        void this.toolRun(s.filteredTools[0] as ToolEntry);
      } else if (s.isAutoToggleEnabled) {
        const index = s.filteredTools.findIndex((row) => row.actionType === "get");
        if (index >= 0) {
          this.set({ selectedIndex: index });
          void this.toolRun(s.filteredTools[index] as ToolEntry);
        }
      }
    }
  };

  /**
   * Enter on a request typed while the console shows in launcher mode: the hidden list was made
   * for an earlier request, so nothing runs; the list for this one shows, asked for unless the
   * list already answers it, and the next Enter runs the row the user then sees.
   */
  private showListFor(text: string): void {
    this.pauseTimer = this.cancel(this.pauseTimer);
    const s = this.current;
    const answered = s.filteredTools.length > 0 && this.listAnswer?.rows === s.filteredTools && this.listAnswer.text === text;
    // The forced request below is the one the list waits for: no automatic one beside it.
    this.set({ isShowingResults: false, isExpanded: true, ...(answered ? {} : { filteredTools: [] }) }, false);
    if (!answered) void this.analyse(text, true);
  }

  readonly regenerate = async (): Promise<void> => {
    this.set({ isRegenerating: true });
    this.deps.status.loading(REGENERATING);
    try {
      if (this.current.mcpInitialized) await this.refreshTools();
      const text = this.current.currentQuery !== "" ? this.current.currentQuery : this.current.inputValue.trim();
      if (text !== "") {
        if (this.current.mode === "vibe") {
          if (this.modelStatusReceived()) await this.vibeRun(text);
        } else {
          this.set({ isExpanded: true });
          await this.sleep(REGENERATE_PAUSE_MS);
          const outcome = await this.analyse(text, true, true);
          this.set({ isExpanded: true });
          // A request the user's typing replaced is no failure of the regeneration.
          if (outcome === "failed") throw new Error("the suggestion request failed");
        }
      }
      this.deps.status.info(this.t("launcher.status.analysisRegenerated"));
    } catch (error) {
      console.error(`${TAG} Failed to regenerate tools`, redactForLog(error));
      this.deps.status.error(this.t("launcher.status.analysisRegenerationFailed"));
    } finally {
      this.set({ isRegenerating: false });
    }
  };

  readonly back = (): void => {
    this.cancelAutoRun();
    this.set({ inputValue: "", filteredTools: [], isExpanded: false, isShowingResults: false, selectedIndex: -1 });
    this.host.focusInput();
  };

  readonly clear = async (): Promise<void> => {
    this.cancelAutoRun();
    this.set({ isClearing: true });
    this.deps.status.info(this.t("launcher.status.clearing"));
    try {
      await this.deps.invoke("llm_clear_conversation_history");
    } catch (error) {
      console.error("Failed to clear conversation history:", redactForLog(error));
    }
    await this.sleep(CLEAR_DELAY_MS);
    this.cancelAutoRun();
    this.set({
      inputValue: "",
      currentQuery: "",
      filteredTools: [],
      isExpanded: false,
      isShowingResults: false,
      consoleSessions: [],
      collapsedSections: new Set(),
      selectedIndex: -1,
      attachments: [],
      isClearing: false,
    });
    // "Clearing..." would otherwise stay for good: nothing in an empty window writes a status.
    this.deps.status.clear();
    this.host.focusInput();
  };

  readonly switchMode = (mode: LauncherMode): void => {
    this.cancelAutoRun();
    // A reply to a request of the mode left behind fills nothing.
    this.analyseNumber++;
    this.analysing = null;
    const dropped = this.queuedAnalysis;
    this.queuedAnalysis = null;
    for (const settle of dropped?.settled ?? []) settle("dropped");
    this.set({
      inputValue: "",
      currentQuery: "",
      filteredTools: [],
      selectedIndex: -1,
      isShowingResults: false,
      isExpanded: false,
      attachments: [],
      collapsedSections: new Set(),
      isRegenerating: false,
      isLLMAnalyzing: false,
      mode,
    });
    this.deps.status.info(this.t("launcher.status.switchedToMode", { mode: this.t(`launcher.modes.${mode}`) }));
    this.deps.settings.updateSetting("general", "defaultMode", mode).catch((error: unknown) => {
      console.error(`${TAG} Failed to update mode setting`, redactForLog(error));
    });
  };

  readonly toggleAutoMode = (): void => {
    const enabled = !this.current.isAutoToggleEnabled;
    this.set({ isAutoToggleEnabled: enabled });
    this.deps.status.info(this.t(enabled ? "launcher.status.autoEnabled" : "launcher.status.autoDisabled"));
    this.deps.settings.updateSetting("general", "autoExecute", enabled).catch((error: unknown) => {
      console.error(`${TAG} Failed to update autoExecute setting`, redactForLog(error));
    });
  };

  readonly changeModel = (modelId: string): void => {
    const settings = this.current.settings;
    if (settings === null) return;
    const models = (settings.llm?.models ?? []).map((model) => ({ ...model, isDefault: model.id === modelId }));
    const chosen = models.find((model) => model.id === modelId);
    this.deps.settings.updateSetting("llm", "models", models).then(
      () => {
        if (chosen !== undefined) this.deps.status.info(this.t("launcher.status.switchedToModel", { model: chosen.name }));
      },
      (error: unknown) => {
        console.error(`${TAG} Failed to update model setting`, redactForLog(error));
      },
    );
  };

  readonly setSelectedLanguage = (language: ScriptLanguage): void => {
    this.set({ selectedLanguage: language });
  };

  readonly setSelectedIndex = (index: number): void => {
    this.set({ selectedIndex: index });
  };

  readonly setAttachments = (change: (previous: readonly string[]) => readonly string[]): void => {
    this.set({ attachments: change(this.current.attachments) });
  };

  readonly attachFiles = async (): Promise<void> => {
    const chosen = await this.deps.files.openFileDialog({ multiple: true, filters: ATTACH_FILTERS });
    if (chosen.success) this.set({ attachments: [...this.current.attachments, ...chosen.data] });
    // The attach button kept the focus while the dialog was up: typing goes to the request again.
    this.host.focusInput();
  };

  readonly toggleSection = (id: string): void => {
    const collapsed = new Set(this.current.collapsedSections);
    if (!collapsed.delete(id)) collapsed.add(id);
    this.set({ collapsedSections: collapsed });
  };

  /**
   * The window was shown again after a hide (the hot key, the tray, a window command): typing
   * goes to the request, whichever control had the keyboard before. The input that has it
   * already keeps it untouched, with its text and an input method's composition.
   */
  readonly windowShown = (): void => {
    this.host.focusInput();
  };

  // --- keys ----------------------------------------------------------------------------

  private listShown(): boolean {
    const s = this.current;
    return s.isExpanded && !s.isShowingResults && s.filteredTools.length > 0;
  }

  /** Keys shared by the input and the rest of the window; true when handled. */
  private commonKey(press: KeyPress): boolean {
    const mod = press.ctrlKey || press.metaKey;
    const key = press.key.length === 1 ? press.key.toLowerCase() : press.key;
    if (mod && key === "Enter") {
      if (!this.current.isRegenerating) {
        if (this.current.isShowingResults) this.back();
        else void this.regenerate();
      }
      return true;
    }
    if (mod && key === ",") {
      void this.deps.windows.openSettingsWindow();
      return true;
    }
    if (mod && key === "/") {
      void this.deps.windows.openHelpWindow();
      return true;
    }
    if (mod && key === "k") {
      if (!this.current.isClearing) void this.clear();
      return true;
    }
    if (press.ctrlKey && key === "a") {
      this.toggleAutoMode();
      return true;
    }
    if (mod && key === "l") {
      this.host.focusInput();
      return true;
    }
    if (mod && key.length === 1 && key >= "1" && key <= "9") {
      const row = this.current.filteredTools[Number(key) - 1];
      if (row !== undefined && !this.current.isShowingResults) void this.toolRun(row);
      return true;
    }
    if (mod && key === "Escape") {
      const s = this.current;
      if (s.isShowingResults) {
        this.cancelAutoRun();
        this.set({ isShowingResults: false, isExpanded: true });
      } else if (s.isExpanded) {
        this.cancelAutoRun();
        this.set({ isExpanded: false, inputValue: "", currentQuery: "" });
        void this.deps.windows.hideLauncher();
      }
      return true;
    }
    // Escape alone empties the request input, as the clear button's title and the help
    // say; the window stays, and so do the list, the console and the attachments.
    if (key === "Escape" && !press.shiftKey && !press.altKey) {
      this.changeInput("");
      return true;
    }
    return false;
  }

  /** A key pressed in the request input; true when its usual action is to be suppressed. */
  readonly inputKey = (press: KeyPress): boolean => {
    if (press.isComposing === true || press.keyCode === IME_KEY_CODE) return false;
    if (press.key === "Enter" && press.shiftKey) return false;
    if (press.key === "Enter" && !press.ctrlKey && !press.metaKey) {
      this.submit();
      return true;
    }
    if (this.commonKey(press)) return true;
    const s = this.current;
    if ((press.key === "ArrowUp" || press.key === "ArrowDown") && s.isShowingResults) {
      this.host.scrollConsoleBy(press.key === "ArrowDown" ? CONSOLE_SCROLL_STEP_PX : -CONSOLE_SCROLL_STEP_PX);
      return true;
    }
    if ((press.key === "ArrowUp" || press.key === "ArrowDown") && this.listShown()) {
      const count = s.filteredTools.length;
      const step = press.key === "ArrowDown" ? 1 : -1;
      this.set({ selectedIndex: (((s.selectedIndex + step) % count) + count) % count });
      return true;
    }
    if (press.key === "Tab" && !press.shiftKey && this.listShown() && s.inputValue.trim() !== "") {
      this.set({ attachments: [...s.attachments, s.inputValue.trim()], inputValue: "" });
      return true;
    }
    return false;
  };

  /** A key pressed anywhere else in the window; true when its usual action is to be suppressed. */
  readonly documentKey = (press: KeyPress): boolean => {
    const mod = press.ctrlKey || press.metaKey;
    if (press.key === "Enter" && !mod && !press.shiftKey && !press.altKey) {
      this.host.focusInput();
      return true;
    }
    if (press.key === "Enter" && !mod) return false;
    const regenerating = this.current.isRegenerating;
    const handled = this.commonKey(press);
    return handled && !(mod && press.key === "Enter" && regenerating);
  };

  // --- runs ----------------------------------------------------------------------------

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  private openSession(query: string): string {
    const id = sessionId(this.now());
    const lines = query !== "" ? [line("command", query)] : [];
    this.set({ consoleSessions: [...this.current.consoleSessions, { id, lines, sections: [], status: "running" }] });
    return id;
  }

  /** Changes the session `id`, when it still exists (Clear may have removed it). */
  private updateSession(id: string, change: (session: ConsoleSession) => ConsoleSession): boolean {
    const sessions = this.current.consoleSessions;
    const index = sessions.findIndex((session) => session.id === id);
    if (index < 0) return false;
    const next = [...sessions];
    next[index] = change(sessions[index] as ConsoleSession);
    this.set({ consoleSessions: next });
    return true;
  }

  private hasSession(id: string): boolean {
    return this.current.consoleSessions.some((session) => session.id === id);
  }

  private addLines(id: string, lines: ConsoleLine[]): void {
    this.updateSession(id, (session) => ({ ...session, lines: [...session.lines, ...lines] }));
  }

  private addSection(id: string, kind: SectionKind, lines: ConsoleLine[]): boolean {
    const added: ConsoleSection = section(id, kind, lines);
    if (!this.updateSession(id, (session) => ({ ...session, sections: [...session.sections, added] }))) return false;
    if (added.isCollapsed) this.set({ collapsedSections: new Set([...this.current.collapsedSections, added.id]) });
    return true;
  }

  private endSession(id: string, status: "completed" | "error"): void {
    this.updateSession(id, (session) => ({ ...session, status }));
  }

  private resultsDisplayTime(): void {
    const seconds = this.current.settings?.general?.resultsTime;
    if (typeof seconds !== "number" || !(seconds > 0)) return;
    this.later(seconds * 1000, () => {
      if (this.current.isShowingResults) this.back();
    });
  }

  /** Runs a tool entry through the MCP client manager and records it in a session. */
  readonly toolRun = async (entry: ToolEntry): Promise<void> => {
    // Read again when the reply comes: the user may have switched modes meanwhile.
    const launcherMode = (): boolean => this.current.mode === "launcher";
    let id: string | null = null;
    // A session that Clear removed meanwhile is not shown again.
    const fail = (kind: SectionKind, text: string): void => {
      if (id === null || !this.addSection(id, kind, [line("error", text)])) return;
      this.endSession(id, "error");
      if (launcherMode()) this.set({ isShowingResults: true });
    };
    try {
      const query = this.current.inputValue.trim() !== "" ? this.current.inputValue.trim() : this.current.currentQuery;
      this.set({ currentQuery: query, inputValue: "", isShowingResults: !launcherMode() });
      id = this.openSession(query);
      this.deps.status.loading(EXECUTING_TOOL);

      if (!entry.isFromMCP || !entry.serverId || !this.current.mcpInitialized) {
        fail("error", this.t("launcher.status.toolUnavailable"));
        this.deps.status.error(this.t("launcher.status.toolExecutionFailed"));
        return;
      }
      const parameters = entry.llmParameters ?? {};
      this.addLines(id, this.infoLines(entry, parameters));

      let failed = false;
      try {
        const reply = await this.deps.mcp.callTool(entry.serverId, entry.name, parameters);
        if (!reply?.success || !reply.data) {
          fail("error", reply?.error ?? "Unknown error");
          failed = true;
        } else {
          const raw = rawResultText(reply.data);
          if (reply.data.isError === true) {
            const lines = [line("error", "Tool reported an error")];
            const cause = toolErrorText(reply.data);
            if (cause !== "") lines.push(line("error", cause));
            if (this.addSection(id, "error", lines)) {
              if (raw.trim() !== "") this.addSection(id, "raw", rawDataLines(raw));
              this.endSession(id, "error");
              if (launcherMode()) this.set({ isShowingResults: true });
            }
            failed = true;
          } else {
            if (launcherMode()) this.addSection(id, "success", [line("output", TOOL_SUCCEEDED)]);
            else await this.addResult(id, entry, query, raw, parameters);
            // After Clear the list and the console belong to whatever came next.
            if (this.hasSession(id)) {
              if (launcherMode()) this.set({ filteredTools: [], selectedIndex: -1 });
              this.endSession(id, "completed");
              this.resultsDisplayTime();
            }
          }
        }
      } catch (error) {
        console.error(`${TAG} MCP tool execution error`, redactForLog(error));
        fail("error", errorText(error));
        failed = true;
      }
      if (failed) this.deps.status.error(this.t("launcher.status.toolExecutionFailed"));
      else this.deps.status.info(this.t("launcher.status.toolExecuted"));
    } catch (error) {
      console.error(`${TAG} Tool execution error`, redactForLog(error));
      fail("error", errorText(error));
      this.deps.status.error(this.t("launcher.status.toolExecutionFailed"));
    }
  };

  private infoLines(entry: ToolEntry, parameters: Record<string, unknown>): ConsoleLine[] {
    const lines = [line("info", `Tool: ${entry.name}`)];
    if (entry.reasoning) lines.push(line("info", `Reasoning: ${entry.reasoning}`));
    else if (entry.description !== "" && !entry.description.includes("% match")) {
      lines.push(line("info", `Reasoning: ${entry.description}`));
    }
    if (entry.confidence) lines.push(line("info", `Confidence: ${Math.round(entry.confidence * 100)}%`));
    lines.push(line("info", `Server: ${entry.mcpSource}`));
    if (Object.keys(parameters).length > 0) lines.push(line("info", `Parameters: ${JSON.stringify(parameters, null, 2)}`));
    return lines;
  }

  private async addResult(id: string, entry: ToolEntry, query: string, raw: string, parameters: unknown): Promise<void> {
    if (!this.hasSession(id)) return;
    if (raw.trim() !== "") this.addSection(id, "raw", rawDataLines(raw));
    if (!this.modelStatusReceived() || raw.trim() === "") return;
    let formatted = "";
    try {
      const reply = await this.deps.llm.formatResult(entry.name, query, raw, parameters);
      if (reply?.success && typeof reply.data === "string") formatted = cleanFormattedText(reply.data);
    } catch (error) {
      console.warn(`${TAG} LLM formatting error`, redactForLog(error));
    }
    if (formatted.trim() !== "" && formatted !== raw) this.addSection(id, "result", [line("output", formatted)]);
  }

  /** Has a script written for `text`, runs it, and records the script and its output. */
  readonly vibeRun = async (text: string): Promise<void> => {
    if (!this.modelStatusReceived() || text.trim() === "") return;
    this.set({ isExpanded: true, isShowingResults: true, currentQuery: text, inputValue: "" });
    const id = this.openSession(text);
    try {
      const reply = await this.deps.invoke<VibeResult>("script_generate_and_execute", {
        userQuery: text,
        language: this.current.selectedLanguage,
        attachedFiles: attachedFilesOf(this.current.attachments),
      });
      if (!this.hasSession(id)) return;
      const result = reply?.executionResult ?? {};
      const limit = this.current.settings?.scriptRun?.maxOutputLength;
      if (reply?.generatedCode) this.addSection(id, "script", [line("output", reply.generatedCode)]);
      if ((result.stdout ?? "").trim() !== "") this.addSection(id, "output", [line("output", clipOutput(result.stdout ?? "", limit))]);
      const stderr = result.stderr ?? "";
      // Why a failed run failed (its limit, a signal, an exit status), unless its error output says so.
      const reason = result.success === true ? "" : (result.error_message ?? "");
      const errorLines: ConsoleLine[] = [];
      if (stderr.trim() !== "") errorLines.push(line("error", clipOutput(stderr, limit)));
      // The back end sends a long reason cut, its head only.
      if (reason.trim() !== "" && !stderr.includes(errorHead(reason))) errorLines.push(line("error", clipOutput(reason, limit)));
      if (errorLines.length > 0) this.addSection(id, "error", errorLines);
      this.endSession(id, result.success === true ? "completed" : "error");
      this.resultsDisplayTime();
    } catch (error) {
      console.error(`${TAG} Vibe mode execution error`, redactForLog(error));
      this.addSection(id, "error", [line("error", errorText(error))]);
      this.endSession(id, "error");
    }
  };
}

