export function invoke(cmd, args = {}) {
  return window.__TAMSEL_INTERNALS__.invoke(cmd, args);
}
