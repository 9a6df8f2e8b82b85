// Throwaway stand-in for the shell's bridge script, used until the shell's
// own is merged. Same contract: invoke over the message handler, replies and
// events through deliver.
(() => {
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const internals = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.tamsel.postMessage(JSON.stringify({ id, cmd, args: args ?? {} }));
      });
    },
    deliver(msg) {
      if (msg.kind === 'reply') {
        const p = pending.get(msg.id);
        if (!p) return;
        pending.delete(msg.id);
        if (msg.ok) p.resolve(msg.value);
        else p.reject(msg.error);
      } else if (msg.kind === 'event') {
        for (const h of [...(listeners.get(msg.event) ?? [])]) h({ event: msg.event, payload: msg.payload });
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
  Object.defineProperty(window, '__TAMSEL_INTERNALS__', { value: Object.freeze(internals), enumerable: false });
})();
