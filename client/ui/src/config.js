// Fixed when the page is built; the defaults are the dev build's stand-ins.
export const SERVICE_BASE_URL = import.meta.env.VITE_SERVICE_BASE_URL || 'http://127.0.0.1:47880';
export const NODE_LABEL = import.meta.env.VITE_NODE_LABEL || 'Helsinki';
