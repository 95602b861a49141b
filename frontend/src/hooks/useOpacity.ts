import { useEffect, useMemo, useState } from "react";
import { hasBridge } from "../bridge";
import { uiSettingsManager } from "../services/settings";
import type { SettingsData } from "../types/settings";
import {
  DEFAULT_OPACITY,
  type OpacityClasses,
  type OpacityLevels,
  getOpacityClasses,
  getOpacityLevels,
} from "../utils/opacity";

export interface Opacity {
  /** Suffixes such as "/85", one per level. */
  classes: OpacityClasses;
  levels: OpacityLevels;
  /** The percentage in force, as stored (before clamping). */
  globalOpacity: number;
}

function storedOpacity(settings: SettingsData): number {
  const value: unknown = settings.appearance?.opacity;
  return typeof value === "number" && Number.isFinite(value) ? value : DEFAULT_OPACITY;
}

function initialOpacity(): number {
  if (!hasBridge() || uiSettingsManager === null) return DEFAULT_OPACITY;
  try {
    return storedOpacity(uiSettingsManager.getSettingsSync());
  } catch {
    return DEFAULT_OPACITY;
  }
}

/** The opacity steps of `appearance.opacity`, following every settings change. */
export function useOpacity(): Opacity {
  const [percentage, setPercentage] = useState(initialOpacity);

  useEffect(() => {
    if (!hasBridge() || uiSettingsManager === null) return undefined;
    return uiSettingsManager.subscribe((settings) => {
      setPercentage(storedOpacity(settings));
    });
  }, []);

  return useMemo(
    () => ({ classes: getOpacityClasses(percentage), levels: getOpacityLevels(percentage), globalOpacity: percentage }),
    [percentage],
  );
}
