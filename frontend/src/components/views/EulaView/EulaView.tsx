import { CircleX, TriangleAlert } from "lucide-react";
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { errorText as textOf } from "../../../bridge";
import { useLanguage } from "../../../contexts/LanguageProvider";
import { resolveLanguage } from "../../../locales";
import { useValueChange } from "../../../hooks/useValueChange";
import { openUrl, uiEulaService } from "../../../services/commands";
import { redactForLog } from "../../../utils/redact";

export interface EulaViewProps {
  /** Called once the user has accepted the agreement. */
  onAccept: () => void;
}

/** How close to the bottom of the text counts as having read it to the end. */
const END_TOLERANCE_PX = 10;

function openLink(href: string | undefined): void {
  if (href === undefined || href === "") return;
  // Through the opener and its allow-list; the window itself never leaves the agreement.
  openUrl(href).catch((error: unknown) => {
    console.error("Failed to open link:", redactForLog(error));
  });
}

// react-markdown at its defaults: raw HTML in the text stays text.
const MARKDOWN_COMPONENTS: Components = {
  h1: ({ children }) => <h1 className="text-2xl font-bold mt-6 mb-4">{children}</h1>,
  h2: ({ children }) => <h2 className="text-xl font-bold mt-5 mb-3">{children}</h2>,
  h3: ({ children }) => <h3 className="text-lg font-semibold mt-4 mb-2">{children}</h3>,
  ul: ({ children, className }) => <ul className={className ?? "list-disc list-inside my-3 space-y-1"}>{children}</ul>,
  ol: ({ children }) => <ol className="list-decimal list-inside my-3 space-y-1">{children}</ol>,
  li: ({ children, className }) => <li className={className ?? "ml-4"}>{children}</li>,
  p: ({ children }) => <p className="my-2 leading-relaxed">{children}</p>,
  strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
  a: ({ children, href }) => (
    <a
      href={href}
      onClick={(event) => {
        event.preventDefault();
        openLink(href);
      }}
    >
      {children}
    </a>
  ),
};

function AgreementText({ children }: { children: string }): ReactNode {
  return (
    <div className="prose prose-sm prose-neutral max-w-none dark:prose-invert">
      <Markdown remarkPlugins={[remarkGfm]} components={MARKDOWN_COMPONENTS}>
        {children}
      </Markdown>
    </div>
  );
}

/**
 * The licence agreement, shown before first use. Accept is enabled once the text has been
 * seen to its end: scrolled there, or short enough to fit.
 */
export function EulaView({ onAccept }: EulaViewProps) {
  const { t } = useTranslation();
  const { language, setLanguage } = useLanguage();
  const chinese = resolveLanguage(language) === "zh";
  const [agreementText, setAgreementText] = useState("");
  const [isLoading, setIsLoading] = useState(true);
  // The error shown in place of the text: a failed load (in the language in force) or a failed accept.
  const [loadFailed, setLoadFailed] = useState(false);
  const [acceptError, setAcceptError] = useState("");
  const [isAccepting, setIsAccepting] = useState(false);
  const [hasReachedEnd, setHasReachedEnd] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const errorText = loadFailed ? t("eula.error") : acceptError;
  const showsText = !isLoading && errorText === "";

  useValueChange(language, () => {
    setIsLoading(true);
    setLoadFailed(false);
    setAcceptError("");
  });

  // A load for a language that has since changed again is dropped when it answers.
  useEffect(() => {
    let current = true;
    const service = uiEulaService;
    const load = service === null ? Promise.reject("The page bridge is missing") : service.getContent(language);
    load.then(
      (text) => {
        if (!current) return;
        setAgreementText(typeof text === "string" ? text : "");
        setIsLoading(false);
      },
      (error: unknown) => {
        if (!current) return;
        console.error("Failed to load EULA:", redactForLog(error));
        setLoadFailed(true);
        setIsLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [language]);

  const checkEnd = useCallback(() => {
    const element = area.current;
    if (element === null || !showsText) return;
    if (Math.abs(element.scrollHeight - element.scrollTop - element.clientHeight) < END_TOLERANCE_PX) {
      setHasReachedEnd(true);
    }
  }, [showsText]);

  // A new text is read from its top. One that fits raises no scroll event: check after
  // each load, and on every resize.
  useEffect(() => {
    const element = area.current;
    if (element === null || !showsText) return undefined;
    element.scrollTop = 0;
    const frame = requestAnimationFrame(checkEnd);
    const observer = new ResizeObserver(checkEnd);
    observer.observe(element);
    for (const child of Array.from(element.children)) observer.observe(child);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [checkEnd, showsText, agreementText, language]);

  const accept = () => {
    const service = uiEulaService;
    if (service === null) return;
    setIsAccepting(true);
    service.accept().then(onAccept, (error: unknown) => {
      console.error("Failed to accept EULA:", redactForLog(error));
      setAcceptError(`Failed to accept EULA: ${textOf(error)}`);
      setIsAccepting(false);
    });
  };

  const decline = () => {
    uiEulaService?.decline().catch((error: unknown) => {
      console.error("Failed to handle decline:", redactForLog(error));
    });
  };

  const switchLanguage = () => {
    setHasReachedEnd(false);
    setLanguage(chinese ? "en" : "zh");
  };

  return (
    <div className="m-0 h-screen w-full bg-transparent p-0">
      <div className="flex h-full items-center justify-center p-4">
        <main className="flex h-full w-full max-w-4xl flex-col rounded-lg border border-base-300 bg-base-100 text-base-content shadow-2xl">
          <header className="flex items-center justify-between rounded-t-lg border-b border-base-300 bg-base-200 px-6 py-4">
            <div>
              <h1 className="text-2xl font-bold">{t("eula.title")}</h1>
              <p className="mt-1 text-sm text-base-content/70">{t("eula.instruction")}</p>
            </div>
            <button type="button" className="btn btn-sm btn-ghost" disabled={isLoading} onClick={switchLanguage}>
              {chinese ? t("eula.switchToEnglish") : t("eula.switchToChinese")}
            </button>
          </header>

          <div
            ref={area}
            data-testid="eula-text"
            className="min-h-0 flex-1 overflow-y-auto px-6 py-4"
            onScroll={checkEnd}
          >
            {isLoading ? (
              <div className="flex h-full items-center justify-center" role="status">
                <span className="loading loading-spinner loading-lg" aria-hidden="true" />
                <span className="ml-3">{t("eula.loading")}</span>
              </div>
            ) : errorText !== "" ? (
              <div role="alert" className="alert alert-error">
                <CircleX size={24} className="stroke-current" aria-hidden="true" />
                <span>{errorText}</span>
              </div>
            ) : (
              <AgreementText>{agreementText}</AgreementText>
            )}
          </div>

          <footer className="rounded-b-lg border-t border-base-300 bg-base-200 px-6 py-4">
            {!hasReachedEnd && showsText && (
              <p className="mb-3 flex items-center gap-2 text-sm text-warning">
                <TriangleAlert size={20} className="shrink-0 fill-current stroke-base-200" aria-hidden="true" />
                {t("eula.scrollWarning")}
              </p>
            )}
            <div className="flex justify-end gap-3">
              <button type="button" className="btn btn-ghost" disabled={isAccepting} onClick={decline}>
                {t("eula.decline")}
              </button>
              <button
                type="button"
                className="btn btn-primary"
                disabled={!hasReachedEnd || isLoading || isAccepting || errorText !== ""}
                onClick={accept}
              >
                {isAccepting ? (
                  <>
                    <span className="loading loading-spinner loading-sm" aria-hidden="true" />
                    {t("eula.processing")}
                  </>
                ) : (
                  t("eula.accept")
                )}
              </button>
            </div>
          </footer>
        </main>
      </div>
    </div>
  );
}
