import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { invoke, listen } from "./bridge";
import { describeStatus, type RecorderStatus } from "./status";
import "./style.css";

function App() {
  const [status, setStatus] = useState<RecorderStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    invoke<RecorderStatus>("get_recorder_status")
      .then(setStatus)
      .catch((e) => setError(String(e)));
    return listen("recorder-status-changed", (p) => setStatus(p as RecorderStatus));
  }, []);

  return (
    <main className="app">
      <h1><img src="/pacefold-logo-only.png" alt="" width="28" height="28" /> Pacefold</h1>
      <p className="status" data-testid="recorder-status">
        {error ? `Status unavailable: ${error}` : describeStatus(status)}
      </p>
    </main>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
