// Listens to a named event from the native side. The handler gets
// `{event, payload}`; the promise resolves to a function that ends the listening.
export async function listen(event, handler) {
    const internals = window.__TAMSEL_INTERNALS__;
    const id = internals.listen(event, handler);
    return () => internals.unlisten(event, id);
}
