import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import { hasBridge } from "../bridge";
import { uiSettingsManager } from "../services/settings";
import type { SettingsData } from "../types/settings";
import { DEFAULT_THEME } from "../utils/themes";
import { redactForLog } from "../utils/redact";

interface ThemeContextValue {
  theme: string;
  setTheme: (name: string) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export interface ThemeProviderProps {
  children: ReactNode;
  /** Theme before the settings are read, and when they name none. */
  defaultTheme?: string;
}

/**
 * Keeps `data-theme` on the document element equal to `appearance.theme` (unchecked against
 * the theme list), and changes it for the user.
 */
export function ThemeProvider({ children, defaultTheme = DEFAULT_THEME }: ThemeProviderProps) {
  const [theme, setThemeState] = useState(defaultTheme);

  useEffect(() => {
    const manager = uiSettingsManager;
    if (!hasBridge() || manager === null) return undefined;
    const themeOf = (settings: SettingsData): string => settings.appearance?.theme || defaultTheme;
    let mounted = true;
    manager.getSettings().then(
      (settings) => {
        if (mounted) setThemeState(themeOf(settings));
      },
      (error: unknown) => {
        console.error("Failed to load theme from settings:", redactForLog(error));
        if (mounted) setThemeState(defaultTheme);
      },
    );
    const unsubscribe = manager.subscribe((settings) => {
      setThemeState(themeOf(settings));
    });
    return () => {
      mounted = false;
      unsubscribe();
    };
  }, [defaultTheme]);

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);

  const setTheme = useCallback((name: string) => {
    setThemeState(name);
    if (!hasBridge() || uiSettingsManager === null) return;
    uiSettingsManager.updateSetting("appearance", "theme", name).catch((error: unknown) => {
      console.error("Failed to save theme setting:", redactForLog(error));
    });
  }, []);

  const value = useMemo(() => ({ theme, setTheme }), [theme, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const context = useContext(ThemeContext);
  if (context === null) throw new Error("useTheme needs a ThemeProvider above it");
  return context;
}
