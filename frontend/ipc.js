// The front end's one way into the core. A call is posted to this window;
// the shell's bridge (which page scripts cannot reach) passes it on and
// posts the answer back. Channel messages arrive through
// window.__tessalineChannel(id, base64).
"use strict";
/* exported Ipc, IpcError */

class IpcError extends Error {
  constructor(value) {
    super(typeof value === "string" ? value : JSON.stringify(value));
    this.value = value;
  }
}

const Ipc = (() => {
  let nextCall = 1;
  let nextChannel = 1;
  const pending = new Map();
  const channels = new Map();

  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (data === null || typeof data !== "object" || !("tessalineReply" in data)) return;
    const { id, reply } = data.tessalineReply;
    const entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    let answer;
    try {
      answer = JSON.parse(reply);
    } catch (error) {
      entry.reject(new IpcError("The app sent an unreadable answer."));
      return;
    }
    if (answer.ok) entry.resolve(answer.value);
    else entry.reject(new IpcError(answer.error));
  });

  function decode(base64) {
    if (Uint8Array.fromBase64) return Uint8Array.fromBase64(base64);
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  window.__tessalineChannel = (id, base64) => {
    const sink = channels.get(id);
    if (sink) sink(decode(base64));
  };

  return {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        window.postMessage({ tessalineIpc: { id, cmd, args } }, "*");
      });
    },
    // A byte channel: `onMessage` gets each message as a Uint8Array.
    channel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return { id, reference: "__CHANNEL__:" + id, close: () => channels.delete(id) };
    },
  };
})();
