import { useTranslation } from "react-i18next";
import { WindowHeading } from "../../elements/WindowHeading/WindowHeading";

/** The launcher window (label "main", and any unknown label). */
export function LauncherView() {
  const { t } = useTranslation();
  return <WindowHeading title={t("launcher.title")} />;
}
