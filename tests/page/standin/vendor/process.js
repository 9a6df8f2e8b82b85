export const relaunch = () => Promise.resolve();
