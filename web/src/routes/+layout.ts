// Every page renders in the browser only: the hub serves one index.html for
// every client path.
export const ssr = false;
export const prerender = false;
