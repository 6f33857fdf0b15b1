// The built-in `util` module of `require`, and the formatter behind `console`.
module.exports = require('util/');
