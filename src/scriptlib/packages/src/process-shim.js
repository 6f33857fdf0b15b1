// The small part of a Node.js `process` that the bundled util module looks at.
export const process = { env: {}, noDeprecation: false, throwDeprecation: false, traceDeprecation: false };
