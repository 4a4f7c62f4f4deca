'use strict';
module.exports = {
  ...require('./lib/aep-gateway'),
  ...require('./lib/simulator'),
  ...require('./lib/model'),
  signing: require('./lib/signing'),
  messages: require('./lib/messages'),
};
