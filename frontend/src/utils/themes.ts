// The selectable daisyUI themes; the style sheet enables exactly these (src/styles/index.css).

export type ThemeCategory = "light" | "dark";

export interface ThemeOption {
  /** daisyUI theme name, also the value stored in `appearance.theme`. */
  readonly name: string;
  readonly displayName: string;
  readonly category: ThemeCategory;
}

const theme = (name: string, displayName: string, category: ThemeCategory): ThemeOption => ({
  name,
  displayName,
  category,
});

export const DEFAULT_THEME = "light";

export const availableThemes: readonly ThemeOption[] = [
  theme("light", "Light", "light"),
  theme("cupcake", "Cupcake", "light"),
  theme("bumblebee", "Bumblebee", "light"),
  theme("emerald", "Emerald", "light"),
  theme("corporate", "Corporate", "light"),
  theme("retro", "Retro", "light"),
  theme("valentine", "Valentine", "light"),
  theme("garden", "Garden", "light"),
  theme("lofi", "Lofi", "light"),
  theme("pastel", "Pastel", "light"),
  theme("fantasy", "Fantasy", "light"),
  theme("wireframe", "Wireframe", "light"),
  theme("cmyk", "CMYK", "light"),
  theme("autumn", "Autumn", "light"),
  theme("acid", "Acid", "light"),
  theme("lemonade", "Lemonade", "light"),
  theme("winter", "Winter", "light"),
  theme("dark", "Dark", "dark"),
  theme("synthwave", "Synthwave", "dark"),
  theme("cyberpunk", "Cyberpunk", "dark"),
  theme("halloween", "Halloween", "dark"),
  theme("forest", "Forest", "dark"),
  theme("aqua", "Aqua", "dark"),
  theme("black", "Black", "dark"),
  theme("luxury", "Luxury", "dark"),
  theme("dracula", "Dracula", "dark"),
  theme("business", "Business", "dark"),
  theme("night", "Night", "dark"),
  theme("coffee", "Coffee", "dark"),
  theme("dim", "Dim", "dark"),
  theme("nord", "Nord", "dark"),
  theme("sunset", "Sunset", "dark"),
];
