import { type ReactNode, createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import { I18nextProvider } from "react-i18next";
import { hasBridge } from "../bridge";
import { i18n } from "../i18n";
import { type LanguageOption, fallbackLanguage, supportedLanguages } from "../locales";
import { uiSettingsManager } from "../services/settings";
import type { SettingsData } from "../types/settings";
import { redactForLog } from "../utils/redact";

interface LanguageContextValue {
  language: string;
  setLanguage: (code: string) => void;
}

const LanguageContext = createContext<LanguageContextValue | null>(null);

export interface LanguageProviderProps {
  children: ReactNode;
  /** Language before the settings are read, and when they name none. */
  defaultLanguage?: string;
}

/** Keeps the page's texts in the language of `general.language`, and changes it for the user. */
export function LanguageProvider({ children, defaultLanguage = fallbackLanguage }: LanguageProviderProps) {
  const [language, setLanguageState] = useState(defaultLanguage);

  useEffect(() => {
    const manager = uiSettingsManager;
    if (!hasBridge() || manager === null) return undefined;
    const languageOf = (settings: SettingsData): string => settings.general?.language || defaultLanguage;
    let mounted = true;
    manager.getSettings().then(
      (settings) => {
        if (mounted) setLanguageState(languageOf(settings));
      },
      (error: unknown) => {
        console.error("Failed to load language from settings:", redactForLog(error));
        if (mounted) setLanguageState(defaultLanguage);
      },
    );
    const unsubscribe = manager.subscribe((settings) => {
      setLanguageState(languageOf(settings));
    });
    return () => {
      mounted = false;
      unsubscribe();
    };
  }, [defaultLanguage]);

  useEffect(() => {
    if (i18n.language === language) return;
    i18n.changeLanguage(language).catch((error: unknown) => {
      console.error("Failed to change i18n language:", error);
    });
  }, [language]);

  const setLanguage = useCallback((code: string) => {
    setLanguageState(code);
    if (!hasBridge() || uiSettingsManager === null) return;
    uiSettingsManager.updateSetting("general", "language", code).catch((error: unknown) => {
      console.error("Failed to save language setting:", redactForLog(error));
    });
  }, []);

  const value = useMemo(() => ({ language, setLanguage }), [language, setLanguage]);
  return (
    <I18nextProvider i18n={i18n}>
      <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>
    </I18nextProvider>
  );
}

export interface LanguageHook {
  language: string;
  setLanguage: (code: string) => void;
  /** Same as `language`. */
  currentLanguage: string;
  /** Same as `setLanguage`. */
  changeLanguage: (code: string) => void;
  availableLanguages: readonly LanguageOption[];
}

export function useLanguage(): LanguageHook {
  const context = useContext(LanguageContext);
  if (context === null) throw new Error("useLanguage needs a LanguageProvider above it");
  return {
    language: context.language,
    setLanguage: context.setLanguage,
    currentLanguage: context.language,
    changeLanguage: context.setLanguage,
    availableLanguages: supportedLanguages,
  };
}
