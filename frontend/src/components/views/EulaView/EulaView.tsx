import { useTranslation } from "react-i18next";
import { WindowHeading } from "../../elements/WindowHeading/WindowHeading";

export interface EulaViewProps {
  /** Called once the user has accepted the agreement. */
  onAccept: () => void;
}

/** The licence-agreement window. */
export function EulaView(_props: EulaViewProps) {
  const { t } = useTranslation();
  return <WindowHeading title={t("eula.title")} />;
}
