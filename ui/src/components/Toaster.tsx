import { Toaster as Sonner, type ToasterProps } from "sonner";
import { useOptionalTheme } from "../theme/ThemeProvider";

export function Toaster(props: ToasterProps) {
  const theme = useOptionalTheme();
  const mode = theme?.themeMode ?? "dark";
  return (
    <Sonner
      theme={props.theme ?? (mode === "auto" ? "system" : mode)}
      className="pf-toaster"
      toastOptions={{
        style: {
          background: "hsl(var(--popover))",
          color: "hsl(var(--popover-foreground))",
          border: "1px solid hsl(var(--border))",
        },
      }}
      {...props}
    />
  );
}
