import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist", "node_modules"] },
  {
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    files: ["**/*.{ts,tsx,js,mjs}"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_" }],
      // Drawn without compositing (software GL), a view transition crashes the window.
      "no-restricted-syntax": [
        "error",
        {
          selector: "MemberExpression[property.name='startViewTransition']",
          message: "A view transition crashes the window drawn without compositing.",
        },
        {
          selector: "ImportSpecifier[imported.name=/ViewTransition$/]",
          message: "A view transition crashes the window drawn without compositing.",
        },
      ],
    },
  },
);
