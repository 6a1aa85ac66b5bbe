// The window's own settings, kept in local storage: theme, font size,
// scrollback and cursor. Loaded before the styles paint, so a dark theme
// never flashes light.
"use strict";
/* exported Settings */

const Settings = (() => {
  const key = "tessaline.settings";
  const defaults = Object.freeze({ theme: "system", fontSize: 13, scrollback: 5000, cursorStyle: "block", cursorBlink: true });
  const limits = { fontSize: [8, 32], scrollback: [0, 100000] };
  const choices = { theme: ["system", "light", "dark"], cursorStyle: ["block", "bar", "underline"] };

  function clean(value) {
    const out = { ...defaults };
    if (value === null || typeof value !== "object") return out;
    for (const [name, allowed] of Object.entries(choices)) if (allowed.includes(value[name])) out[name] = value[name];
    for (const [name, [low, high]] of Object.entries(limits)) {
      const number = Number(value[name]);
      if (Number.isInteger(number)) out[name] = Math.min(high, Math.max(low, number));
    }
    if (typeof value.cursorBlink === "boolean") out.cursorBlink = value.cursorBlink;
    return out;
  }

  function read() {
    try {
      return clean(JSON.parse(localStorage.getItem(key)));
    } catch (error) {
      return clean(null);
    }
  }

  let current = read();
  const listeners = [];
  const media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function theme() {
    if (current.theme !== "system") return current.theme;
    return media && media.matches ? "dark" : "light";
  }

  function applyTheme() {
    document.documentElement.dataset.theme = theme();
  }

  applyTheme();
  if (media && media.addEventListener) media.addEventListener("change", () => {
    applyTheme();
    listeners.forEach((listener) => listener(current));
  });

  return {
    defaults,
    limits,
    get: () => current,
    theme,
    update(changes) {
      current = clean({ ...current, ...changes });
      localStorage.setItem(key, JSON.stringify(current));
      applyTheme();
      listeners.forEach((listener) => listener(current));
      return current;
    },
    onChange: (listener) => listeners.push(listener),
  };
})();
