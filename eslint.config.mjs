// The front end's lint: the faults a page script only shows when the user
// presses the button that runs it (a name shadowing another, a binding used
// before its declaration, an undefined or unused name). The front end's
// first scripts are classic scripts over one shared global scope, loaded in
// the order of frontend/index.html; the window's modules after them import
// from each other and see the names those scripts give, listed here. The linter itself is a pinned test tool of tests/oracle.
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
    files: ["frontend/**/*.js", "tests/desktop/*.js", "bench/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules,
  },
  {
    // The window's modules: app.js, loaded by index.html as a module script,
    // and the modules it imports. Each sees the names the classic scripts
    // before it leave in the global scope: the build's config.js, xterm.js
    // and its add-ons, settings.js and ipc.js.
    files: ["frontend/*.js"],
    ignores: ["frontend/config.js", "frontend/ipc.js", "frontend/settings.js"],
    languageOptions: {
      sourceType: "module",
      globals: {
        TESSALINE_API_ENDPOINT: "readonly",
        TESSALINE_LOCAL_AI_VALIDATED: "readonly",
        Terminal: "readonly",
        FitAddon: "readonly",
        SearchAddon: "readonly",
        WebLinksAddon: "readonly",
        WebglAddon: "readonly",
        Settings: "readonly",
        Ipc: "readonly",
        IpcError: "readonly",
      },
    },
  },
  {
    // The front end's node tests: modules run by node against the test
    // oracles.
    files: ["tests/frontend/*.mjs"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      globals: { ...globals.node },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules,
  },
];
