import { useEffect, useSyncExternalStore } from "react";
import { type DisabledModel, uiLlmService } from "../services/commands";

const NONE: readonly DisabledModel[] = [];

const subscribe = (onChange: () => void): (() => void) => uiLlmService?.onDisabledModelsChanged(onChange) ?? (() => {});
const snapshot = (): readonly DisabledModel[] => uiLlmService?.getDisabledModels() ?? NONE;

/**
 * The models the back end left out at its last start-up, with its reason for each. Starts
 * this page's model status tracking, and follows every status event after.
 */
export function useDisabledModels(): readonly DisabledModel[] {
  useEffect(() => {
    void uiLlmService?.setupEventListeners();
  }, []);
  return useSyncExternalStore(subscribe, snapshot);
}
