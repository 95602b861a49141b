import { useTranslation } from "react-i18next";
import { WindowHeading } from "../../elements/WindowHeading/WindowHeading";

/** The keyboard help window. */
export function HelpView() {
  const { t } = useTranslation();
  return <WindowHeading title={t("help.title")} />;
}
