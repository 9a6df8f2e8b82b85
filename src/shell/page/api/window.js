import { invoke } from './core.js';

// The launcher's one window.
class LauncherWindow {
    close() {
        return invoke('framework:window|close');
    }
    startDragging() {
        return invoke('framework:window|start_dragging');
    }
    toggleMaximize() {
        return invoke('framework:window|toggle_maximize');
    }
}

const current = new LauncherWindow();

export function getCurrentWindow() {
    return current;
}
