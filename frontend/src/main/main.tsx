import "../styles/index.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { LanguageProvider } from "../contexts/LanguageProvider";
import { ThemeProvider } from "../contexts/ThemeProvider";
import { AppRoot } from "./AppRoot";

const container = document.getElementById("root");
if (container === null) throw new Error('The page has no element "root"');

createRoot(container).render(
  <StrictMode>
    <LanguageProvider>
      <ThemeProvider defaultTheme="light">
        <AppRoot />
      </ThemeProvider>
    </LanguageProvider>
  </StrictMode>,
);
