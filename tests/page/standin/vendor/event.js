export async function listen(event, handler) {
  return window.__TAMSEL_INTERNALS__.listen(event, handler);
}
