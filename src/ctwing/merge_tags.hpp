#pragma once
// The effective tags of a device: its own tags replace the model's tags with
// the same id.
#include <vector>

#include "ctwing/config_model.hpp"

namespace tarvex::ctwing {

// Device tags first, in their order and with duplicates kept, then the model
// tags whose id no device tag has (exact, case-sensitive ids), in their order.
std::vector<Tag> MergeTags(const std::vector<Tag>& modelTags, const std::vector<Tag>& nodeTags);

}  // namespace tarvex::ctwing
