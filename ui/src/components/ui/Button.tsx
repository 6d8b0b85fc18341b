import { Slot } from "@radix-ui/react-slot";
import { forwardRef, type ButtonHTMLAttributes } from "react";

export type ButtonVariant = "default" | "destructive" | "outline" | "secondary" | "ghost" | "link";
export type ButtonSize = "default" | "sm" | "lg" | "icon";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  // Lends the button's look to its single child element instead of drawing a button.
  asChild?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "default", size = "default", asChild = false, className, ...props },
  ref,
) {
  const Comp = asChild ? Slot : "button";
  const classes = ["pf-btn", `pf-btn--${variant}`, `pf-btn--size-${size}`, className].filter(Boolean).join(" ");
  return <Comp ref={ref} className={classes} {...props} />;
});
