// The CTWing driver library; sources are added as they land.
namespace tarvex::ctwing {}
