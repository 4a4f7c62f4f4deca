'use strict';
module.exports = {
  ...require('./lib/emulator'),
  ...require('./lib/broker'),
  frame: require('./lib/frame'),
  proto: require('./lib/proto'),
  compression: require('./lib/compression'),
  crc32c: require('./lib/crc32c').crc32c,
};
