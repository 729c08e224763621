// Whether the server answered the last request: the console shows one notice while it does not.
export const net = $state({ down: false });
