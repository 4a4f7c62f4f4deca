// The Pulsar consumer library; sources are added as they land.
namespace tarvex::pulsar {}
