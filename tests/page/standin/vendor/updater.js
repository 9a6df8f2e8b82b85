export const check = () => Promise.resolve(null);
