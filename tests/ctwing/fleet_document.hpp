#pragma once
// A configuration document of one model with many devices, for the tests and
// benchmarks of large configurations.
#include <cstddef>
#include <string>

namespace tarvex::ctwing::testing {

// Model "model-big" with settings and tags (JSON texts: an object and an
// array) and `devices` devices: node ids "node-<i>", custom ids "dev-<i>",
// CTWing ids "15000001dev-<i>". About 160 bytes a device.
inline std::string FleetDocument(std::size_t devices, const std::string& settings, const std::string& tags) {
  std::string doc = R"([{"id":"model-big","name":"big","device":{"driver":"tarvex","settings":)" + settings +
                    R"(,"tags":)" + tags + R"(},"devices":[)";
  doc.reserve(doc.size() + devices * 170);
  for (std::size_t i = 0; i < devices; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) doc += ',';
    doc += R"({"id":"node-)" + n + R"(","name":"device )" + n +
           R"(","device":{"driver":"tarvex","settings":{"deviceCustomID":"dev-)" + n +
           R"(","ctwingDeviceID":"15000001dev-)" + n + R"(","deviceProtoID":"lwm2m"}}})";
  }
  return doc + "]}]";
}

}  // namespace tarvex::ctwing::testing
