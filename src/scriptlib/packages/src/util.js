// The built-in `util` module of `require`, and the formatter behind `console`. Set as a deletable
// global property: the runtime set-up takes it away from the global object again.
globalThis.util = require('util/');
