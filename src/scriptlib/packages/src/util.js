// The built-in `util` module of `require`, and the formatter behind `console`: loaded into a runtime
// on first use, like the packages, but without a global.
module.exports = require('util/');
