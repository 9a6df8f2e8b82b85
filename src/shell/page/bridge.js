// Injected at document start into the top frame of the launcher's window. It is the
// page's only way to the native side: commands go out as JSON text through the
// `tamsel` message handler; replies and events come back through `deliver`, which
// the native side calls with the message as data.
(() => {
    'use strict';
    if (Object.prototype.hasOwnProperty.call(window, '__TAMSEL_INTERNALS__')) {
        return;
    }
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers ? handlers.tamsel : undefined;
    // Taken now, before any page script runs, so the page cannot swap it later.
    const post = channel ? channel.postMessage.bind(channel) : null;
    const stringify = JSON.stringify;

    const pending = new Map();
    const listeners = new Map();
    let nextCallId = 1;
    let nextListenerId = 1;

    function errorText(e) {
        if (typeof e === 'string') return e;
        if (e && typeof e.message === 'string') return e.message;
        return String(e);
    }

    function invoke(cmd, args) {
        return new Promise((resolve, reject) => {
            if (typeof cmd !== 'string') {
                reject('The command name must be a string.');
                return;
            }
            if (post === null) {
                reject('The launcher window is not available.');
                return;
            }
            const id = nextCallId++;
            let text;
            try {
                text = stringify({ id, cmd, args: args === undefined ? {} : args });
            } catch (e) {
                reject(errorText(e));
                return;
            }
            pending.set(id, { resolve, reject });
            try {
                post(text);
            } catch (e) {
                pending.delete(id);
                reject(errorText(e));
            }
        });
    }

    function deliver(msg) {
        if (msg === null || typeof msg !== 'object') return;
        if (msg.kind === 'reply') {
            const call = pending.get(msg.id);
            if (call === undefined) return;
            pending.delete(msg.id);
            if (msg.ok === true) {
                call.resolve(msg.value === undefined ? null : msg.value);
            } else {
                call.reject(typeof msg.error === 'string' ? msg.error : String(msg.error));
            }
        } else if (msg.kind === 'event' && typeof msg.event === 'string') {
            const forEvent = listeners.get(msg.event);
            if (forEvent === undefined) return;
            const payload = msg.payload === undefined ? null : msg.payload;
            for (const handler of Array.from(forEvent.values())) {
                try {
                    handler({ event: msg.event, payload });
                } catch (e) {
                    console.error(e);
                }
            }
        }
    }

    // Returns an id for `unlisten`.
    function listen(event, handler) {
        if (typeof event !== 'string' || typeof handler !== 'function') {
            throw new TypeError('listen needs an event name and a function');
        }
        const id = nextListenerId++;
        let forEvent = listeners.get(event);
        if (forEvent === undefined) {
            forEvent = new Map();
            listeners.set(event, forEvent);
        }
        forEvent.set(id, handler);
        return id;
    }

    function unlisten(event, id) {
        const forEvent = listeners.get(event);
        if (forEvent === undefined) return;
        forEvent.delete(id);
        if (forEvent.size === 0) listeners.delete(event);
    }

    const internals = Object.freeze({ invoke, deliver, listen, unlisten });
    Object.defineProperty(window, '__TAMSEL_INTERNALS__', {
        value: internals,
        enumerable: false,
        writable: false,
        configurable: false,
    });

    // Drag region: a primary-button press on an element that itself carries the
    // attribute and then a move drags the window; a double click maximises or
    // restores it. The drag starts only on the move, so that a double click is not
    // swallowed by the window manager's move. Only the element itself counts, so
    // buttons placed inside a drag strip stay clickable.
    const DRAG_ATTRIBUTE = 'data-tamsel-drag-region';
    let armed = false;
    const report = (err) => console.error(err);
    document.addEventListener('mousedown', (e) => {
        armed = false;
        if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG_ATTRIBUTE)) {
            return;
        }
        e.preventDefault();
        if (e.detail === 2) {
            invoke('framework:window|toggle_maximize', {}).catch(report);
        } else {
            armed = true;
        }
    }, true);
    document.addEventListener('mousemove', (e) => {
        if (!armed) return;
        armed = false;
        if ((e.buttons & 1) === 1) invoke('framework:window|start_dragging', {}).catch(report);
    }, true);
    document.addEventListener('mouseup', () => {
        armed = false;
    }, true);
})();
