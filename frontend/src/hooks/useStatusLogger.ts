import { useEffect, useState } from "react";
import { type StatusMessage, type StatusOptions, statusLogger } from "../services/status";

type LogFn = (message: string, options?: StatusOptions) => void;

export interface StatusLogFunctions {
  info: LogFn;
  success: LogFn;
  warning: LogFn;
  error: LogFn;
  loading: LogFn;
  clear: () => void;
}

const logStatus: StatusLogFunctions = {
  info: (message, options) => statusLogger.info(message, options),
  success: (message, options) => statusLogger.success(message, options),
  warning: (message, options) => statusLogger.warning(message, options),
  error: (message, options) => statusLogger.error(message, options),
  loading: (message, options) => statusLogger.loading(message, options),
  clear: () => statusLogger.clear(),
};

export interface StatusLoggerHook {
  /** The current message as this view last heard it. */
  currentStatus: StatusMessage | null;
  logStatus: StatusLogFunctions;
  clear: () => void;
}

/** Connects a view to the page's status line. */
export function useStatusLogger(): StatusLoggerHook {
  const [currentStatus, setCurrentStatus] = useState<StatusMessage | null>(null);
  useEffect(() => statusLogger.subscribe(setCurrentStatus), []);
  return { currentStatus, logStatus, clear: logStatus.clear };
}
