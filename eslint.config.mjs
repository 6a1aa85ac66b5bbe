// The front end's lint: the faults a page script only shows when the user
// presses the button that runs it (a name shadowing another, a binding used
// before its declaration, an undefined or unused name). The front end's
// scripts are classic scripts over one shared global scope, loaded in the
// order of frontend/index.html; the names each one gives the next are
// listed here. The linter itself is a pinned test tool of tests/oracle.
import { createRequire } from "node:module";

const require = createRequire(new URL("./tests/oracle/package.json", import.meta.url));
const globals = require("globals");

const rules = {
  "no-shadow": ["error", { builtinGlobals: false, hoist: "functions" }],
  "no-use-before-define": ["error", { functions: false, classes: true, variables: true }],
  "no-undef": "error",
  "no-unused-vars": ["error", { args: "after-used", caughtErrors: "none", vars: "all" }],
};

export default [
  {
    files: ["frontend/**/*.js", "tests/desktop/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules,
  },
  {
    // Given by the build's config.js, xterm.js and its add-ons, settings.js
    // and ipc.js, in that order, before app.js runs.
    files: ["frontend/app.js"],
    languageOptions: {
      globals: {
        TESSALINE_API_ENDPOINT: "readonly",
        TESSALINE_LOCAL_AI_VALIDATED: "readonly",
        Terminal: "readonly",
        FitAddon: "readonly",
        SearchAddon: "readonly",
        WebLinksAddon: "readonly",
        Settings: "readonly",
        Ipc: "readonly",
        IpcError: "readonly",
      },
    },
  },
];
