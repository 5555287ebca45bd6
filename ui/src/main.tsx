import { createRoot } from "react-dom/client";
import { App } from "./app";
import { TranslationProvider } from "./i18n/translation-provider";
import "./index.css";

const root = document.getElementById("root");
if (!root) throw new Error("Root element not found");

createRoot(root).render(
  <TranslationProvider>
    <App />
  </TranslationProvider>,
);
