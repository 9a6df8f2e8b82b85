export const getVersion = () => Promise.resolve('0.2.19');
