// Calls a named command of the launcher: resolves with its reply, rejects with its
// error text.
export function invoke(cmd, args = {}) {
    return window.__TAMSEL_INTERNALS__.invoke(cmd, args);
}
