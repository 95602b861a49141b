import { type InputHTMLAttributes, useState } from "react";
import { useValueChange } from "../../../hooks/useValueChange";

export interface NumberFieldProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, "type" | "value" | "defaultValue" | "onChange"> {
  /** The number the field stands for; null shows an empty field. */
  value: number | null;
  /** Reads what was typed; null when it gives no number. */
  parse: (entry: string) => number | null;
  /** Every keystroke, with the entry as read. */
  onValueChange: (value: number | null) => void;
}

const format = (value: number | null): string => (value === null ? "" : String(value));

/**
 * A number field that keeps what the user types while the value it reports travels to the
 * store and back: the text follows `value` when `value` changes to something the text does
 * not say, and when the field loses the focus (so an entry the store refused shows the
 * stored value again).
 */
export function NumberField({ value, parse, onValueChange, onBlur, ...inputProps }: NumberFieldProps) {
  const [draft, setDraft] = useState(() => format(value));
  useValueChange(value, (next) => {
    if (parse(draft) !== next) setDraft(format(next));
  });
  return (
    <input
      {...inputProps}
      type="number"
      value={draft}
      onChange={(event) => {
        setDraft(event.target.value);
        onValueChange(parse(event.target.value));
      }}
      onBlur={(event) => {
        if (parse(draft) !== value) setDraft(format(value));
        onBlur?.(event);
      }}
    />
  );
}
