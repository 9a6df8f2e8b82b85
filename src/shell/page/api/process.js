import { invoke } from './core.js';

// Ends this process and starts the launcher again.
export function relaunch() {
    return invoke('framework:process|relaunch');
}
