export {
  ANALYSE_PAUSE_MS,
  ATTACH_FILTERS,
  AUTO_RUN_DELAY_MS,
  CLEAR_DELAY_MS,
  FIRST_TOOL_LIST_DELAY_MS,
  INITIAL_STATE,
  LauncherController,
  VIBE_PAUSE_MS,
} from "./LauncherController";
export type {
  KeyPress,
  LauncherDeps,
  LauncherHost,
  LauncherMode,
  LauncherState,
  ScriptLanguage,
  ScriptResult,
  VibeResult,
} from "./LauncherController";
