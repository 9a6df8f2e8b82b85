import { invoke } from './core.js';

// The application's version text, e.g. "0.2.19".
export function getVersion() {
    return invoke('framework:app|version');
}
