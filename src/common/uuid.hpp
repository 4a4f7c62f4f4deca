#pragma once
#include <string>

namespace tarvex {

// A random (version 4) UUID from the operating system's secure random source,
// canonical lower-case 8-4-4-4-12 form.
std::string NewUUIDv4();

}  // namespace tarvex
