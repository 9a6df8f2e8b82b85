import { invoke } from './core.js';
import { listen } from './event.js';

let nextChannel = 1;

// An offered launcher update. Only `version` (and the release's date and notes) come
// along; the native side keeps what it checked and installs exactly that.
export class Update {
    constructor(reply) {
        this.rid = reply.rid;
        this.currentVersion = reply.currentVersion;
        this.version = reply.version;
        this.date = reply.date;
        this.body = reply.body;
    }

    // Downloads, verifies and installs the update. `onEvent`, when given, receives
    // {event: 'Started', data: {contentLength}}, {event: 'Progress', data: {chunkLength}}
    // and {event: 'Finished', data: {}}. Rejects with the error text.
    async downloadAndInstall(onEvent) {
        const channel = nextChannel++;
        let unlisten = null;
        if (typeof onEvent === 'function') {
            unlisten = await listen('updater-download', (e) => {
                const p = e.payload;
                if (!p || p.channel !== channel) return;
                onEvent({ event: p.event, data: p.data ?? {} });
            });
        }
        try {
            await invoke('framework:updater|download_and_install', { rid: this.rid, channel });
        } finally {
            unlisten?.();
        }
    }
}

// Checks the release feed. Resolves to an `Update` when a newer launcher is offered,
// else to null; rejects with the error text.
export async function check() {
    const reply = await invoke('framework:updater|check');
    return reply === null || reply === undefined ? null : new Update(reply);
}
