// Packed BCD coding for handler scripts: bcd.encode(num, length | Buffer) and bcd.decode(buffer).
'use strict';
const { Buffer } = require('buffer');

// Encodes the unsigned 32-bit value of `num` as big-endian packed BCD. The output length is the
// given Buffer's length, `length`, or the number of digit pairs; the output is left-padded with zero
// bytes and the most significant pairs that do not fit are dropped.
function encode(num, length) {
  let n = num >>> 0;
  const pairs = [];
  while (n > 0) {
    const p = n % 100;
    pairs.push(((p / 10) | 0) << 4 | (p % 10));
    n = (n / 100) | 0;
  }
  let out;
  if (Buffer.isBuffer(length) || (length instanceof Uint8Array)) {
    out = length;
  } else {
    out = Buffer.alloc(length === undefined ? pairs.length : length);
  }
  for (let i = out.length - 1, k = 0; i >= 0; i--, k++) {
    out[i] = k < pairs.length ? pairs[k] : 0;
  }
  return out;
}

// Decodes packed BCD bytes (any array-like of byte values) into a number.
function decode(buffer) {
  let v = 0;
  for (let i = 0; i < buffer.length; i++) {
    const b = buffer[i];
    const hi = (b >> 4) & 0x0f;
    const lo = b & 0x0f;
    if (hi > 9 || lo > 9) {
      throw new Error('wrong buffer');
    }
    v = v * 10 + hi;
    v = v * 10 + lo;
  }
  return v;
}

module.exports = { encode, decode };
