import { useTranslation } from "react-i18next";
import { WindowHeading } from "../../elements/WindowHeading/WindowHeading";

/** The settings window. */
export function SettingsPage() {
  const { t } = useTranslation();
  return <WindowHeading title={t("settings.title")} />;
}
