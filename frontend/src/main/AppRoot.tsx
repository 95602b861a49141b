import { useEffect, useState } from "react";
import { EulaView } from "../components/views/EulaView/EulaView";
import { HelpView } from "../components/views/HelpView/HelpView";
import { LauncherView } from "../components/views/LauncherView/LauncherView";
import { SettingsPage } from "../components/views/SettingsPage/SettingsPage";
import { type ViewKey, currentWindowView } from "./windowView";

// Accepting the agreement goes through the back end alone.
const acceptThroughBackEnd = (): void => {};

/** Shows nothing until the window's label is known, then only that window's view. */
export function AppRoot() {
  const [view, setView] = useState<ViewKey | null>(null);

  useEffect(() => {
    let mounted = true;
    void currentWindowView().then((key) => {
      if (mounted) setView(key);
    });
    return () => {
      mounted = false;
    };
  }, []);

  switch (view) {
    case null:
      return null;
    case "main":
      return <LauncherView />;
    case "settings":
      return <SettingsPage />;
    case "help":
      return <HelpView />;
    case "eula":
      return <EulaView onAccept={acceptThroughBackEnd} />;
  }
}
