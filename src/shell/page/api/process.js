import { invoke } from './core.js';

// Ends this process and starts the launcher's program file again with the same
// arguments; rejects with the error text when it cannot.
export function relaunch() {
    return invoke('framework:process|relaunch');
}
