import { render } from "@testing-library/react";
import { App } from "../src/app";
import { TranslationProvider } from "../src/i18n/translation-provider";

export function renderApp() {
  return render(
    <TranslationProvider>
      <App />
    </TranslationProvider>,
  );
}
