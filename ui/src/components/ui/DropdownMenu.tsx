import * as Menu from "@radix-ui/react-dropdown-menu";
import { forwardRef, type ComponentPropsWithoutRef, type ElementRef } from "react";

export const DropdownMenu = Menu.Root;
export const DropdownMenuTrigger = Menu.Trigger;

export const DropdownMenuContent = forwardRef<
  ElementRef<typeof Menu.Content>,
  ComponentPropsWithoutRef<typeof Menu.Content>
>(function DropdownMenuContent({ className, sideOffset = 4, ...props }, ref) {
  return (
    <Menu.Portal>
      <Menu.Content
        ref={ref}
        sideOffset={sideOffset}
        className={["pf-menu", className].filter(Boolean).join(" ")}
        {...props}
      />
    </Menu.Portal>
  );
});

export interface DropdownMenuItemProps extends ComponentPropsWithoutRef<typeof Menu.Item> {
  variant?: "default" | "destructive";
  inset?: boolean;
}

export const DropdownMenuItem = forwardRef<ElementRef<typeof Menu.Item>, DropdownMenuItemProps>(
  function DropdownMenuItem({ className, variant = "default", inset, ...props }, ref) {
    const classes = ["pf-menu-item", `pf-menu-item--${variant}`, inset ? "pf-menu-item--inset" : "", className]
      .filter(Boolean)
      .join(" ");
    return <Menu.Item ref={ref} className={classes} {...props} />;
  },
);

export const DropdownMenuSeparator = forwardRef<
  ElementRef<typeof Menu.Separator>,
  ComponentPropsWithoutRef<typeof Menu.Separator>
>(function DropdownMenuSeparator({ className, ...props }, ref) {
  return <Menu.Separator ref={ref} className={["pf-menu-sep", className].filter(Boolean).join(" ")} {...props} />;
});
