(function (global, write, exceeded, utf8, loadUtil) {
  var hostCrypto = global.crypto, objectKeys = Object.keys;  // the built-in, before it is guarded below
  var bufferExports = global.Buffer;
  global.Buffer = global.Buffer == null ? undefined : global.Buffer.Buffer;
  delete global.crypto;
  // Runs the function of a package loaded on first use (parameters global, self, window, globalThis,
  // require) so that it sees what it saw when the packages all ran at start-up, whatever the script
  // has defined since: crypto for crypto-js, no require, no self or window, and for lodash's root
  // object (which it takes from `global`) the buffer package's exports as Buffer and no `_` while it
  // loads; afterwards that object reads and writes the real globals.
  function instantiate(fn) {
    var loading = true;
    function asAtStart(name, value) {
      return {get: function () { return loading ? value : global[name]; },
              set: function (v) { global[name] = v; }};
    }
    var root = Object.create(global, {Buffer: asAtStart('Buffer', bufferExports), _: asAtStart('_', undefined)});
    var pkg = fn.call(global, root, undefined, undefined, {crypto: hostCrypto}, undefined);
    loading = false;
    return pkg;
  }
  var utilPkg;  // loaded with the first console output or require('util'); its format then serves console
  function util() { if (!utilPkg) { utilPkg = loadUtil(); format = utilPkg.format; } return utilPkg; }
  var format = function () { util(); return format.apply(null, arguments); };
  function text(args) { return format.apply(null, args); }
  var console = {
    log: function log() { write(0, text(arguments)); },
    info: function info() { write(0, text(arguments)); },
    debug: function debug() { write(0, text(arguments)); },
    warn: function warn() { write(1, text(arguments)); },
    error: function error() { write(1, text(arguments)); }
  };
  // What a value written into _state becomes: plain data without prototypes or methods, a member
  // that refers back to an object it lies in becoming null. The copy may take at most the runtime's
  // memory limit (objects shared many times over, a sparse array with a far index); a larger one
  // fails the write.
  var copyLimit = 128 * 1048576;  // bytes; set per runtime
  function plain(v, path, cost) {
    if (v === null || typeof v !== 'object') return v;
    if (v instanceof Date) return new Date(v.getTime());
    if (path.indexOf(v) >= 0) return null;
    var n = Array.isArray(v) || ArrayBuffer.isView(v) ? v.length : v instanceof ArrayBuffer ? v.byteLength : 0;
    cost.bytes += 64 + 16 * n;
    if (cost.bytes > copyLimit) {
      throw new Error('unable to marshal src: json: unsupported value: larger than the conversion limit of ' +
                      Math.floor(copyLimit / 1048576) + 'MB');
    }
    path.push(v);
    var out, i;
    if (Array.isArray(v)) {
      out = new Array(v.length);
      for (i = 0; i < v.length; i++) out[i] = plain(v[i], path, cost);
    } else if (ArrayBuffer.isView(v) && !(v instanceof DataView)) {
      out = Array.prototype.slice.call(v);
    } else if (v instanceof ArrayBuffer) {
      out = Array.prototype.slice.call(new Uint8Array(v));
    } else {
      out = {};
      var keys = Object.keys(v);
      cost.bytes += 16 * keys.length;
      for (i = 0; i < keys.length; i++) out[keys[i]] = plain(v[keys[i]], path, cost);
    }
    path.pop();
    return out;
  }
  function makeState() {
    return new Proxy({}, {
      defineProperty: function (t, k, d) {
        if (!('value' in d)) return false;
        return Reflect.defineProperty(t, k,
          { value: plain(d.value, [], {bytes: 0}), writable: true, enumerable: true, configurable: true });
      }
    });
  }
  // Built-ins that write millions of elements or characters in one step never look at a pending
  // termination, so a runaway size there would outgrow any heap limit before the call could be
  // stopped. Such a call ends the script's call at once (the heap-limit error) when its result
  // cannot fit the runtime's memory limit in any case; every size that could fit runs as before.
  // The wrappers are methods (no prototype, not constructors) with the built-ins' names, lengths
  // and source text.
  var setLimit = (function () {
    'use strict';
    var limit = 128 * 1048576;  // bytes; set per runtime
    var kMaxString = 536870888;  // V8's longest string: longer results throw their own RangeError
    var kMaxElements = 134217726;  // V8's longest element store
    var uncurry = Function.prototype.bind.bind(Function.prototype.call);
    var isArray = Array.isArray, isView = ArrayBuffer.isView, ownDesc = Object.getOwnPropertyDescriptor;
    var defineProperty = Object.defineProperty, iteratorKey = Symbol.iterator;
    var originals = [], wrappers = [];
    var callIndexOf = uncurry(String.prototype.indexOf);

    function wrap(obj, name, make) {
      var orig = obj[name];
      var w = make(uncurry(orig), orig);
      defineProperty(w, 'length', {value: orig.length});
      defineProperty(w, 'name', {value: orig.name});
      defineProperty(obj, name, {value: w, writable: true, enumerable: false, configurable: true});
      originals.push(orig);
      wrappers.push(w);
    }
    // Ends the call unless `bytes` (a lower bound of what the result needs) fits the limit, or `count`
    // elements fit one element store.
    function fits(bytes, count) {
      if (bytes <= limit && !(count > kMaxElements)) return true;
      exceeded();
      return false;
    }
    // Array length of an array or of an array-like object's own data property; 0 otherwise.
    function lengthOf(o) {
      if (isArray(o)) return o.length;
      if (o === null || typeof o !== 'object' || isView(o)) return 0;
      var d = ownDesc(o, 'length');
      var n = d && d.value;
      return typeof n === 'number' && n > 0 ? Math.min(Math.floor(n), 9007199254740991) : 0;
    }
    // A relative index argument as fill resolves it; NaN for values it would convert by calling code.
    function relIndex(x, len, dflt) {
      if (x === undefined) return dflt;
      if (typeof x !== 'number') return NaN;
      x = x !== x ? 0 : Math.trunc(x);
      return x < 0 ? Math.max(len + x, 0) : Math.min(x, len);
    }
    // The length of a padded result; 0 when nothing is known without calling code.
    function padded(s, max, filler) {
      if (typeof s !== 'string' || typeof max !== 'number' || !(max > s.length) || max > kMaxString) return 0;
      if (filler === undefined) return max;
      return typeof filler === 'string' && filler.length > 0 ? max : 0;
    }
    // Occurrences of a non-empty `part` in `s`, counted up to the first one past `upTo`.
    function countOf(s, part, upTo) {
      var n = 0;
      for (var at = callIndexOf(s, part, 0); at >= 0 && n <= upTo; at = callIndexOf(s, part, at + part.length)) n++;
      return n;
    }
    // Keys of an object with that many index properties that cost little memory themselves.
    function indexedCount(o) {
      if (typeof o === 'string') return o.length;
      return isView(o) && !(o instanceof DataView) ? o.length : 0;
    }

    wrap(Array.prototype, 'fill', function (fill) {
      return {fill(value, start, end) {
        var len = lengthOf(this);
        if (len * 8 > limit) {
          var n = relIndex(end, len, len) - relIndex(start, len, 0);
          if (n * 8 > limit && !fits(n * 8, n)) return;
        }
        return fill(this, value, start, end);
      }}.fill;
    });
    wrap(Array, 'from', function (from) {
      return {from(items, mapFn, thisArg) {
        var len = isArray(items) ? 0 : lengthOf(items);
        if (len * 8 > limit && items[iteratorKey] == null && !fits(len * 8, len)) return;
        return from(this, items, mapFn, thisArg);
      }}.from;
    });
    wrap(Array.prototype, 'join', function (join) {
      return {join(separator) {
        var len = isArray(this) ? this.length : 0;
        if (len > 1) {
          var sep = separator === undefined ? 1 : typeof separator === 'string' ? separator.length : 0;
          var chars = (len - 1) * sep;
          if (chars > limit && chars <= kMaxString && !fits(chars)) return;
        }
        return join(this, separator);
      }}.join;
    });
    wrap(String.prototype, 'repeat', function (repeat) {
      return {repeat(count) {
        if (typeof this === 'string' && typeof count === 'number' && count < Infinity) {
          var chars = this.length * Math.trunc(count);
          if (chars > limit && chars <= kMaxString && !fits(chars)) return;
        }
        return repeat(this, count);
      }}.repeat;
    });
    ['padStart', 'padEnd'].forEach(function (name) {
      wrap(String.prototype, name, function (pad) {
        return {[name](maxLength, fillString) {
          var chars = padded(this, maxLength, fillString);
          if (chars > limit && !fits(chars)) return;
          return pad(this, maxLength, fillString);
        }}[name];
      });
    });
    wrap(String.prototype, 'split', function (split) {
      return {split(separator, lim) {
        var s = this;
        if (typeof s === 'string' && typeof separator === 'string' && s.length * 8 > limit &&
            (lim === undefined || typeof lim === 'number')) {
          var max = lim === undefined ? 4294967295 : lim >>> 0;
          var n = Math.min(separator.length === 0 ? s.length : countOf(s, separator, limit / 8) + 1, max);
          if (n * 8 > limit && !fits(n * 8, n)) return;
        }
        return split(s, separator, lim);
      }}.split;
    });
    // V8 builds replaceAll's result from at least one new string (32 bytes or more) per match.
    wrap(String.prototype, 'replaceAll', function (replaceAll) {
      return {replaceAll(searchValue, replaceValue) {
        var s = this;
        if (typeof s === 'string' && typeof searchValue === 'string' && typeof replaceValue === 'string' &&
            s.length * 32 > limit * Math.max(searchValue.length, 1)) {
          var n = searchValue.length === 0 ? s.length + 1 : countOf(s, searchValue, limit / 32);
          if (n * 32 > limit && !fits(n * 32, n)) return;
        }
        return replaceAll(s, searchValue, replaceValue);
      }}.replaceAll;
    });
    // Index keys of strings and typed arrays: one string of at least 24 bytes each, plus its slot.
    ['keys', 'entries', 'getOwnPropertyNames', 'values'].forEach(function (name) {
      var perKey = name === 'values' ? 8 : 32;
      wrap(Object, name, function (orig) {
        return {[name](o) {
          var n = indexedCount(o);
          if (n * perKey > limit && !fits(n * perKey, n)) return;
          return orig(undefined, o);
        }}[name];
      });
    });
    // A Buffer's UTF-8 text in one native step. The package builds it from an array of code points,
    // which for a frame of some MB takes more than the runtime's memory limit.
    var B = global.Buffer;
    if (typeof B === 'function' && B.prototype && typeof B.prototype.toString === 'function') {
      var utf8Name = /^utf-?8$/i, callTest = uncurry(RegExp.prototype.test);
      wrap(B.prototype, 'toString', function (toString) {
        return {toString(encoding, start, end) {
          if (start === undefined && end === undefined && this instanceof B &&
              (encoding === undefined || (typeof encoding === 'string' && callTest(utf8Name, encoding))))
            return utf8(this);
          return toString(this, encoding, start, end);
        }}.toString;
      });
    }
    // The wrappers show the built-ins' source text.
    wrap(Function.prototype, 'toString', function (toString) {
      return {toString() {
        var i = wrappers.indexOf(this);
        return toString(i < 0 ? this : originals[i]);
      }}.toString;
    });
    return function setLimit(bytes) { limit = bytes; copyLimit = bytes; };
  })();
  return {
    util: util,
    console: console,
    makeState: makeState,
    noop: function () {},
    setLimit: setLimit,
    instantiate: instantiate,
    objectKeys: objectKeys
  };
})
// The set-up of the script runtimes' startup snapshot: the function above. The engine runs this file
// as a script (without a name) in the snapshot's context after the eager packages, and calls its value
// with the global object and the host functions write(kind, text) (console output), exceeded() (ends
// the call as over the memory limit), utf8(buffer) (a Buffer's UTF-8 text) and loadUtil() (loads the
// util package into the runtime). It sets Buffer, guards the bulk built-ins, and returns the values
// every runtime takes from the snapshot, by the names of their data slots: util (a function that
// returns the util package, loading it on first use), console, makeState, noop, setLimit, instantiate
// and objectKeys (the unguarded Object.keys, with which the host reads the keys of script results);
// the engine refuses a set-up that returns other names. This note stands at the end so that the
// positions of script errors thrown in the functions above ("at plain (<anonymous>:45:13)") do not move.
