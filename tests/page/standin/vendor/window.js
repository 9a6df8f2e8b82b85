import { invoke } from './core.js';
export function getCurrentWindow() {
  return {
    close: () => invoke('plugin:window|close'),
    startDragging: () => invoke('plugin:window|start_dragging'),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
  };
}
