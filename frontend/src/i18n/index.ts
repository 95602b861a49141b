// The text library, set up once when the shared module loads and before anything mounts.
import i18next from "i18next";
import { initReactI18next } from "react-i18next";
import { fallbackLanguage, resources } from "../locales";

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources,
  lng: fallbackLanguage,
  fallbackLng: fallbackLanguage,
  debug: false,
  // The view layer escapes what it renders.
  interpolation: { escapeValue: false },
  react: { useSuspense: false },
  // The tables are part of the bundle: nothing to wait for.
  initAsync: false,
});
