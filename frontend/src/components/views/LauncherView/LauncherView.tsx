import { type ChangeEvent, type KeyboardEvent, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../../bridge";
import { useOpacity } from "../../../hooks/useOpacity";
import { i18n } from "../../../i18n";
import { uiFileService, uiLlmService, uiMcpService, uiWindowManager } from "../../../services/commands";
import { LauncherController, type LauncherDeps } from "../../../services/launcher";
import { uiSettingsManager } from "../../../services/settings";
import { statusLogger } from "../../../services/status";
import { cn } from "../../../utils/cn";
import { LauncherPanel } from "../../screens/LauncherPanel/LauncherPanel";

const FIT_DELAY_MS = 50;
const MIN_INPUT_HEIGHT_PX = 24;

/** The input's height: its text's, at least one line. */
function fitInputHeight(element: HTMLTextAreaElement): void {
  element.style.height = "auto";
  element.style.height = `${Math.max(element.scrollHeight, MIN_INPUT_HEIGHT_PX)}px`;
}

/** The controller's services; null outside the launcher's web view. */
function launcherDeps(): LauncherDeps | null {
  if (uiMcpService === null || uiLlmService === null || uiFileService === null || uiWindowManager === null || uiSettingsManager === null) {
    return null;
  }
  return {
    invoke,
    mcp: uiMcpService,
    llm: uiLlmService,
    files: uiFileService,
    windows: uiWindowManager,
    settings: uiSettingsManager,
    status: statusLogger,
    t: (key, values) => i18n.t(key, values),
  };
}

/** The launcher window (label "main"): the controller's state drawn by the panel. */
export function LauncherView() {
  const { t } = useTranslation();
  const [controller] = useState(() => {
    const deps = launcherDeps();
    return deps === null ? null : new LauncherController(deps);
  });
  return (
    <main className="contents">
      <h1 className="sr-only">{t("launcher.title")}</h1>
      {controller !== null && <Launcher controller={controller} />}
    </main>
  );
}

function Launcher({ controller }: { controller: LauncherController }) {
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const { classes } = useOpacity();
  const container = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const consoleBox = useRef<HTMLDivElement>(null);

  // WebKitGTK leaves a control drawn focused when the focus moves on while another window
  // has the keyboard (the file dialog, whose answer comes before the launcher is active
  // again), so then it moves once the page has the window's focus back.
  const focusInput = (): void => {
    if (document.hasFocus()) input.current?.focus();
    else window.addEventListener("focus", () => input.current?.focus(), { once: true });
  };

  useEffect(() => {
    controller.setHost({
      focusInput,
      scrollConsoleBy: (dy) => {
        const box = consoleBox.current;
        if (box === null) return;
        box.scrollTop = Math.max(0, Math.min(box.scrollHeight - box.clientHeight, box.scrollTop + dy));
      },
    });
    return controller.mount();
  }, [controller]);

  // The window follows the container: now and then on every change of its size.
  useEffect(() => {
    const fit = (): void => {
      const element = container.current;
      if (element !== null && element.isConnected) void uiWindowManager?.resizeToFitContent(element);
    };
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const fitLater = (): void => {
      const timer = setTimeout(() => {
        timers.delete(timer);
        fit();
      }, FIT_DELAY_MS);
      timers.add(timer);
    };
    fitLater();
    const observer = new ResizeObserver(fitLater);
    if (container.current !== null) observer.observe(container.current);
    return () => {
      observer.disconnect();
      for (const timer of timers) clearTimeout(timer);
    };
  }, [state.isLoading]);

  const listLength = state.filteredTools.length;
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const element = container.current;
      if (element !== null) void uiWindowManager?.resizeToFitContent(element);
    });
    return () => cancelAnimationFrame(frame);
  }, [state.isExpanded, listLength, state.isShowingResults]);

  // While the console shows a session, its end is in view.
  useLayoutEffect(() => {
    const box = consoleBox.current;
    if (state.isShowingResults && state.consoleSessions.length > 0 && box !== null) box.scrollTop = box.scrollHeight;
  }, [state.consoleSessions, state.isShowingResults]);

  // The input grows with its text, also when the launcher empties it.
  useLayoutEffect(() => {
    const element = input.current;
    if (element !== null) fitInputHeight(element);
  }, [state.inputValue, state.isLoading, state.attachments.length]);

  // And follows its width: a page laid out in a window not yet shown has next to none, and
  // the text wrapped there would keep the input tall until the next key.
  useEffect(() => {
    const element = input.current;
    if (element === null) return;
    let width = element.clientWidth;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      if (element.clientWidth === width) return;
      width = element.clientWidth;
      // Next frame: a height set inside the observer's callback would be a loop it reports.
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => fitInputHeight(element));
    });
    observer.observe(element);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [state.isLoading]);

  // WebKit hides the document with its window: shown again, typing goes to the request.
  useEffect(() => {
    const onVisibility = (): void => {
      if (document.visibilityState === "visible") controller.windowShown();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => document.removeEventListener("visibilitychange", onVisibility);
  }, [controller]);

  // Keys pressed anywhere else in the window.
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent): void => {
      if (event.target === input.current) return;
      if (controller.documentKey(event)) event.preventDefault();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [controller]);

  if (state.isLoading) return null;

  const onInputChange = (event: ChangeEvent<HTMLTextAreaElement>): void => controller.changeInput(event.target.value);
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>): void => {
    // The native event: it tells whether an input method is composing.
    if (controller.inputKey(event.nativeEvent)) {
      event.preventDefault();
      event.stopPropagation();
    }
  };

  return (
    <div ref={container} data-testid="launcher" className="h-auto w-full overflow-hidden rounded-2xl p-4">
      <section className={cn("overflow-hidden rounded-2xl border border-base-300 shadow-sm", `bg-base-100${classes.main}`)}>
        <LauncherPanel
          inputRef={input}
          consoleRef={consoleBox}
          inputValue={state.inputValue}
          isExpanded={state.isExpanded}
          selectedIndex={state.selectedIndex}
          attachments={state.attachments}
          currentQuery={state.currentQuery}
          mode={state.mode}
          isAutoToggleEnabled={state.isAutoToggleEnabled}
          selectedLanguage={state.selectedLanguage}
          settings={state.settings}
          availableTools={state.availableTools}
          filteredTools={state.filteredTools}
          isLoadingTools={state.isLoadingTools}
          consoleSessions={state.consoleSessions}
          collapsedSections={state.collapsedSections}
          isShowingResults={state.isShowingResults}
          isRegenerating={state.isRegenerating}
          isClearing={state.isClearing}
          mcpConnectionStatus={state.mcpConnectionStatus}
          mcpInitialized={state.mcpInitialized}
          handleInputChange={onInputChange}
          handleKeyDown={onKeyDown}
          handleDirectGenerate={controller.submit}
          handleContextButtonClick={() => void controller.attachFiles()}
          handleModeToggle={controller.switchMode}
          toggleAutoMode={controller.toggleAutoMode}
          handleModelChange={(event) => controller.changeModel(event.target.value)}
          setSelectedLanguage={controller.setSelectedLanguage}
          handleClear={() => void controller.clear()}
          handleToolExecute={(tool) => void controller.toolRun(tool)}
          setSelectedIndex={controller.setSelectedIndex}
          setAttachments={controller.setAttachments}
          toggleSection={controller.toggleSection}
          getMCPStatus={() => void controller.refreshTools()}
          focusInput={focusInput}
        />
      </section>
    </div>
  );
}
