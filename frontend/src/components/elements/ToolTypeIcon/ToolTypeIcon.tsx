import {
  Atom,
  Book,
  CircleQuestionMark,
  Code,
  Database,
  FileText,
  Globe,
  HardDrive,
  Image,
  type LucideIcon,
  MessageSquare,
  Monitor,
  Plus,
  Search,
  Settings,
  Shield,
  SquarePen,
  Type,
  Wrench,
} from "lucide-react";
import { cn } from "../../../utils/cn";

interface TypeLook {
  icon: LucideIcon;
  colour: string;
  box: string;
}

// Written out whole so that the style sheet's scanner finds every class.
const LOOKS: Record<string, TypeLook> = {
  file: { icon: FileText, colour: "text-blue-500", box: "bg-blue-100 dark:bg-blue-900/20" },
  data: { icon: Database, colour: "text-purple-500", box: "bg-purple-100 dark:bg-purple-900/20" },
  communication: { icon: MessageSquare, colour: "text-green-500", box: "bg-green-100 dark:bg-green-900/20" },
  system: { icon: Settings, colour: "text-gray-500", box: "bg-gray-100 dark:bg-gray-900/20" },
  search: { icon: Search, colour: "text-yellow-500", box: "bg-yellow-100 dark:bg-yellow-900/20" },
  create: { icon: Plus, colour: "text-emerald-500", box: "bg-emerald-100 dark:bg-emerald-900/20" },
  modify: { icon: SquarePen, colour: "text-orange-500", box: "bg-orange-100 dark:bg-orange-900/20" },
  monitor: { icon: Monitor, colour: "text-cyan-500", box: "bg-cyan-100 dark:bg-cyan-900/20" },
  network: { icon: Globe, colour: "text-indigo-500", box: "bg-indigo-100 dark:bg-indigo-900/20" },
  database: { icon: HardDrive, colour: "text-violet-500", box: "bg-violet-100 dark:bg-violet-900/20" },
  text: { icon: Type, colour: "text-slate-500", box: "bg-slate-100 dark:bg-slate-900/20" },
  media: { icon: Image, colour: "text-pink-500", box: "bg-pink-100 dark:bg-pink-900/20" },
  code: { icon: Code, colour: "text-red-500", box: "bg-red-100 dark:bg-red-900/20" },
  security: { icon: Shield, colour: "text-red-500", box: "bg-red-100 dark:bg-red-900/20" },
  education: { icon: Book, colour: "text-blue-500", box: "bg-blue-100 dark:bg-blue-900/20" },
  utility: { icon: Wrench, colour: "text-amber-500", box: "bg-amber-100 dark:bg-amber-900/20" },
  automation: { icon: Atom, colour: "text-green-500", box: "bg-green-100 dark:bg-green-900/20" },
  other: { icon: CircleQuestionMark, colour: "text-gray-400", box: "bg-gray-100 dark:bg-gray-800/20" },
};
const FALLBACK: TypeLook = { icon: Wrench, colour: "text-gray-500", box: "bg-gray-100 dark:bg-gray-900/20" };

export function toolTypeLook(toolType: string | undefined): TypeLook {
  return (toolType !== undefined && Object.prototype.hasOwnProperty.call(LOOKS, toolType) ? LOOKS[toolType] : undefined) ?? FALLBACK;
}

export interface ToolTypeIconProps {
  toolType?: string | undefined;
  className?: string;
}

/** The icon of a tool's type in a tinted box; unknown types get a grey wrench. */
export function ToolTypeIcon({ toolType, className }: ToolTypeIconProps) {
  const { icon: Icon, colour, box } = toolTypeLook(toolType);
  return (
    <div
      className={cn("flex h-10 w-10 shrink-0 items-center justify-center rounded-lg", box, className)}
      data-tool-type={toolType ?? ""}
    >
      <Icon size={20} className={colour} aria-hidden="true" />
    </div>
  );
}
