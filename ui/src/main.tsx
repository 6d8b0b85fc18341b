import "./lib/safeLocale";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { initAnalytics } from "./lib/analytics";
import { currentWindowLabel } from "./lib/bridge";
import { chooseRoot } from "./lib/root";
import { MainWindow } from "./main/MainWindow";
import { AnalyzeViewer } from "./viewer/AnalyzeViewer";
import { LiveDebugWindow } from "./viewer/LiveDebugWindow";
import "./styles/fonts";
import "./styles/index.css";

initAnalytics().catch(() => {});

const choice = chooseRoot(currentWindowLabel(), window.location.search);
const root =
  choice.kind === "live-debug" ? (
    <LiveDebugWindow />
  ) : choice.kind === "viewer" ? (
    <AnalyzeViewer initialSessionId={choice.sessionId} />
  ) : (
    <MainWindow />
  );

createRoot(document.getElementById("root")!).render(<StrictMode>{root}</StrictMode>);
