import {
  BookOpen,
  Code,
  Cog,
  FileText,
  Globe,
  type LucideIcon,
  MessageCircle,
  Palette,
  Settings,
  TestTube,
  Wrench,
  Zap,
} from "lucide-react";

export type SectionId =
  | "general"
  | "theme"
  | "models"
  | "tools"
  | "prompts"
  | "rules"
  | "indexing"
  | "network"
  | "scriptRun"
  | "advanced"
  | "lab";

export interface SectionEntry {
  id: SectionId;
  /** Text key of the navigation entry. */
  label: string;
  icon: LucideIcon;
  /** Title key of the placeholder, for sections whose options are still to come. */
  comingSoon?: string;
}

/** The navigation, in order. */
export const SETTINGS_SECTIONS: readonly SectionEntry[] = [
  { id: "general", label: "settings.sections.general", icon: Settings },
  { id: "theme", label: "settings.sections.theme", icon: Palette },
  { id: "models", label: "settings.sections.models", icon: Zap },
  { id: "tools", label: "settings.sections.tools", icon: Wrench },
  { id: "prompts", label: "settings.sections.prompts", icon: MessageCircle },
  { id: "rules", label: "settings.sections.rules", icon: FileText, comingSoon: "settings.placeholders.rulesMemories" },
  { id: "indexing", label: "settings.sections.indexing", icon: BookOpen, comingSoon: "settings.placeholders.indexingDocs" },
  { id: "network", label: "settings.sections.network", icon: Globe, comingSoon: "settings.placeholders.network" },
  { id: "scriptRun", label: "settings.sections.scriptRun", icon: Code },
  { id: "advanced", label: "settings.sections.advanced", icon: Cog },
  { id: "lab", label: "settings.sections.lab", icon: TestTube, comingSoon: "settings.placeholders.lab" },
];
