'use strict';
// Loads our Pulsar wire subset at start-up; names are kept exactly as in the .proto.
const path = require('node:path');
const protobuf = require('protobufjs');

const root = new protobuf.Root();
root.loadSync(path.join(__dirname, '..', 'proto', 'PulsarApi.proto'), { keepCase: true });
root.resolveAll();

const t = (name) => root.lookupType(`pulsar.proto.${name}`);
const e = (name) => root.lookupEnum(`pulsar.proto.${name}`).values;

const BaseCommand = t('BaseCommand');
const Type = root.lookupEnum('pulsar.proto.BaseCommand.Type').values;

module.exports = {
  root,
  Long: protobuf.util.Long,
  BaseCommand,
  Type,
  MessageMetadata: t('MessageMetadata'),
  SingleMessageMetadata: t('SingleMessageMetadata'),
  MessageIdData: t('MessageIdData'),
  CompressionType: e('CompressionType'),
  ServerError: e('ServerError'),
  SubType: root.lookupEnum('pulsar.proto.CommandSubscribe.SubType').values,
  LookupType: root.lookupEnum('pulsar.proto.CommandLookupTopicResponse.LookupType').values,
  AckType: root.lookupEnum('pulsar.proto.CommandAck.AckType').values,
};
